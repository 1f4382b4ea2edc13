#include "app/lifecycle/AppLifecycle.hpp"

#include <algorithm>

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

}  // namespace

AppLifecycle::AppLifecycle(Environment environment)
    : environment_(std::move(environment)), quitSequencer_(quitSteps(*this, environment_), environment_.watchdogQueue) {
    auto& defaults = environment_.defaults ? *environment_.defaults : UserDefaults::standard();
    if (!environment_.defaults) environment_.defaults = &defaults;
    settings_ = std::make_shared<SettingsWindowController>(defaults, environment_.settings);
    presence_ = std::make_shared<KelvoryAppPresence>(environment_.application, environment_.mainQueue);
    presenter_ = std::make_shared<PresenceAwareSettings>(settings_, presence_);
    for (auto& utility : environment_.utilities)
        if (utility && utility->id() == menuBarUtilityID) menuBarID_ = utility->id();
    registry_ = std::make_unique<UtilityRegistry>(environment_.utilities, defaults);
    settings_->setRegistry(*registry_);
    registry_->setPresenter(presenter_);
    launchAtLogin_ = std::make_unique<LaunchAtLogin>(environment_.eligibility, environment_.isDevelopmentBuild, defaults,
                                                     environment_.loginItems);
}

AppLifecycle::~AppLifecycle() {
    *alive_ = false;
    if (shared == this) shared = nullptr;
}

void AppLifecycle::start(bool replacedOlderCopy, bool launchedAtLogin) {
    // Sudden and automatic termination don't exist here: a process only ends through quit,
    // a signal (taken over below) or the watchdog.
    if (environment_.takeOverSignals) {
        std::weak_ptr<bool> alive = alive_;
        signals_ = std::make_unique<TerminationSignals>(environment_.mainQueue, [this, alive](int signal) {
            if (alive.lock()) onSignal(signal);
        });
    }
    presence_->startObserving();
    if (environment_.startUpdater) environment_.startUpdater();
    if (environment_.control) environment_.control->start();

    const auto& enabled = registry_->enabled();
    const auto menuBar = enabled.find(menuBarID_);
    const bool menuBarOn = menuBar != enabled.end() && menuBar->second;
    const bool asked = std::ranges::find(environment_.arguments, "--show-settings") != environment_.arguments.end();
    switch (settingsAtStart(launchedAtLogin, menuBarOn, replacedOlderCopy, asked)) {
        case SettingsAtStart::menuBarPage: showSettings(menuBarID_, true); break;
        case SettingsAtStart::lastPage: showSettings(std::nullopt, true); break;
        case SettingsAtStart::none: break;
    }

    registry_->startEnabled();
    launchAtLogin_->applyFirstLaunchDefault();
}

void AppLifecycle::showSettings(std::optional<std::string> page, bool userInitiated) {
    presence_->windowWillOpen(userInitiated);
    settings_->show(std::move(page), std::nullopt);
}

void AppLifecycle::quit() { quitSequencer_.quit(); }

void AppLifecycle::onSignal(int signal) { quitSequencer_.onSignal(signal); }

void AppLifecycle::applicationWillTerminate() {
    if (environment_.control) environment_.control->stop();
    registry_->stopAll();
    environment_.defaults->synchronize();
}

void AppLifecycle::reopen() { showSettings(std::nullopt, true); }

}  // namespace kelvory
