#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/KelvoryUtility.hpp"
#include "app/settings/StylePalette.hpp"
#include "fan-helper/client/HelperBuildCheck.hpp"
#include "fan-helper/client/HelperExecutableWatch.hpp"
#include "fans/FanHelperClient.hpp"
#include "fans/FanSampler.hpp"
#include "fans/FanSettings.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/Subscription.hpp"
#include "platform/dispatch/Task.hpp"
#include "platform/ui/Color.hpp"
#include "smc/SensorHealth.hpp"
#include "smc/SpeedSmoother.hpp"

namespace kelvory {

class DispatchEnvironment;
class NotificationCenter;
class Logger;
class TimerSource;

// The menu-bar readout's status item, while it shows.
class FanStatusItem {
public:
    virtual ~FanStatusItem() = default;
    virtual void update(const std::string& text, bool twoLines) = 0;
    // Takes the item out of the menu bar through the application's status items.
    virtual void remove() = 0;
};

// The fan helper didn't confirm that the fans are back.
enum class FanStopError { notConfirmed };
std::string description(FanStopError error);

// The Fans utility's model: what the page, the readout and `--ctl fans` show, the sampling
// and the reconcile pass that drives the helper. Main queue only; every helper reply is
// carried to the main queue first. Observed fields notify only on a real change.
class FanModel : public std::enable_shared_from_this<FanModel> {
public:
    using Registration = FanHelperClient::Registration;

    struct Environment {
        DispatchEnvironment* dispatch = nullptr;
        DispatchQueuePtr mainQueue;
        UserDefaults* defaults = nullptr;
        std::weak_ptr<SettingsPresenting> presenter;
        std::shared_ptr<FanSampling> sampler;
        std::shared_ptr<FanHelperClient> helper;
        // The workspace's notification centre (did-wake, will-sleep).
        NotificationCenter* workspaceCenter = nullptr;
        // Whether an application with this bundle identifier runs.
        std::function<bool(const std::string& bundleIdentifier)> isApplicationRunning;
        // Apple silicon or Intel, read once from the Mac: only Apple silicon controls fans.
        bool appleSilicon = true;
        std::string hardwareModel;
        std::string ownExecutablePath;
        // Makes the readout's status item; none: it can't be shown.
        std::function<std::shared_ptr<FanStatusItem>(FanModel&)> makeStatusItem;
    };

    // One fan's display state.
    struct FanState {
        std::string pill;
        KelvoryStatusKind kind = KelvoryStatusKind::neutral;
        std::optional<std::string> detail;
        std::optional<std::string> footnote;
        friend bool operator==(const FanState&, const FanState&) = default;
    };

    static std::shared_ptr<FanModel> make(Environment environment);
    ~FanModel();
    FanModel(const FanModel&) = delete;
    FanModel& operator=(const FanModel&) = delete;

    // The live model of this process, for the update hooks.
    static std::shared_ptr<FanModel> current();

    // Tells `handler` after every change of an observed field.
    Subscription observeChanges(std::function<void()> handler);

    // --- Turning on and off, wake and sleep, readout
    void activate();
    std::optional<FanStopError> stop();
    void fullWake();
    void willSleep();
    void syncStatusItem();

    // --- Sampling
    void addViewer();
    void removeViewer();
    bool needsTimer() const;
    void startTimer();
    void tick();
    std::vector<SMCKey> keysToRead(const SensorCatalog& catalog) const;
    void handleSample(FanSampling::Sample sample);
    void startDiscovery();
    void handleDiscovery(FanSampling::Discovery discovery);
    // Takes what discovery found (the model, the catalogue, a read error) and starts sensor health over.
    void takeDiscovery(FanSampling::Discovery discovery);
    std::string readoutText() const;
    std::optional<double> temperature(std::string_view sensorID) const;

    // --- The reconcile pass
    void reconcile(double now);
    bool wantsControl() const;
    std::optional<std::string> blockerText() const;
    bool shouldAskAboutHeldFans() const;
    FanLimitsMap fanLimitsByIndex() const;
    void requestSpeed(const FanReading& fan, const std::optional<HelperFanStatus>& status, bool force, double rpm);
    void sendLimit(double rpm);
    void giveBack(std::optional<int> fan, const std::string& reason, double now);
    std::optional<std::string> takeBackNotice(const std::optional<std::set<int>>& fans) const;
    void absorbReply(std::optional<HelperReply> reply);
    std::string unansweredText();
    std::optional<std::string> wakeWaitText() const;

