/*
 * Connects the houses to the running application by filling their environments with closures over
 * the machine, the status bar, the updater and the log. One function returns a factory that builds
 * a manager, hooks it to the settings page and the updater, starts it and hands it back with its
 * stop action. The other returns a maker of divider placers that wait on the live layout. Both
 * results own copies of what they capture, so they can be called long after the function that made
 * them has returned.
 */
#include "houses/HousesLive.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/KelvoryUpdater.hpp"
#include "app/StatusItems.hpp"
#include "houses/HouseDividerPlacer.hpp"
#include "houses/HouseFirstRun.hpp"
#include "platform/appkit/Application.hpp"
#include "platform/appkit/StatusBar.hpp"
#include "platform/ax/ProcessTrust.hpp"
#include "platform/cg/WindowList.hpp"
#include "platform/dispatch/DispatchEnvironment.hpp"
#include "platform/foundation/UserDefaults.hpp"

namespace kelvory {

namespace {

// The manager gets this function and not a list, so the updater is asked again on each call and a
// menu built later has the items of that moment.
std::vector<StatusMenuItem> updateMenuItems() {
    std::vector<StatusMenuItem> items;
    for (auto& item : KelvoryUpdater::shared().menuItems()) {
        if (item.isSeparator) {
            items.push_back(StatusMenuItem::separatorItem());
            continue;
        }
        items.push_back({.title = item.title, .subtitle = item.subtitle, .symbol = item.symbol, .action = item.action});
    }
    return items;
}

}  // namespace

MenuBarUtility::HousesFactory liveHousesFactory(const UtilityEnvironment& environment) {
    // The environment is captured by value because the reference may be gone when the factory
    // runs. Its defaults must not be null, since the store below dereferences them.
    return [environment](const MenuBarSystem& system, std::function<void(std::optional<std::string>)> showSettings) {
        auto machine = environment.machine;
        auto mainQueue = environment.mainQueue;
        // Pop-up menus go through a bar of their own: it makes no items.
        auto popUps = environment.application
                          ? std::make_shared<StatusBar>(environment.application, nullptr, mainQueue)
                          : nullptr;
        const auto arguments = environment.application ? environment.application->launch().arguments
                                                       : std::vector<std::string>{};
        // The machine and the application may be null, and the closures then fall back:
        // Accessibility counts as not trusted, the beep and the pop-up menu do nothing, and the
        // snapshot is empty.
        HouseManager::Environment houses{
            .statusItems = environment.statusItems,
            .defaults = environment.defaults,
            .mainQueue = mainQueue,
            .screen = [system] { return MenuBarScreen::current(system); },
            .accessibilityTrusted = [machine] { return machine && ProcessTrust::isProcessTrusted(*machine); },
            .beep = [machine] {
                if (machine) (void)machine->request({{"op", "sound.beep"}});
            },
            .stayOpen = std::ranges::find(arguments, "--stay-open") != arguments.end(),
            .firstRunPlan = {},
            .verifyFirstRun = {},
            .menuBarSnapshot =
                [machine] {
                    if (!machine) return HouseGlyphFollower::Snapshot{};
                    return HouseGlyphFollower::snapshotOf(CGWindowListCopyWindowInfo(*machine, kCGWindowListOptionOnScreenOnly));
                },
            .snapshotQueue = system.readerQueue,
            .updatePending = [] { return KelvoryUpdater::shared().state().showsDot(); },
            .updateMenuItems = updateMenuItems,
            .popUpMenu =
                [popUps](std::vector<StatusMenuItem> menu, double x, double y) {
                    if (popUps) popUps->popUpMenu(std::move(menu), x, y);
                },
            .terminate = environment.terminate,
        };
        auto manager = HouseFirstRun::makeManager(HouseStore(*environment.defaults, "houses.v1"), std::move(houses),
                                                  HouseFirstRun::live(system, environment.statusItems));
        manager->onShowSettings = std::move(showSettings);
        // The updater is shared by the whole process, so its handler holds the manager weakly. A
        // strong pointer in the handler could keep the manager alive for as long as the updater
        // keeps the handler.
        KelvoryUpdater::shared().addChangeHandler(manager, [weak = std::weak_ptr<HouseManager>(manager)] {
            if (auto self = weak.lock()) self->refreshUpdateDot();
        });
        // Started last, so that the settings callback and the update handler are in place before
        // the manager does any work.
        manager->start();
        // The stop action shares ownership of the manager, so it can still be called when its
        // holder has dropped the other pointer.
        return MenuBarUtility::Houses{manager, [manager] { manager->stop(); }};
    };
}

decltype(HouseArranger::Environment::makePlacer) livePlacerMaker(MenuBarSystem system,
                                                                 std::shared_ptr<StatusItems> statusItems) {
    return [system = std::move(system), statusItems = std::move(statusItems)](
               std::shared_ptr<HouseDividerHost> host, int maxRounds,
               double settleTimeout) -> std::shared_ptr<HouseDividerPlacing> {
        // Takes its own copy of the host, and has to be made before the host is moved into the
        // placer below.
        auto settle = [system, host](double timeout, double firstDelay, double stable) {
            return MenuBarLiveLayout::waitUntilSettled(system, host, timeout, firstDelay, stable);
        };
        auto label = [statusItems](const std::string& name) { return statusItems ? statusItems->label(name) : name; };
        // The line is marked public because the system log would otherwise hide a string that is
        // only known at run time.
        auto step = [](const std::string& line) { housesLogger().info("placing: %{public}s", line); };
        return std::make_shared<HouseDividerPlacer>(std::move(host), maxRounds, settleTimeout, std::move(step),
                                                    std::move(settle), std::move(label));
    };
}

}  // namespace kelvory
