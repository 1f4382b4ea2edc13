#include "app/lifecycle/AppLifecycle.hpp"

#include <algorithm>
#include <csignal>

#include "app/ShellLog.hpp"
#include "platform/foundation/ProcessTermination.hpp"
#include "platform/foundation/UserDefaults.hpp"

namespace kelvory {

AppLifecycle* AppLifecycle::shared = nullptr;

namespace {

QuitSequencer::Steps quitSteps(AppLifecycle& lifecycle, const AppLifecycle::Environment& environment) {
    UserDefaults* defaults = environment.defaults;
    return {.stopAll = [&lifecycle] { lifecycle.registry().stopAll(); },
            .synchronize = [defaults] { (defaults ? *defaults : UserDefaults::standard()).synchronize(); },
            .terminate = environment.terminate,
            .exitProcess = environment.exitProcess};
}

// The lifecycle as the General page sees it.
class GeneralLink final : public GeneralPageLifecycle {
public:
    explicit GeneralLink(AppLifecycle& lifecycle) : lifecycle_(lifecycle) {}
    LaunchAtLogin& launchAtLogin() override { return lifecycle_.launchAtLogin(); }
    GeneralPageControl* control() override {
        return lifecycle_.control() ? lifecycle_.control()->pageControl() : nullptr;
    }
    void reset() override { lifecycle_.reset(); }

private:
    AppLifecycle& lifecycle_;
};

}  // namespace

AppLifecycle::AppLifecycle(Environment environment)
    : environment_(std::move(environment)), quitSequencer_(quitSteps(*this, environment_), environment_.watchdogQueue) {
    auto& defaults = environment_.defaults ? *environment_.defaults : UserDefaults::standard();
    if (!environment_.defaults) environment_.defaults = &defaults;
    settings_ = std::make_shared<SettingsWindowController>(defaults, environment_.settings);
    presence_ = std::make_shared<KelvoryAppPresence>(environment_.application, environment_.mainQueue);
    presenter_ = std::make_shared<PresenceAwareSettings>(settings_, presence_);
    if (environment_.makeUtilities) environment_.utilities = environment_.makeUtilities(presenter_);
    for (auto& utility : environment_.utilities)
        if (utility && utility->id() == menuBarUtilityID) menuBarID_ = utility->id();
    registry_ = std::make_unique<UtilityRegistry>(environment_.utilities, defaults);
    settings_->setRegistry(*registry_);
    registry_->setPresenter(presenter_);
    launchAtLogin_ = std::make_unique<LaunchAtLogin>(environment_.eligibility, environment_.isDevelopmentBuild, defaults,
                                                     environment_.loginItems);
    generalLink_ = std::make_unique<GeneralLink>(*this);
    auto general = environment_.general;
    if (!general.terminate) general.terminate = environment_.terminate;
    general_ = std::make_unique<GeneralSettingsView>(generalLink_.get(), std::move(general));
    settings_->setGeneralPage(*general_);
}

AppLifecycle::~AppLifecycle() {
    *alive_ = false;
    if (shared == this) shared = nullptr;
    activationObserver_ = {};
    mainMenuRoute_ = {};
    // The Settings window's content points into the General page: let it go first.
    registry_.reset();
    presenter_.reset();
    settings_.reset();
    if (signals_) {
        signals_.reset();
        // The utilities have stopped; a repeated request to quit (a newer copy repeats its
        // SIGTERM) must not turn this clean exit into death by the signal's default action.
        for (int signal : {SIGTERM, SIGINT, SIGHUP}) std::signal(signal, SIG_IGN);
    }
}

void AppLifecycle::start(bool replacedOlderCopy, bool launchedAtLogin) {
    // The utilities must get to undo their changes, so the system may not end the process on
    // its own.
    ProcessTermination::disableSuddenTermination();
    ProcessTermination::disableAutomaticTermination(automaticTerminationReason);
    if (environment_.takeOverSignals) {
        std::weak_ptr<bool> alive = alive_;
        signals_ = std::make_unique<TerminationSignals>(environment_.mainQueue, [this, alive](int signal) {
            if (alive.lock()) onSignal(signal);
        });
    }
    if (environment_.observeActivation) {
        std::weak_ptr<bool> alive = alive_;
        activationObserver_ = environment_.observeActivation([this, alive] {
            if (alive.lock()) applicationDidBecomeActive();
        });
    }
    mainMenu_ = std::make_unique<KelvoryMainMenu>(
        [this] { showSettings(std::nullopt, true); }, environment_.checkForUpdates);
    if (environment_.installMainMenu) mainMenuRoute_ = environment_.installMainMenu(*mainMenu_);
    presence_->startObserving();
    if (environment_.startUpdater) environment_.startUpdater();
    if (environment_.control) environment_.control->start();
    // The Control section appears once the service exists, and follows it from then on.
    if (GeneralPageControl* control = environment_.control ? environment_.control->pageControl() : nullptr) {
        if (ui::ViewHost* host = settings_->host()) {
            host->keep(control->observeChanges([host] { host->invalidate(); }));
            host->invalidate();
        }
    }

    const auto& enabled = registry_->enabled();
    const auto menuBar = enabled.find(menuBarID_);
    const bool menuBarOn = menuBar != enabled.end() && menuBar->second;
    const bool asked = std::ranges::find(environment_.arguments, "--show-settings") != environment_.arguments.end();
    const auto atStart = settingsAtStart(launchedAtLogin, menuBarOn, replacedOlderCopy, asked);
    switch (atStart) {
        case SettingsAtStart::menuBarPage: showSettings(menuBarID_, true); break;
        case SettingsAtStart::lastPage: showSettings(std::nullopt, true); break;
        case SettingsAtStart::none: break;
    }

    // Settings that a utility opens as it starts (Menu Bar's welcome) opens in the main queue's
    // next turn when it wasn't open already: laying out and drawing a whole window is the slowest
    // part of starting, and a control request that came meanwhile is answered first, with every
    // switched-on utility running (one whose sender is still being checked is waited for a moment).
    const bool holdSettings = atStart == SettingsAtStart::none;
    if (holdSettings) presenter_->hold();
    registry_->startEnabled();
    launchAtLogin_->applyFirstLaunchDefault();
    // Most code that ran to start runs no more once the start has settled: its pages stop
    // counting as the process's (Settings, when it opens, lets them go first on its own).
    if (environment_.releaseCodePages && environment_.mainQueue) {
        (void)environment_.mainQueue->asyncAfter(
            startSettlingSeconds, [release = environment_.releaseCodePages, alive = std::weak_ptr<bool>(alive_)] {
                if (alive.lock()) release();
            });
    }
    if (!holdSettings) return;
    if (environment_.mainQueue) environment_.mainQueue->async(HeldSettingsRelease{this, alive_, presenter_});
    else presenter_->release(!quitting());
}

void AppLifecycle::HeldSettingsRelease::operator()() {
    const bool living = alive.lock() != nullptr;
    // A control request whose sender is still being checked came during the start too: it is
    // answered first, waited for a moment at most.
    if (living && waited < mostHeldSettingsWaitSeconds && lifecycle->environment_.control &&
        lifecycle->environment_.control->requestUnderWay()) {
        HeldSettingsRelease next = *this;
        next.waited += heldSettingsRecheckSeconds;
        (void)lifecycle->environment_.mainQueue->asyncAfter(heldSettingsRecheckSeconds, std::move(next));
        return;
    }
    // A quit that began meanwhile opens nothing.
    presenter->release(living && !lifecycle->quitting());
}

void AppLifecycle::showSettings(std::optional<std::string> page, bool userInitiated) {
    // What the start asked to show came first.
    presenter_->showHeld();
    presence_->windowWillOpen(userInitiated);
    settings_->show(std::move(page), std::nullopt);
}

void AppLifecycle::showSettingsForControl(std::optional<std::string> page) {
    // A script asked, not the user at the screen: the presence doesn't push the application
    // to the front to win the menu bar.
    showSettings(std::move(page), false);
}

void AppLifecycle::quit() { quitSequencer_.quit(); }

void AppLifecycle::onSignal(int signal) { quitSequencer_.onSignal(signal); }

void AppLifecycle::applicationWillTerminate() {
    // No Dock switch or menu-bar look while the application goes away.
    presence_->applicationWillTerminate();
    if (environment_.control) environment_.control->stop();
    registry_->stopAll();
    environment_.defaults->synchronize();
}

void AppLifecycle::reset() {
    platformLog().notice("Resetting Kelvory");
    if (environment_.control) environment_.control->stop();
    registry_->stopAll();
    UserDefaults& defaults = *environment_.defaults;
    defaults.synchronize();
    // Whether the first-launch login-item default was applied survives, so it isn't applied twice.
    const auto applied = defaults.objectForKey(LaunchAtLogin::defaultAppliedKey);
    for (const auto& [key, value] : defaults.dictionaryRepresentation()) defaults.removeObject(key);
    if (applied) defaults.set(*applied, LaunchAtLogin::defaultAppliedKey);
    defaults.synchronize();
    if (environment_.relaunch) environment_.relaunch();
    quitSequencer_.markQuitting();
    if (environment_.terminate) environment_.terminate();
}

void AppLifecycle::applicationDidBecomeActive() { launchAtLogin_->refresh(); }

void AppLifecycle::reopen() { showSettings(std::nullopt, true); }

}  // namespace kelvory