    // --- The helper: asking, build check, reads on request, status for reports
    Task<std::optional<HelperReply>> askHelper(int wait, std::function<void(FanHelperClient::Completion)> operation);
    Task<void> checkHelperBuild();
    Task<std::optional<HelperReply>> reachHelper();
    Task<std::optional<HelperStatus>> waitForNewHelper(std::string oldInstance);
    bool helperCheckAllowed() const;
    Task<void> readNow(SensorDescriptor::Tier tier);
    Task<void> waitForNextRead(std::optional<WallTime> previous, double timeout);
    Task<std::optional<HelperReply>> askHelperStatus();

    // --- The update hand-off (static hooks of the updater; main queue)
    using MakeClient = std::function<std::shared_ptr<FanHelperClient>()>;
    static void updateWillInstall(const MakeClient& makeClientWithoutModel);
    void prepareForUpdate();
    static void updaterWillQuit();
    static void updateDidNotProceed();

    // --- Configuration and preset changes
    void setMode(const FanControlMode& mode, int fan);
    void setLimit(std::optional<double> rpm);
    void applyPreset(const PresetSelection& selection);
    void savePreset(const std::string& name);
    void updatePreset();
    void renamePreset(const UUID& id, const std::string& name);
    void removePreset(const UUID& id);
    void setUnit(TemperatureUnit unit);
    void setPreciseTemperature(bool on);
    void setShowAllSensors(bool on);
    std::optional<FanPreset> modifiedPreset() const;
    void commitSettings(FanSettings settings);
    // The page's banner was dismissed.
    void dismissNotice();

    // --- Installation and removal
    void installHelper();
    void removeHelper();

    // --- Display state
    FanState fanState(const FanReading& fan) const;
    std::optional<HelperFanStatus> helperFanStatus(int fan) const;
    std::optional<double> macOSWish(int fan) const;
    std::optional<std::string> retakeText(const HelperFanStatus& status) const;
    std::vector<std::string> retakeTexts() const;
    std::optional<std::string> limitText() const;
    std::string presetLabel() const;
    std::vector<std::pair<PresetSelection, std::string>> presetChoices() const;
    std::vector<SensorDescriptor> shownSensors() const;
    std::vector<SensorDescriptor> curveSensorChoices(const std::optional<std::string>& currentID) const;
    std::pair<bool, std::string> sensorHealthText(const SensorDescriptor& sensor) const;

    // --- Readings (observed)
    const std::string& hardwareModel() const { return hardwareModel_; }
    const std::vector<FanReading>& fans() const { return fans_; }
    const std::optional<SensorCatalog>& catalog() const { return catalog_; }
    const TemperatureMap& temperatures() const { return temperatures_; }
    const std::unordered_map<SMCKey, SensorHealth::Exclusion>& sensorExclusions() const { return sensorExclusions_; }
    const std::optional<std::string>& readError() const { return readError_; }
    bool isDiscovering() const { return isDiscovering_; }
    // --- Settings and activity (observed)
    const FanSettings& settings() const { return settings_; }
    bool isActive() const { return isActive_; }
    // --- Helper state (observed)
    Registration registration() const { return registration_; }
    const std::optional<HelperStatus>& helperStatus() const { return helperStatus_; }
    const std::optional<std::string>& helperProblem() const { return helperProblem_; }
    const std::optional<std::string>& helperInstallError() const { return helperInstallError_; }
    const std::optional<std::string>& notice() const { return notice_; }
    const std::optional<std::string>& blocker() const { return blocker_; }
    bool isRemovingHelper() const { return isRemovingHelper_; }
    const std::optional<std::string>& helperBuildProblem() const { return helperBuildProblem_; }
    bool isUpdatingHelper() const { return isUpdatingHelper_; }
    bool isReachingHelper() const { return isReachingHelper_; }
    // --- Plain state the reports read
    int viewers() const { return viewers_; }
    bool timerRunning() const { return timer_ != nullptr; }
    std::optional<std::uint8_t> unlockFlag() const { return unlockFlag_; }
    const std::optional<WallTime>& lastReadAt() const { return lastReadAt_; }
    const std::string& lastHelperQueryWait() const { return lastHelperQueryWait_; }
    const std::optional<std::string>& buildVerifiedInstance() const { return buildVerifiedInstance_; }
    const std::optional<std::string>& claimedInstance() const { return claimedInstance_; }
    const HelperBuildCheck& buildCheck() const { return buildCheck_; }
    bool buildCheckInFlight() const { return buildCheckInFlight_; }
    bool releasePending() const { return releasePending_; }
    bool wakeNoticePending() const { return wakeNoticePending_; }
    const std::map<int, SpeedSmoother>& smoothers() const { return smoothers_; }
    const std::set<int>& userPicked() const { return userPicked_; }
    const std::optional<double>& retiredForUpdateAt() const { return retiredForUpdateAt_; }
    const std::optional<double>& updateQuitAt() const { return updateQuitAt_; }
    const std::optional<double>& reachGaveUpAt() const { return reachGaveUpAt_; }
    bool appleSilicon() const { return environment_.appleSilicon; }
    FanHelperClient& helper() const { return *environment_.helper; }

