// The menu-bar application, in the bundle's Contents/Frameworks/libKelvoryApplication.so: the
// Kelvory executable loads it, once it has checked its signature, when a run is not a `--ctl` run.

#include "app/main/KelvoryMain.hpp"

#include <string_view>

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
        // The running house manager, for the commands; none while Menu Bar is off.
        auto running = std::make_shared<std::weak_ptr<HouseManager>>();
        utility->setHousesFactory([make = liveHousesFactory(environment), running](
                                      const MenuBarSystem& system, std::function<void(std::optional<std::string>)> show) {
            auto houses = make(system, std::move(show));
            *running = std::static_pointer_cast<HouseManager>(houses.owner);
            return houses;
        });
#elif defined(KELVORY_HAS_MENUBAR_CONTROL)
        auto running = std::make_shared<std::weak_ptr<HouseManager>>();
#endif
#ifdef KELVORY_HAS_MENUBAR_CONTROL
        utility->setCommands(std::make_shared<MenuBarControl>(MenuBarControl::Environment{
            .system = utility->system(),
            .defaults = environment.defaults,
            .statusItems = environment.statusItems,
            .houses = [running] { return running->lock(); }}));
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
#if defined(KELVORY_HAS_MENUBAR_DIAGNOSTICS)
    return kelvory::runKelvoryApplication(argc, argv, kelvory::makeUtilities, kelvory::makeMenuBarDiagnostics);
#elif defined(KELVORY_HAS_MENUBAR)
    return kelvory::runKelvoryApplication(argc, argv, kelvory::makeUtilities, kelvory::MenuItemsProbe::diagnosticsRun);
#else
    return kelvory::runKelvoryApplication(argc, argv, kelvory::makeUtilities);
#endif
}
