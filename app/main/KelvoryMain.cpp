// The menu-bar application, in the bundle's Contents/Frameworks/libKelvoryApplication.so: the
// Kelvory executable loads it, once it has checked its signature, when a run is not a `--ctl` run.

#include "app/main/KelvoryMain.hpp"

#include <string_view>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "app/PlaceholderUtility.hpp"
#include "app/main/ApplicationRoot.hpp"
#ifdef KELVORY_HAS_MENUBAR
#include "menubar-model/live/MenuBarUtility.hpp"
#include "menubar-model/live/MenuItemsProbe.hpp"
#endif
#ifdef KELVORY_HAS_MENUBAR_DIAGNOSTICS
#include "menubar-page/diagnostics/MenuBarDiagnostics.hpp"
#endif
#ifdef KELVORY_HAS_MENUBAR_CONTROL
#include "menubar-page/control/MenuBarControl.hpp"
#endif
#ifdef KELVORY_HAS_HOUSES
#include "houses/HousesLive.hpp"
#endif
#if defined(KELVORY_HAS_HOUSES) && defined(KELVORY_HAS_MENUBAR_PAGE)
#include "app/lifecycle/AppKitBridges.hpp"
#include "app/lifecycle/AppLifecycle.hpp"
#include "app/StatusItems.hpp"
#include "houses/HouseArranger.hpp"
#include "houses/HouseManager.hpp"
#include "menubar-page/page/MenuBarSettingsPage.hpp"
#include "menubar-page/page/WindowVisibilityReader.hpp"
#include "platform/appkit/Workspace.hpp"
#include "platform/ax/ProcessTrust.hpp"
#include "platform/foundation/NotificationCenter.hpp"
#endif
#include "fans/FansPlatform.hpp"
#ifdef KELVORY_HAS_AUTORAISE
#include "autoraise/AutoRaiseFactory.hpp"
#endif
#ifdef KELVORY_HAS_SERVERS
#include <unistd.h>

#include "platform/appkit/Application.hpp"
#include "platform/dispatch/DispatchEnvironment.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/Paths.hpp"
#include "servers/ServersAppKit.hpp"
#include "servers/ServersUtility.hpp"
#endif
#ifdef KELVORY_HAS_TABLET
#include "tablet/utility/TabletSystem.hpp"
#include "tablet/utility/TrackpadTabletUtility.hpp"
#endif
#ifdef KELVORY_HAS_CLEANING
#include "cleaning/CleaningUtility.hpp"
#endif
#ifdef KELVORY_HAS_KEEPAWAKE
#include "keepawake/KeepAwakeUtility.hpp"
#endif
#ifdef KELVORY_HAS_DISPLAYS
#include "displays/utility/DisplaysUtility.hpp"
#endif

