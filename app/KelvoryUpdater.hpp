#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/Clock.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/Observable.hpp"
#include "platform/dispatch/Subscription.hpp"
#include "platform/updates/UpdateFramework.hpp"

namespace kelvory {

class UserDefaults;

// What the Fans utility does around an install. Until it is built, nothing.
class UpdateInstallHooks {
public:
    virtual ~UpdateInstallHooks() = default;
    virtual void updateWillInstall() = 0;
    virtual void updaterWillQuit() = 0;
    virtual void updateDidNotProceed() = 0;
};

// The update the framework found and has not finished with.
struct KelvoryUpdateState {
    std::optional<std::string> pendingVersion;
    bool attended = false;  // the user has it in front of them in the framework's window
    bool isPending() const { return pendingVersion.has_value(); }
    // The dot on the house buttons.
    bool showsDot() const { return isPending() && !attended; }
    friend bool operator==(const KelvoryUpdateState&, const KelvoryUpdateState&) = default;
};

// A menu item of the house-buttons menu while an update is pending.
struct UpdateMenuItem {
    bool isSeparator = false;
    std::string title;
    std::string subtitle;
    std::string symbol;
    std::function<void()> action;
};

// The one object that talks to the update framework. Main queue only.
class KelvoryUpdater final : public UpdaterDelegate {
public:
    struct Availability {
        enum class Kind { unavailable, notStarted, ready };
        Kind kind = Kind::notStarted;
        std::string reason;  // unavailable only; shown unchanged
        static Availability unavailable(std::string reason) { return {Kind::unavailable, std::move(reason)}; }
        static Availability notStarted() { return {Kind::notStarted, {}}; }
        static Availability ready() { return {Kind::ready, {}}; }
        friend bool operator==(const Availability&, const Availability&) = default;
    };

    struct Environment {
        std::vector<std::string> arguments;    // the process's, program name first
        std::optional<std::string> publicKey;  // Info.plist "SUPublicEDKey" when it is text
        bool isDebugBuild = false;
        // Creates the framework's controller without starting it; none: it can't be made.
        // The framework calls its delegate (this updater) back on the main queue.
        std::function<std::unique_ptr<UpdateFramework>(KelvoryUpdater&)> makeFramework;
        std::shared_ptr<UpdateInstallHooks> hooks;
        std::function<void()> windowWillOpen;  // the Dock presence, before a window shows
        std::function<void()> activate;        // brings the application forward
        DispatchQueuePtr mainQueue;            // where framework changes from other threads land
        UserDefaults* defaults = nullptr;      // "updates.checkInDebugBuilds"
    };

    static constexpr std::string_view placeholderKey = "KELVORY_SPARKLE_PUBLIC_KEY_PLACEHOLDER";
    static constexpr std::string_view diagnosticsReason = "Updates are off while Kelvory runs diagnostics.";
    static constexpr std::string_view notSetUpReason =
        "Updates aren't set up in this build. Release builds check for updates.";
    static constexpr std::string_view invalidKeyReason =
        "This build's update key isn't valid, so it can't check for updates.";

    explicit KelvoryUpdater(Environment environment);
    ~KelvoryUpdater();
    KelvoryUpdater(const KelvoryUpdater&) = delete;
    KelvoryUpdater& operator=(const KelvoryUpdater&) = delete;

    // The process's updater; configureShared must come before its first use to give it
    // anything to drive, and only once (a second call, or one after the first use, aborts).
    static KelvoryUpdater& shared();
    static void configureShared(Environment environment);

    // Why the update key keeps the updater off; none when it is usable.
    static std::optional<std::string> updateKeyProblem(const std::optional<std::string>& key);

    void start();
    void showUpdater(std::string_view reason);
    void installUpdateFromMenu() { showUpdater("Install Update"); }
    void setChecksAutomatically(bool on);
    std::vector<UpdateMenuItem> menuItems();
    // Replaces an earlier handler of the same owner; the owner is held weakly.
    void addChangeHandler(const std::shared_ptr<void>& owner, std::function<void()> handler);

    const Availability& availability() const { return availability_.value(); }
    const KelvoryUpdateState& state() const { return state_.value(); }
    bool canCheckNow() const { return canCheckNow_.value(); }
    const std::optional<WallTime>& lastCheck() const { return lastCheck_.value(); }
    bool checksAutomatically() const { return checksAutomatically_.value(); }
    Observable<Availability>& observableAvailability() { return availability_; }
    Observable<bool>& observableCanCheckNow() { return canCheckNow_; }
    Observable<std::optional<WallTime>>& observableLastCheck() { return lastCheck_; }
    Observable<bool>& observableChecksAutomatically() { return checksAutomatically_; }
    bool hasFramework() const { return framework_ != nullptr; }

    // The framework's delegate callbacks (main queue).
    bool mayPerformUpdateCheck() override;
    void didFinishUpdateCycle(const std::optional<UpdateFrameworkError>& error) override;
    void didAbort(const UpdateFrameworkError& error) override;
    void failedToDownloadUpdate(const AppcastItem& item, const UpdateFrameworkError& error) override;
    void userDidCancelDownload() override;
    void willInstallUpdate(const AppcastItem& item) override;
    void willRelaunchApplication() override;
    bool supportsGentleScheduledUpdateReminders() const override { return true; }
    bool shouldHandleShowingScheduledUpdate(const AppcastItem&, bool /*immediateFocus*/) const override { return false; }
    void willHandleShowingUpdate(bool handleShowingUpdate, const AppcastItem& item) override;
    void didReceiveUserAttention(const AppcastItem& item) override;
    void willFinishUpdateSession() override;
    void willShowModalAlert() override;

private:
    struct HandlerEntry {
        std::weak_ptr<void> owner;
        std::function<void()> handler;
    };

    void setState(KelvoryUpdateState state);
    void updateDidNotProceed();

    Environment environment_;
    Observable<Availability> availability_{Availability::notStarted()};
    Observable<KelvoryUpdateState> state_;
    Observable<bool> canCheckNow_{false};
    Observable<std::optional<WallTime>> lastCheck_;
    Observable<bool> checksAutomatically_{true};
    std::map<const void*, HandlerEntry> changeHandlers_;
    std::unique_ptr<UpdateFramework> framework_;
    Subscription canCheckObservation_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kelvory
