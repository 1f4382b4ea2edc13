// The composition root: connects to the simulated Mac, builds the shell's long-lived objects,
// makes the utilities from one environment and runs the main loop.

#include "app/main/ApplicationRoot.hpp"

#include <algorithm>
#include <cstdio>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "app/ApplicationTermination.hpp"
#include "app/KelvoryUpdater.hpp"
#include "app/QuitSequencer.hpp"
#include "app/ShellLog.hpp"
#include "app/StatusItems.hpp"
#include "app/lifecycle/AppDelegate.hpp"
#include "app/lifecycle/AppKitBridges.hpp"
#include "app/lifecycle/MainMenu.hpp"
#include "app/main/ControlBridges.hpp"
#include "app/main/FanUpdateHooks.hpp"
#include "platform/appkit/DistributedNotificationRelay.hpp"
#include "platform/appkit/Pasteboard.hpp"
#include "platform/appkit/StatusBar.hpp"
#include "platform/appkit/SystemClockNotifications.hpp"
#include "platform/appkit/WindowNotifications.hpp"
#include "platform/dispatch/MainLoop.hpp"
#include "platform/dispatch/SystemDispatch.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/DistributedNotificationCenter.hpp"
#include "platform/foundation/LoadedCodePages.hpp"
#include "platform/foundation/NotificationCenter.hpp"
#include "platform/foundation/Paths.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/oslog/LogStore.hpp"
#ifdef KELVORY_HAS_UPDATES
#include "platform/updates/SimmacUpdater.hpp"
#endif
#include "simmac/Connection.hpp"