namespace kelvory {
namespace {

#if defined(KELVORY_HAS_HOUSES) && defined(KELVORY_HAS_MENUBAR_PAGE)
// The Menu Bar page's model over the running houses: it reads the live bar and places edits
// through the divider placer.
std::shared_ptr<HouseArranger> makeLiveArranger(const std::shared_ptr<HouseManager>& manager, const MenuBarSystem& system,
                                                const UtilityEnvironment& environment) {
    auto machine = environment.machine;
    return HouseArranger::make(
        manager, HouseArranger::liveEnvironment(
                     system, [machine] { return machine && ProcessTrust::isProcessTrusted(*machine); },
                     livePlacerMaker(system, environment.statusItems), machine ? Workspace::make(machine) : nullptr));
}

// The number of the Settings window in the window server, once it has been opened.
std::optional<std::string> settingsWindowNumber() {
    if (!AppLifecycle::shared) return std::nullopt;
    auto* window = dynamic_cast<AppKitSettingsWindow*>(AppLifecycle::shared->settings().window());
    if (!window) return std::nullopt;
    return std::to_string(window->number());
}

// The Menu Bar page over the arranger, told when the Settings window showing it hides or shows.
MenuBarUtility::SettingsPage liveSettingsPage(const std::shared_ptr<HouseArranger>& arranger,
                                              const UtilityEnvironment& environment) {
    auto page = std::make_shared<MenuBarSettingsPage>(arranger, std::nullopt,
                                                      MenuBarSettingsPage::liveEnvironment(environment));
    auto reader = std::make_shared<WindowVisibilityReader>(
        NotificationCenter::defaultCenter(), environment.mainQueue,
        [weak = std::weak_ptr<MenuBarSettingsPage>(page)](bool visible) {
            if (auto page = weak.lock()) page->windowVisibilityChanged(visible);
        });
    auto window = std::make_shared<std::optional<std::string>>();
    return {
        .body =
            [page, reader, window, queue = environment.mainQueue] {
                // Building the page means a window shows it; the reader follows that window. Its
                // report changes the arranger, so it waits until this build is done.
                if (auto number = settingsWindowNumber(); number && number != *window) {
                    *window = number;
                    queue->async([reader, number] { reader->movedToWindow(number, false); });
                }
                return page->body();
            },
        .observeChanges = [page](std::function<void()> handler) { return page->observeChanges(std::move(handler)); },
    };
}
#endif

// The utilities in registry order: the built ones, placeholders for the rest.
std::vector<std::shared_ptr<KelvoryUtility>> makeUtilities(const UtilityEnvironment& environment) {
    auto utilities = makePlaceholderUtilities(environment);
    // The built utility takes its placeholder's place, so the registry order stays as it is.
    const auto replace = [&](std::string_view id, const auto& make) {
        for (auto& utility : utilities)
            if (utility->id() == id) utility = make();
    };
#ifdef KELVORY_HAS_MENUBAR
    replace("menubar", [&] {
        auto utility = MenuBarUtility::make(environment);
#ifdef KELVORY_HAS_HOUSES
        // The running house manager and its arranger, for the commands; none while Menu Bar is off.
        auto running = std::make_shared<std::weak_ptr<HouseManager>>();
        auto arranging = std::make_shared<std::weak_ptr<HouseArranger>>();
        utility->setHousesFactory([make = liveHousesFactory(environment), running, arranging, environment,
                                   weakUtility = std::weak_ptr<MenuBarUtility>(utility)](
                                      const MenuBarSystem& system, std::function<void(std::optional<std::string>)> show) {
            auto houses = make(system, std::move(show));
            auto manager = std::static_pointer_cast<HouseManager>(houses.owner);
            *running = manager;
#ifdef KELVORY_HAS_MENUBAR_PAGE
            auto arranger = makeLiveArranger(manager, system, environment);
            *arranging = arranger;
            if (auto utility = weakUtility.lock()) utility->setSettingsPage(liveSettingsPage(arranger, environment));
            houses.owner = std::make_shared<std::pair<std::shared_ptr<HouseManager>, std::shared_ptr<HouseArranger>>>(
                manager, arranger);
            houses.stop = [arranger, stop = std::move(houses.stop)] {
                // The arranger first: its loop ends while the manager it drives still runs.
                arranger->stop();
                if (stop) stop();
            };
#endif
            return houses;
        });
#ifdef KELVORY_HAS_MENUBAR_PAGE
        // While Menu Bar is off, its page edits the stored houses.
        utility->setOffPageMaker([environment] { return liveSettingsPage(nullptr, environment); });
#endif
#elif defined(KELVORY_HAS_MENUBAR_CONTROL)
        auto running = std::make_shared<std::weak_ptr<HouseManager>>();
        auto arranging = std::make_shared<std::weak_ptr<HouseArranger>>();
#endif
#ifdef KELVORY_HAS_MENUBAR_CONTROL
        utility->setCommands(std::make_shared<MenuBarControl>(MenuBarControl::Environment{
            .system = utility->system(),
            .defaults = environment.defaults,
            .statusItems = environment.statusItems,
            .houses = [running] { return running->lock(); },
            .arranger = [arranging] { return arranging->lock(); }}));
#endif
        return utility;
    });
#endif
    replace("fans", [&] { return makeFansUtility(environment); });
#ifdef KELVORY_HAS_KEEPAWAKE
    replace("keepawake", [&] { return KeepAwakeUtility::make(environment); });
#endif
#ifdef KELVORY_HAS_AUTORAISE
    replace("autoraise", [&] { return makeAutoRaiseUtility(environment); });
#endif
#ifdef KELVORY_HAS_SERVERS
    replace("servers", [&] {
        ServersMonitor::Environment monitor{
            .mainQueue = environment.mainQueue,
            .scanQueue = environment.dispatch->makeSerialQueue("com.pomerind.kelvory.servers.scan"),
            .makeToolQueue = [dispatch = environment.dispatch] {
                return dispatch->makeSerialQueue("com.pomerind.kelvory.servers.stop");
            },
            .discovery = ServersDiscovery(),
            .context = {.ownPID = static_cast<std::int32_t>(::getpid()),
                        .ownBundlePath = Bundle::mainBundle().bundlePath().string(),
                        .home = Paths::home(),
                        .ephemeralPorts = {}},
            .uid = static_cast<std::uint32_t>(::getuid()),
            .ownPGID = static_cast<std::int32_t>(::getpgrp()),
            .log = nullptr};
        const auto& app = environment.application;
        return ServersUtility::make({.monitor = std::move(monitor),
                                        .defaults = environment.defaults,
                                        .statusBar = ServersAppKit::statusBar(app, environment.statusItems, environment.mainQueue),
                                        .presentAlert = ServersAppKit::alerts(app, environment.mainQueue),
                                        .activate = [app] { app->activate(); },
                                        .openSettings = [settings = environment.settings] {
                                            if (auto presenter = settings.lock()) presenter->show("servers", std::nullopt);
                                        }});
    });
#endif
#ifdef KELVORY_HAS_DISPLAYS
    replace("displays", [&] { return DisplaysUtility::make(environment); });
#endif
#ifdef KELVORY_HAS_TABLET
    replace("tablet", [&] { return TrackpadTabletUtility::make(tabletEnvironment(environment)); });
#endif
#ifdef KELVORY_HAS_CLEANING
    replace("cleaning", [&] { return CleaningUtility::make(environment); });
#endif
    return utilities;
}

}  // namespace
}  // namespace kelvory

int kelvoryApplicationMain(int argc, char** argv) {
#ifdef __GLIBC__
    // Window buffers get mappings of their own that go back to the system when freed. Left to
    // itself, the allocator raises this threshold after the first such buffer is freed, and the
    // next ones land in the heap, where they stay resident after the window closes.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
#if defined(KELVORY_HAS_MENUBAR_DIAGNOSTICS)
    return kelvory::runKelvoryApplication(argc, argv, kelvory::makeUtilities, kelvory::makeMenuBarDiagnostics);
#elif defined(KELVORY_HAS_MENUBAR)
    return kelvory::runKelvoryApplication(argc, argv, kelvory::makeUtilities, kelvory::MenuItemsProbe::diagnosticsRun);
#else
    return kelvory::runKelvoryApplication(argc, argv, kelvory::makeUtilities);
#endif
}
