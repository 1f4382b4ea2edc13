#pragma once

#include <map>
#include <memory>
#include <set>

#include "app/KelvoryUtility.hpp"
#include "servers/ServersActions.hpp"
#include "servers/ServersMonitor.hpp"
#include "servers/ServersSettings.hpp"
#include "servers/ServersSettingsView.hpp"
#include "servers/ServersStatusItem.hpp"

namespace kelvory {

class UserDefaults;

// What the Servers utility is made with.
struct ServersUtilityEnvironment {
    ServersMonitor::Environment monitor;
    UserDefaults* defaults = nullptr;
    ServersStatusBar statusBar;  // the menu bar and the workspace
    ServersAlertPresenter presentAlert;
    std::function<void()> activate;
    std::function<void()> openSettings;  // the Settings window at the Servers page
};

// The Servers utility: the monitor, the status item, the page and `--ctl servers`.
class ServersUtility final : public ControllableUtility,
                             public StyledUtility,
                             public DescribedUtility,
                             public ObservedUtility,
                             public std::enable_shared_from_this<ServersUtility> {
public:
    static std::shared_ptr<ServersUtility> make(ServersUtilityEnvironment environment);

    std::string id() const override { return "servers"; }
    std::string title() const override { return "Servers"; }
    std::string symbol() const override { return "server.rack"; }
    void start() override;
    void stop() override;
    ui::View settingsView() override;
    bool enabledByDefault() const override { return true; }
    std::string summary() const override { return "Find and stop the servers you started."; }
    ui::Color tint() const override { return utilityPalette()[0]; }
    std::string offNote() const override {
        return "Servers isn't listed or watched, and its icon is gone from the menu bar. Your servers keep running.";
    }
    std::vector<ControlCommandSpec> controlCommands() const override { return commandSpecs(); }
    Task<std::expected<ControlValue, ControlError>> handleControl(std::string command, ControlArguments values) override;
    Subscription observePageChanges(std::function<void()> handler) override;

    static std::vector<ControlCommandSpec> commandSpecs();
    ControlValue entryReport(const ServersEntry& entry) const;

    const std::shared_ptr<ServersMonitor>& monitor() const { return monitor_; }
    const std::shared_ptr<ServersStatusItem>& statusItem() const { return statusItem_; }
    const std::shared_ptr<ServersActions>& actions() const { return actions_; }
    ServersSettings& settings() { return *settings_; }

private:
    explicit ServersUtility(ServersUtilityEnvironment environment);
    void changed();
    // After a scan or a stop step: the status item always, the page only when what it shows
    // changed.
    void monitorUpdated();
    // What the page shows of the monitor, to tell a scan that changed nothing.
    struct PageState {
        bool running = false;
        bool scanned = false;
        std::vector<ServersEntry> entries;
        std::vector<std::string> ages;  // each entry's age as the page words it
        std::set<ServersProcessIdentity> stopping;
        std::set<ServersProcessIdentity> stillRunning;
        friend bool operator==(const PageState&, const PageState&) = default;
    };
    PageState pageState() const;
    Task<void> freshEntries();
    Task<std::expected<ControlValue, ControlError>> stopReply(std::int32_t pid, ControlArguments values);

    ServersUtilityEnvironment environment_;
    std::unique_ptr<ServersSettings> settings_;
    std::shared_ptr<ServersMonitor> monitor_;
    std::shared_ptr<ServersActions> actions_;
    std::shared_ptr<ServersStatusItem> statusItem_;
    std::shared_ptr<ServersSettingsView> page_;
    std::map<int, std::function<void()>> pageObservers_;
    PageState shownPage_;
    int nextObserver_ = 0;
};

}  // namespace kelvory