    static const SpeedSmoother defaultSmoother;
    static constexpr const char* updateBlocker =
        "An update is installing. Fans keep their speeds until Kelvory restarts; changing a fan reaches the new helper.";

private:
    explicit FanModel(Environment environment);

    double uptime() const;
    WallTime wallNow() const;
    const Logger& log() const;
    template <class T>
    void assign(T& field, T value) {
        if (field == value) return;
        field = std::move(value);
        changed();
    }
    void changed();
    void refreshRegistration();
    // Drops the status and connection of a helper launchd no longer runs.
    void forgetStoppedHelper();
    bool conflictingAppRunning() const;
    bool withinWindow(const std::optional<double>& at) const;
    bool somethingHeldAtStop();
    void closeConnection();
    void startBuildCheck();
    // Sends one request over the client and brings its reply to the main queue.
    FanHelperClient::Completion toMain(std::function<void(FanModel&, std::optional<HelperReply>)> handler);
    std::optional<PresetSelection> rederiveSelection(const FanConfiguration& configuration) const;
    void startedUserChange(const std::set<int>& picked);
    void applySample(const FanSampling::Sample& sample);

    Environment environment_;
    FanSettingsStore store_;

    // Readings
    std::string hardwareModel_;
    std::vector<FanReading> fans_;
    std::optional<SensorCatalog> catalog_;
    TemperatureMap temperatures_;
    std::unordered_map<SMCKey, SensorHealth::Exclusion> sensorExclusions_;
    std::optional<std::string> readError_;
    bool isDiscovering_ = false;
    // Settings and activity
    FanSettings settings_;
    bool isActive_ = false;
    // Helper state
    Registration registration_ = Registration::notRegistered;
    std::optional<HelperStatus> helperStatus_;
    std::optional<std::string> helperProblem_;
    std::optional<std::string> helperInstallError_;
    std::optional<std::string> notice_;
    std::optional<std::string> blocker_;
    // Sampling bookkeeping
    std::shared_ptr<TimerSource> timer_;
    int viewers_ = 0;
    bool sampleInFlight_ = false;
    std::optional<std::uint8_t> unlockFlag_;
    // Control bookkeeping
    std::map<int, SpeedSmoother> smoothers_;
    std::optional<std::string> claimedInstance_;
    bool askedAboutHeldFans_ = false;
    std::optional<double> lastClaimAttempt_;
    std::set<int> userPicked_;
    bool wakeNoticePending_ = false;
    std::optional<double> updateQuitAt_;
    // Readout
    std::shared_ptr<FanStatusItem> statusItem_;
    // Sensor filter
    SensorHealth sensorHealth_;
    // Stop and give-back bookkeeping
    bool releasePending_ = false;
    Subscription wakeObserver_;
    Subscription sleepObserver_;
    std::map<std::optional<int>, double> handBacksInFlight_;
    std::optional<double> limitSentAt_;
    // Installation, removal and build check
    bool isRemovingHelper_ = false;
    HelperBuildCheck buildCheck_;
    std::optional<std::string> buildVerifiedInstance_;
    bool buildCheckInFlight_ = false;
    std::optional<std::string> helperBuildProblem_;
    bool buildRecheckAfterTimeout_ = false;
    bool isUpdatingHelper_ = false;
    HelperAnswerRetry answerRetry_;
    std::optional<double> unansweredSince_;
    std::optional<double> reachGaveUpAt_;
    bool isReachingHelper_ = false;
    HelperExecutableWatch ownExecutable_;
    std::optional<double> retiredForUpdateAt_;
    std::optional<WallTime> lastReadAt_;
    std::string lastHelperQueryWait_ = "not asked yet";

    struct Observers;
    std::shared_ptr<Observers> observers_;
};

}  // namespace kelvory
