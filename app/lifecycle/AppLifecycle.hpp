#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <optional>
#include <string>
#include <vector>

#include "app/ControlServiceLink.hpp"
#include "app/KelvoryAppPresence.hpp"
#include "app/LaunchAtLogin.hpp"
#include "app/QuitSequencer.hpp"
#include "app/TerminationSignals.hpp"
#include "app/UtilityRegistry.hpp"
#include "app/lifecycle/MainMenu.hpp"
#include "app/settings/GeneralSettingsView.hpp"
#include "app/settings/SettingsWindowController.hpp"

namespace kelvory {

// The running application once the single-instance guard has let this copy start: builds
// the long-lived objects, starts them in a fixed order and owns the orderly quit.
// Main queue only, except the quit watchdog.
class AppLifecycle {
public:
    static constexpr std::string_view automaticTerminationReason =
        "Kelvory's utilities undo their changes when it quits";

    struct Environment {
        DispatchQueuePtr mainQueue;
        DispatchQueuePtr watchdogQueue;  // a global queue; none: no watchdog
        UserDefaults* defaults = nullptr;
        std::vector<std::shared_ptr<KelvoryUtility>> utilities;  // in registry order
        // Makes the utilities once the Settings presenter exists, handing each the presenter
        // weakly; used instead of `utilities` when set.
        std::function<std::vector<std::shared_ptr<KelvoryUtility>>(std::weak_ptr<SettingsPresenting>)> makeUtilities;
        std::shared_ptr<PresenceApplication> application;
        SettingsWindowController::Environment settings;
        std::shared_ptr<LoginItemService> loginItems;
        LaunchAtLoginEligibility eligibility = LaunchAtLoginEligibility::eligible();
        bool isDevelopmentBuild = false;
        std::shared_ptr<ControlServiceLink> control;  // none until the control service is in the build
        std::vector<std::string> arguments;           // the process's, program name first
        std::function<void()> terminate;              // asks the application to terminate
        std::function<void(int)> exitProcess;         // the watchdog's exit (default: _Exit)
        bool takeOverSignals = true;                  // false in tests that must not touch dispositions
        std::function<void()> startUpdater;           // the shared updater's start
        GeneralSettingsView::Environment general;     // the General page's links to the process
        std::function<void()> relaunch;               // after a reset (none: no relaunch)
        // Calls the handler on the main queue each time the application becomes active.
        std::function<Subscription(std::function<void()>)> observeActivation;
        // Installs the main menu as the application's and routes its chosen items back
        // through perform; none: no main menu (tests without a window server).
        std::function<Subscription(const KelvoryMainMenu&)> installMainMenu;
        std::function<void()> checkForUpdates;  // the updater's "Check Now"; none: no such item
        // Lets go of the loaded code's resident pages, once the start has settled; none: kept.
        std::function<void()> releaseCodePages;
    };

    static constexpr const char* menuBarUtilityID = "menubar";
    // How long after the start its code's pages are let go of (Environment::releaseCodePages).
    static constexpr double startSettlingSeconds = 10;
    // Settings that a utility opened as it started waits for a control request that came
    // meanwhile, looked at this often, for at most this long.
    static constexpr double heldSettingsRecheckSeconds = 0.001;
    static constexpr double mostHeldSettingsWaitSeconds = 0.05;

    explicit AppLifecycle(Environment environment);
    ~AppLifecycle();
    AppLifecycle(const AppLifecycle&) = delete;
    AppLifecycle& operator=(const AppLifecycle&) = delete;

    // Set by the delegate when it creates the lifecycle; read by the General page.
    static AppLifecycle* shared;

    void start(bool replacedOlderCopy, bool launchedAtLogin);
    void quit();
    void onSignal(int signal);
    // The termination handler's part: stop the control service, stop what still runs, save.
    void applicationWillTerminate();
    // The user reopened the running application: Settings on its last page.
    void reopen();
    // The control service's way to open Settings (at a page, or the last one).
    void showSettingsForControl(std::optional<std::string> page);
    // Stops everything, forgets the settings (the login-item default's flag survives),
    // schedules the relaunch and terminates. No watchdog.
    void reset();
    // The application became active: an approval given in System Settings shows at once.
    void applicationDidBecomeActive();

    bool quitting() const { return quitSequencer_.quitting(); }
    UtilityRegistry& registry() { return *registry_; }
    SettingsWindowController& settings() { return *settings_; }
    KelvoryAppPresence& presence() { return *presence_; }
    LaunchAtLogin& launchAtLogin() { return *launchAtLogin_; }
    const std::shared_ptr<ControlServiceLink>& control() const { return environment_.control; }

private:
    // Shows what the start held of Settings, in the main queue's next turn or a little later.
    struct HeldSettingsRelease {
        AppLifecycle* lifecycle = nullptr;
        std::weak_ptr<bool> alive;
        std::shared_ptr<PresenceAwareSettings> presenter;
        double waited = 0;
        void operator()();
    };

    void showSettings(std::optional<std::string> page, bool userInitiated);

    Environment environment_;
    std::shared_ptr<SettingsWindowController> settings_;
    std::shared_ptr<KelvoryAppPresence> presence_;
    std::shared_ptr<PresenceAwareSettings> presenter_;
    std::unique_ptr<UtilityRegistry> registry_;
    std::string menuBarID_ = menuBarUtilityID;
    std::unique_ptr<LaunchAtLogin> launchAtLogin_;
    std::unique_ptr<GeneralPageLifecycle> generalLink_;
    std::unique_ptr<GeneralSettingsView> general_;
    Subscription activationObserver_;
    // Kept for the process's life: menu items don't keep their target alive.
    std::unique_ptr<KelvoryMainMenu> mainMenu_;
    Subscription mainMenuRoute_;
    std::unique_ptr<TerminationSignals> signals_;
    QuitSequencer quitSequencer_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kelvory
