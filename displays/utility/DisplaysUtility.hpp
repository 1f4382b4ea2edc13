#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/KelvoryUtility.hpp"
#include "app/UtilityEnvironment.hpp"
#include "displays/DisplaysModel.hpp"
#include "displays/control/DisplaysReport.hpp"
#include "displays/utility/DisplaysSettingsView.hpp"

namespace kelvory {

class DisplaySystem;
class DisplaysMacDimming;
class DisplaysMenuBarItem;
class DisplayKeyTapControl;
class DisplayAudioOutputMonitor;
class DisplayValueIndicator;
class TimerSource;

// The Displays utility: owns the model and what it reads of the Mac, answers the registry's
// start and stop, supplies the page and serves `--ctl displays`. Main thread only.
class DisplaysUtility final : public ControllableUtility,
                              public DescribedUtility,
                              public ObservedUtility,
                              public std::enable_shared_from_this<DisplaysUtility> {
public:
    enum class KeyStatus { off, needsPermission, active, failed };

    static std::shared_ptr<DisplaysUtility> make(const UtilityEnvironment& environment);
    ~DisplaysUtility() override;

    std::string id() const override { return "displays"; }
    std::string title() const override { return "Displays"; }
    std::string symbol() const override { return "display"; }
    bool enabledByDefault() const override { return true; }
    void start() override;
    void stop() override;
    ui::View settingsView() override;
    std::string summary() const override { return "Control the brightness and volume of external displays."; }
    std::vector<ControlCommandSpec> controlCommands() const override;
    Task<std::expected<ControlValue, ControlError>> handleControl(std::string command, ControlArguments values) override;

    Subscription observePageChanges(std::function<void()> handler) override;

    static std::vector<ControlCommandSpec> commandSpecs();
    static constexpr const char* accessibilitySettingsURL =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

    DisplaysModel& model() { return *model_; }
    KeyStatus keyStatus() const { return keyStatus_; }
    // The `list` reply: the model's displays while running, else one read-only scan.
    ControlValue listValue();
    // The Display Report: the model's displays while running, else one read-only scan.
    std::string report();
    // The prompt, then System Settings at the Accessibility list.
    void requestAccessibility();
    void copyReport();
    const std::shared_ptr<DisplaysMenuBarItem>& menuBarItem() const { return menuBarItem_; }
    const std::shared_ptr<DisplayKeyTapControl>& keyTap() const { return keyTap_; }
    DisplayValueIndicator& indicator() { return *indicator_; }
    DisplayAudioOutputMonitor& audio() { return *audio_; }
    // Starts, keeps or stops the key tap as Displays and the keys setting say; `prompt` asks
    // for Accessibility (only when the keys were just switched on).
    void updateKeyTap(bool prompt);

private:
    explicit DisplaysUtility(const UtilityEnvironment& environment);
    void observe();
    std::expected<std::shared_ptr<ControlledDisplay>, ControlError> targetDisplay(const ControlArguments& values) const;
    DisplaysReportFacts reportFacts();
    DisplaysViewContext viewContext();
    void updateStatusItem();
    bool showIndicator(DisplayIndicatorKind kind, const std::string& title, const std::string& message, std::uint32_t displayID,
                       double level);
    bool trusted() const;
    // Follows every observable the page and popover read; each change redraws them.
    void watchModel();
    void changed();

    UtilityEnvironment environment_;
    std::unique_ptr<DisplaySystem> system_;
    std::unique_ptr<DisplaysMacDimming> dimming_;
    std::unique_ptr<DisplaysModel> model_;
    KeyStatus keyStatus_ = KeyStatus::off;
    std::vector<Subscription> observers_;
    std::shared_ptr<DisplaysMenuBarItem> menuBarItem_;
    std::shared_ptr<DisplayKeyTapControl> keyTap_;
    std::shared_ptr<TimerSource> permissionTimer_;
    std::unique_ptr<DisplayValueIndicator> indicator_;
    std::unique_ptr<DisplayAudioOutputMonitor> audio_;
    std::optional<DisplayKeyContext> keyContext_;
    bool keysWereOn_ = false;
    std::vector<Subscription> modelWatch_;
    std::vector<Subscription> displayWatch_;
    std::map<int, std::function<void()>> pageObservers_;
    int nextObserver_ = 0;
};

std::string toString(DisplaysUtility::KeyStatus status);

}  // namespace kelvory
