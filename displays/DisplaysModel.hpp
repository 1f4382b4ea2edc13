#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "displays/ControlledDisplay.hpp"
#include "displays/DDCChannel.hpp"
#include "displays/DisplayKeyRouter.hpp"
#include "displays/DisplayPreferencesStore.hpp"
#include "displays/DisplayRegistrySnapshot.hpp"
#include "displays/DisplaySoftwareDimmer.hpp"
#include "displays/DisplayVolumeTargeting.hpp"
#include "displays/DisplaysSettings.hpp"
#include "platform/dispatch/DispatchEnvironment.hpp"
#include "platform/dispatch/Observable.hpp"

namespace kelvory {

class UserDefaults;

enum class DisplayIndicatorKind { brightness, volume, muted, message };

// The one model of Displays: keeps the controlled displays in step with the screens, gives
// each paired external display its DDC channel, pauses the channels around sleep, sets and
// reads levels, and turns media-key decisions into steps. Main thread only; everything that
// calls back later holds the model weakly.
class DisplaysModel {
public:
    using Scan = std::function<std::pair<std::vector<DisplayInfo>, DisplayRegistrySnapshot>()>;
    struct Environment {
        DispatchEnvironment* dispatch = nullptr;
        UserDefaults* defaults = nullptr;
        DisplayDimmingSystem* dimming = nullptr;
        Scan scan;
        // The transport and proxy lookup the channels use.
        DDCChannel::TransportFactory makeTransport;
        DDCChannel::ProxyFinder currentProxy;
        // The level indicator on the display's screen; false when the screen is not found.
        // `message` is the text of the kind `message`, else empty.
        std::function<bool(DisplayIndicatorKind, const std::string& title, const std::string& message, std::uint32_t displayID,
                           double level)>
            showIndicator;
        std::function<void()> hideIndicator;
        // The tap's context changed (the tap reads it under its own lock).
        std::function<void(const DisplayKeyContext&)> keyContextChanged;
    };

    static constexpr double staleReadAge = 20;
    static constexpr double wakeDelay = 3.0;
    static constexpr double rescanDelays[3] = {0.3, 2.0, 5.0};

    explicit DisplaysModel(Environment environment);
    ~DisplaysModel();
    DisplaysModel(const DisplaysModel&) = delete;
    DisplaysModel& operator=(const DisplaysModel&) = delete;

    Observable<bool> isRunning{false};
    Observable<std::vector<std::shared_ptr<ControlledDisplay>>> displays;
    Observable<std::optional<std::string>> lastKey;
    Observable<std::optional<DisplayVolumeTargeting::Output>> audioOutput;
    DisplaysSettings& settings() { return settings_; }
    DisplayPreferencesStore& store() { return store_; }
    DisplaySoftwareDimmer& dimmer() { return dimmer_; }
    const std::optional<DisplayRegistrySnapshot>& lastRegistry() const { return lastRegistry_; }
    bool asleep() const { return asleep_; }
    // Set by the utility: runs after every settings write, after the model's own reaction.
    std::function<void()> onSettingsChanged;

    void start();
    void stop();
    void rescan();
    void scheduleRescans();
    void setAsleep(bool asleep);
    void resumeAfterWake();
    void setAudioOutput(std::optional<DisplayVolumeTargeting::Output> output);

    std::shared_ptr<ControlledDisplay> display(std::uint32_t displayID) const;

    // Levels.
    void setBrightness(ControlledDisplay& display, double level);
    void setVolume(ControlledDisplay& display, bool muted, double level);
    void setContrast(ControlledDisplay& display, double level);
    void setDimming(ControlledDisplay& display, DisplayDimmingChoice choice);
    void setRelaxedTiming(ControlledDisplay& display, bool relaxed);
    void reapplyDimming(ControlledDisplay& display);
    void readValues(const std::shared_ptr<ControlledDisplay>& display, bool force);
    // Calls `done` when the display's values are in (at once when there is nothing to wait for).
    void awaitValues(const std::shared_ptr<ControlledDisplay>& display, bool force, std::function<void()> done);
    void refreshIfStale(const std::shared_ptr<ControlledDisplay>& display);

    // Keys.
    DisplayKeyContext keyContext() const;
    void updateKeyContext();
    void handleKey(const DisplayKeyDecision& decision, const DisplayMediaKeyPress& press, CGPoint location);
    static std::string keyDescription(const DisplayMediaKeyPress& press, const DisplayKeyDecision& decision,
                                      std::optional<std::uint32_t> displayUnderPointer, CGPoint location);

    std::shared_ptr<DDCChannel> makeChannel(const ControlledDisplay& display);

private:
    void settingsChanged();
    void storePreferences(ControlledDisplay& display, const DisplayPreferences& preferences);
    void resetDisplay(ControlledDisplay& display);
    void renewChannel(ControlledDisplay& display);
    void letGo(ControlledDisplay& display);
    void finishRead(const std::shared_ptr<ControlledDisplay>& display, const DDCReadResults& results);
    void applyReadResults(const DDCReadResults& results, ControlledDisplay& display);
    void restoreSaved(const std::shared_ptr<ControlledDisplay>& display, std::optional<double> brightness,
                      std::optional<double> contrast, std::optional<double> volume, std::optional<bool> muted);
    void stepBrightness(const std::shared_ptr<ControlledDisplay>& display, DisplayKeyAction action, bool showIndicator);
    void stepVolume(const std::shared_ptr<ControlledDisplay>& display, DisplayKeyAction action);
    void runBrightnessStep(ControlledDisplay& display, DisplayKeyAction action, bool showIndicator);
    void runVolumeAction(ControlledDisplay& display, DisplayKeyAction action);
    void showLevel(DisplayIndicatorKind kind, const ControlledDisplay& display, double level);
    std::weak_ptr<DisplaysModel*> weakSelf() const { return self_; }

    Environment environment_;
    DisplaysSettings settings_;
    DisplayPreferencesStore store_;
    DisplaySoftwareDimmer dimmer_;
    std::vector<ScheduledWork> rescans_;
    ScheduledWork wakeWork_;
    bool asleep_ = false;
    bool keysWereEnabled_ = false;
    std::optional<DisplayRegistrySnapshot> lastRegistry_;
    std::shared_ptr<DisplaysModel*> self_;
};

}  // namespace kelvory
