#pragma once

#include <cstdint>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/KelvoryUtility.hpp"
#include "platform/dispatch/Observable.hpp"
#include "tablet/app/TabletDrawingSession.hpp"
#include "tablet/app/TabletHotKey.hpp"
#include "tablet/app/TabletSettings.hpp"

namespace kelvory {

class TabletSettingsView;

// What the Trackpad Tablet is made with.
struct TabletUtilityEnvironment {
    UserDefaults* defaults = nullptr;
    TabletSessionServices services;
    // AXIsProcessTrustedWithOptions with the prompt, then System Settings at Accessibility.
    std::function<void()> openAccessibilitySettings;
};

// The Trackpad Tablet as the registry knows it: its settings, its drawing session and the
// global shortcut that toggles drawing mode. Off by default. Main thread.
class TrackpadTabletUtility final : public ControllableUtility,
                                    public DescribedUtility,
                                    public ObservedUtility,
                                    public std::enable_shared_from_this<TrackpadTabletUtility> {
public:
    static std::shared_ptr<TrackpadTabletUtility> make(TabletUtilityEnvironment environment);
    ~TrackpadTabletUtility() override;

    std::string id() const override { return "tablet"; }
    std::string title() const override { return "Trackpad Tablet"; }
    std::string symbol() const override { return "hand.draw"; }
    bool enabledByDefault() const override { return false; }
    std::string summary() const override { return "Draw into any app with the trackpad, like a pen tablet."; }
    void start() override;
    void stop() override;
    ui::View settingsView() override;
    // Calibration is a sheet on the Settings window: closing the window cancels it.
    void settingsWindowDidClose() override;
    std::vector<ControlCommandSpec> controlCommands() const override { return commandSpecs(); }
    Task<std::expected<ControlValue, ControlError>> handleControl(std::string command, ControlArguments values) override;
    Subscription observePageChanges(std::function<void()> handler) override;

    static std::vector<ControlCommandSpec> commandSpecs();

    TabletSettings& settings() { return *settings_; }
    TabletDrawingSession& session() { return *session_; }
    const Observable<bool>& isRunning() const { return isRunning_; }
    const Observable<std::optional<std::string>>& shortcutProblem() const { return shortcutProblem_; }
    const TabletHotKey* hotKey() const { return hotKey_.get(); }

    // Registers the shortcut setting's combination (none for `off`) while running.
    void applyShortcut();
    void toggleDrawing();
    // Whether the process is trusted for Accessibility now.
    bool accessibilityTrusted() const;
    void openAccessibilitySettings() const;

    // Something the page shows changed besides the settings and the session (the calibration
    // sheet's readout): its observers hear of it.
    void pageChanged() { pageRevision_.set(pageRevision_.value() + 1); }

    // `--ctl tablet status`.
    ControlValue statusReport();
    TabletSettingsView& page();

private:
    explicit TrackpadTabletUtility(TabletUtilityEnvironment environment);

    TabletUtilityEnvironment environment_;
    std::unique_ptr<TabletSettings> settings_;
    std::shared_ptr<TabletDrawingSession> session_;
    Observable<bool> isRunning_{false};
    Observable<std::optional<std::string>> shortcutProblem_;
    Observable<std::uint64_t> pageRevision_{0};
    std::unique_ptr<TabletHotKey> hotKey_;
    std::shared_ptr<TabletSettingsView> page_;
};

}  // namespace kelvory