namespace kelvory {
namespace {

// Used when the bundle gives no identifier of its own.
constexpr const char* bundleIdentifierFallback = "com.pomerind.kelvory";

// The relaunch goes through the simulated Mac's open command, which simmac names; a build's
// bin folder beside the bundle is the fallback.
void relaunchAfterReset(simmac::MachineAccess& machine, const std::string& bundlePath) {
    // Tried in order, so the path simmac names wins over the one beside the bundle.
    std::vector<std::filesystem::path> candidates;
    // A failed request or an answer without a path isn't an error here; it just leaves the
    // fallback as the only candidate.
    if (auto answer = machine.request({{"op", "system.openCommand"}}); answer && answer->contains("path"))
        candidates.emplace_back((*answer)["path"].get<std::string>());
    // For a bundle at /a/b/Kelvory.app this is /a/b/bin/open.
    candidates.push_back(std::filesystem::path(bundlePath).parent_path() / "bin" / "open");
    for (const auto& open : candidates) {
        std::error_code error;
        // With the error code passed in, a path that can't be examined counts as no file instead
        // of throwing.
        if (!std::filesystem::is_regular_file(open, error)) continue;
        scheduleRelaunch(bundlePath, open.string());
        return;
    }
    // Say so instead of starting a script that fails silently.
    platformLog().error("Couldn't schedule the relaunch: %{public}s", std::string("the simulated Mac has no open command"));
}

}  // namespace

// Returns 1 when the simulated Mac can't be reached or refuses the registration. Otherwise it
// stays in the main loop until terminate stops it, and returns 0. Many closures below refer to
// this function's locals, which works because the frame outlives the loop.
int runKelvoryApplication(int argc, char** argv, const UtilityFactory& makeUtilities,
                          const DiagnosticsFactory& makeDiagnostics) {
    // Writing to a socket whose other end has closed would otherwise kill the process; ignored,
    // the write fails with an error that can be handled.
    std::signal(SIGPIPE, SIG_IGN);
    // A preference that can't be read is left out, and said so where the user can look.
    UserDefaults::setProblemReporter([](const std::string& line) { platformLog().error("%{public}s", line); });
    const std::vector<std::string> arguments(argv, argv + argc);

    auto connection = simmac::Connection::open(simmac::defaultSocketPath());
    if (!connection) {
        std::fputs(fmt::format("Kelvory needs the simulated Mac, and it isn't running at {}. Start it with "
                               "“simmac serve” (or set SIMMAC_SOCKET to where it listens), then open Kelvory again.\n",
                               simmac::defaultSocketPath())
                       .c_str(),
                   stderr);
        return 1;
    }
    // Shared from here on, because the application, the utilities and many of the closures below
    // each keep the connection.
    std::shared_ptr<simmac::MachineAccess> machine = std::move(*connection);

    const Bundle bundle = Bundle::mainBundle();
    const std::string bundleIdentifier = bundle.bundleIdentifier().value_or(bundleIdentifierFallback);
    std::error_code error;
    // The link gives the running binary's real path however it was started, where argv[0] may be
    // relative or a symlink. If it can't be read the path is left empty and startup goes on.
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    auto application = Application::connect(machine, {.bundleIdentifier = bundleIdentifier,
                                                      .name = "Kelvory",
                                                      .bundlePath = bundle.bundlePath().string(),
                                                      .executablePath = executable.string(),
                                                      .activationPolicy = ActivationPolicy::accessory,
                                                      .arguments = arguments});
    if (!application) {
        std::fputs(fmt::format("Kelvory couldn't register with the simulated Mac: {}\n", application.error().message).c_str(),
                   stderr);
        return 1;
    }
    auto app = *application;
    // AppKit's window and screen-parameter notifications reach the default centre, where the
    // utilities observe them.
    WindowNotifications windowNotifications(*app, NotificationCenter::defaultCenter());
    // Foundation's clock and time-zone change notices go there too.
    SystemClockNotifications clockNotifications(*machine, NotificationCenter::defaultCenter());
    // The system's distributed notifications (screen locks, the screensaver, Accessibility trust)
    // arrive through the simulated Mac.
    auto systemNotifications = DistributedNotificationRelay::install(
        *machine, DistributedNotificationCenter::defaultCenter(),
        [](const std::string& name) { platformLog().debug("The system posted %{public}s", name); });

    // The loop started at the end of this function, and stopped by the termination object below.
    MainLoop& loop = MainLoop::shared();
    auto main = SystemDispatch::shared().mainQueue();
    // A serial queue apart from the main one, so that work put on it can run while the main queue
    // is blocked.
    auto watchdogQueue = SystemDispatch::shared().makeSerialQueue("com.apple.root.default-qos");
    auto presenceApplication = std::make_shared<AppKitPresenceApplication>(app);
    auto runningApplications = std::make_shared<AppKitRunningApplications>(app);
    // The one list of the application's own status items, for the utilities that show one.
    auto statusItems = std::make_shared<StatusItems>(std::make_shared<StatusBar>(app, &UserDefaults::standard(), main),
                                                     UserDefaults::standard());
    // The utility environment holds this store's address, so it has to live as long as the
    // utilities do.
    const LogStore logStore(LogStore::defaultFolder());
    // The Fans utility's static hooks: they reach its live model, when there is one, on their own.
    auto updateHooks = std::make_shared<FanUpdateHooks>(machine, SystemDispatch::shared());
    // What every utility is made with; the Settings presenter is added once the lifecycle has one.
    const UtilityEnvironment utilityEnvironment{.machine = machine,
                                                .application = app,
                                                .mainQueue = main,
                                                .dispatch = &SystemDispatch::shared(),
                                                .defaults = &UserDefaults::standard(),
                                                .statusItems = statusItems,
                                                .settings = {},
                                                .logStore = &logStore,
                                                .updateInstallHooks = updateHooks};

    // Declared empty ahead of the termination object, whose closure refers to it, and filled
    // further down once terminate exists to be handed to it.
    std::unique_ptr<AppDelegate> delegate;
    // The application's terminate: the will-terminate notice, the delegate's last word, then
    // the run loop ends.
    ApplicationTermination termination(main, {.center = &NotificationCenter::defaultCenter(),
                                              .delegateWillTerminate =
                                                  [&] {
                                                      // Terminate can be asked for before the delegate is
                                                      // made, and then there is no last word to give.
                                                      if (delegate) delegate->applicationWillTerminate();
                                                  },
                                              .stopRunLoop = [&] { loop.stop(); }});
    // Copies of this closure go to the delegate, the lifecycle and the utilities. Each refers to
    // the one termination object, so they all end the application along the same path.
    auto terminate = [&] { termination.terminate(); };

    // The shared updater is set up before the launch is queued, because the lifecycle's
    // startUpdater and checkForUpdates closures use it as it stands.
    KelvoryUpdater::configureShared({.arguments = arguments,
                                     .publicKey = bundle.stringForInfoDictionaryKey("SUPublicEDKey"),
                                     .isDebugBuild = false,
                                     // The update server is the simulated Mac; no network.
                                     .makeFramework = [machine, main, bundle, pid = app->pid()](
                                                          KelvoryUpdater& delegate) -> std::unique_ptr<UpdateFramework> {
#ifdef KELVORY_HAS_UPDATES
                                         return std::make_unique<SimmacUpdater>(
                                             SimmacUpdater::Environment{machine, main, &UserDefaults::standard(),
                                                                        UpdaterConfiguration::fromInfoDictionary(bundle), pid},
                                             delegate);
#else
                                         (void)delegate;
                                         // A build without updates has no framework to offer, so
                                         // the updater gets null.
                                         return nullptr;
#endif
                                     },
                                     .hooks = updateHooks,
                                     .windowWillOpen = [] { KelvoryAppPresence::windowWillOpen(); },
                                     .activate = [app] { app->activate(); },
                                     .mainQueue = main,
                                     .defaults = &UserDefaults::standard()});

    // The delegate is given factories instead of finished objects, so neither the single-instance
    // check nor the lifecycle exists until it asks for them. Those that capture by reference use
    // locals of this function and must not be called after it returns.
    delegate = std::make_unique<AppDelegate>(AppDelegate::Environment{
        .arguments = arguments,
        .temporaryDirectory = Paths::temporaryDirectory(),
        .makeInstance =
            [&](std::function<void()> onQuitRequest) {
                auto environment = SingleInstance::standardEnvironment(
                    main, DistributedNotificationCenter::defaultCenter(), runningApplications, bundleIdentifier);
                // Replaces the standard terminate, so a copy that ends through the single-instance
                // check also posts the will-terminate notice and gives the delegate its last word.
                environment.terminate = terminate;
                return SingleInstance::make(std::move(environment), std::move(onQuitRequest));
            },
        .makeLifecycle =
            [&] {
                // The utilities list is left empty on purpose: makeUtilities builds them once
                // there is a Settings presenter to give them.
                return std::make_unique<AppLifecycle>(AppLifecycle::Environment{
                    .mainQueue = main,
                    .watchdogQueue = watchdogQueue,
                    .defaults = &UserDefaults::standard(),
                    .utilities = {},
                    .makeUtilities =
                        [&](std::weak_ptr<SettingsPresenting> presenter) {
                            // Works on a copy, so the shared environment stays without a
                            // presenter.
                            auto environment = utilityEnvironment;
                            // Held weakly, so the utilities don't keep the Settings presenter
                            // alive.
                            environment.settings = std::move(presenter);
                            environment.terminate = terminate;
                            return makeUtilities(environment);
                        },
                    .application = presenceApplication,
                    .settings = {.makeWindow = [app, main](const SettingsWindowSpec& spec) { return AppKitSettingsWindow::make(app, spec, &UserDefaults::standard(), main); },
                                 .activate = [app] { app->activate(); },
                                 .post = [main](std::function<void()> work) { main->async(std::move(work)); }},
                    .loginItems = std::make_shared<SystemLoginItem>(AppService::mainApp(machine)),
                    .eligibility = LaunchAtLoginEligibility::current(),
                    .isDevelopmentBuild = false,
                    .control = std::make_shared<DeferredControlService>(app),
                    .arguments = arguments,
                    .terminate = terminate,
                    .exitProcess = nullptr,
                    .takeOverSignals = true,
                    .startUpdater = [] { KelvoryUpdater::shared().start(); },
                    .general = {.updater = nullptr,
                                .terminate = terminate,
                                .openLoginItemsSettings =
                                    [machine] {
                                        // A failure is only logged; the caller isn't told.
                                        if (auto opened = AppService::openSystemSettingsLoginItems(*machine); !opened)
                                            platformLog().error("Couldn't open Login Items settings: %{public}s",
                                                                opened.error().description());
                                    },
                                .executablePath = executable.string(),
                                .versionText = appVersionText(bundle),
                                .now = nullptr},
                    .relaunch = [machine, path = bundle.bundlePath().string()] { relaunchAfterReset(*machine, path); },
                    .observeActivation = [machine, main, pid = app->pid()](std::function<void()> handler) {
                        // The server reports activations of other applications too, so the handler
                        // filters by pid. The subscription sits behind a shared pointer so that
                        // the closure returned below can own it.
                        auto events = std::make_shared<simmac::Subscription>(machine->subscribe(
                            "app.activated", [main, pid, handler](const nlohmann::json& event) {
                                // An event without a pid reads as -1, which matches no process.
                                // The handler is queued and not called here, so it runs as
                                // main-queue work.
                                if (event.value("pid", -1) == pid) main->async(handler);
                            }));
                        // Ending the returned subscription puts an empty one in place of the
                        // server's, which stops the events.
                        return Subscription([events] { *events = simmac::Subscription(); });
                    },
                    .installMainMenu =
                        [machine, main](const KelvoryMainMenu& menu) {
                            // One pasteboard serves the menu for as long as it is installed.
                            auto pasteboard = std::make_shared<Pasteboard>(machine);
                            auto route = std::make_shared<simmac::Subscription>(installMainMenu(
                                *machine, menu, main,
                                [] {
                                    // The lifecycle is looked up when the item is chosen, so a
                                    // choice made while there is none does nothing.
                                    if (AppLifecycle::shared) AppLifecycle::shared->quit();
                                },
                                // The Edit menu acts on the focused field of Settings while it is key.
                                [pasteboard](std::string_view action) {
                                    // False says the action wasn't taken, so it goes on to the key
                                    // window.
                                    if (!AppLifecycle::shared) return false;
                                    SettingsWindowController& settings = AppLifecycle::shared->settings();
                                    // Set before every action because the Settings controller is
                                    // looked up afresh each time, and an edit action may need the
                                    // pasteboard.
                                    settings.setPasteboard(pasteboard);
                                    // The answer decides what happens next: true ends the action
                                    // here, false passes it on, which is how Close still reaches a
                                    // window.
                                    return settings.perform(action);
                                }));
                            return Subscription([route] { *route = simmac::Subscription(); });
                        },
                    .checkForUpdates = [] { KelvoryUpdater::shared().showUpdater("Check Now"); },
                    .releaseCodePages = [] { (void)releaseLoadedCodePages(); }});
            },
        .launchedAsLoginItem =
            [app] {
                // Builds the event that launchedAsLoginItem reads. It is an oapp event in every
                // case and carries lgit as its property only when the simulated Mac says the login
                // started this launch.
                std::optional<LaunchEvent> event = LaunchEvent{.eventID = fourCharCode("oapp")};
                if (app->launch().loginLaunch) event->propertyData = fourCharCode("lgit");
                return launchedAsLoginItem(event);
            },
        .terminate = terminate,
        .mainQueue = main,
        .makeDiagnostics = makeDiagnostics ? std::function([&](const DiagnosticsRequest& request) {
            // Diagnostics get the shared environment as it is, without the Settings presenter and
            // the terminate that makeUtilities adds to its copy.
            return makeDiagnostics(request, utilityEnvironment);
        })
                                           : nullptr});

    // `open` of the bundle while this copy runs, or a click on its Dock icon, reopens it.
    auto reopened = machine->subscribe("app.reopen", [main, app, &delegate](const nlohmann::json& event) {
        // Reopen events of other applications arrive here as well and are dropped.
        if (event.value("pid", -1) != app->pid()) return;
        // The delegate is touched only inside this block, on the main queue, where the launch and
        // the termination work with it too.
        main->async([app, &delegate] {
            if (!delegate) return;
            // Read when the block runs, so the answer fits the windows of that moment and not of
            // the event's arrival.
            const auto windows = app->windows();
            // Status item windows don't count. With nothing but a menu-bar item showing, the
            // result is false, so the delegate is told that no window is open.
            const bool visible = std::ranges::any_of(
                windows, [](const auto& window) { return window.isVisible && !window.isStatusItemWindow(); });
            delegate->applicationShouldHandleReopen(visible);
        });
    });

    // Another application's polite terminate (the quit Apple event) quits as the Quit item does.
    auto terminateRequested = machine->subscribe("app.terminateRequested", [main, pid = app->pid()](const nlohmann::json& event) {
        if (event.value("pid", -1) != pid) return;
        // Goes through the lifecycle's quit, as the menu's Quit item does, instead of calling
        // terminate directly. Without a lifecycle the request does nothing.
        main->async([] {
            if (AppLifecycle::shared) AppLifecycle::shared->quit();
        });
    });

    // Queued instead of called, so that launching happens inside the running loop, where a
    // terminate during launch has a loop to stop.
    main->async([&] { delegate->applicationDidFinishLaunching(); });
    // Blocks until the termination object stops the loop; what follows is the orderly end.
    loop.run();
    // The subscriptions end while the objects their handlers use still exist: the reopen handler,
    // for one, refers to the delegate local.
    terminateRequested = simmac::Subscription();
    reopened = simmac::Subscription();
    systemNotifications = simmac::Subscription();
    // Comes after the loop, so preferences changed while the application was terminating are
    // written as well.
    UserDefaults::standard().synchronize();
    return 0;
}

}  // namespace kelvory
