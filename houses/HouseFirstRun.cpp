/*
 * Chooses where the house buttons first appear in the menu bar and corrects the spot if they land
 * on the wrong side of their neighbours. makeManager gives the manager two hooks that share one
 * plan: the first makes the plan and returns its values, and the second starts verify with it.
 * verify reads the bar, and on a miss it narrows the plan, recreates the items and schedules
 * itself again, up to a fixed number of attempts. The first hook has to run before the second,
 * which otherwise finds no plan and finishes at once.
 */
#include "houses/HouseFirstRun.hpp"

#include "menubar-model/MenuBarSavedValues.hpp"
#include "menubar-model/live/MenuBarSavedPositions.hpp"

namespace kelvory {

// The manager is held weakly, so a reading in progress through this host doesn't extend its life.
HouseButtonsOnlyHost::HouseButtonsOnlyHost(std::weak_ptr<HouseManager> manager, std::shared_ptr<StatusItems> statusItems)
    : manager_(std::move(manager)), statusItems_(std::move(statusItems)) {}

// Once the manager is gone, the bar is read as having no own items.
std::vector<MenuBarOwnItem> HouseButtonsOnlyHost::readOwnItems() {
    if (auto manager = manager_.lock()) return manager->readOwnItems();
    return {};
}

// The closures copy system, so they stay valid after this call returns. Screen edges are asked for
// at each use, which picks up a display change between plans.
HouseFirstRun::Environment HouseFirstRun::live(MenuBarSystem system, std::shared_ptr<StatusItems> statusItems) {
    Environment environment;
    environment.readIcons = [system] { return MenuBarIcon::readAll(system, 0.15); };
    environment.savedValues = [system](const std::vector<MenuBarIcon>& icons) {
        const auto found = MenuBarSavedPositions::match(system, icons);
        return MenuBarSavedValues::trusted(found.readings, {});
    };
    environment.screenMaxX = [system] { return MenuBarScreen::current(system).maxX; };
    environment.visibleMinX = [system] { return MenuBarScreen::current(system).visibleMinX; };
    environment.ownBundleID = system.ownBundleID;
    environment.settle = [system](std::shared_ptr<HouseDividerHost> host, double timeout, double delay, double stable) {
        return MenuBarLiveLayout::waitUntilSettled(system, std::move(host), timeout, delay, stable);
    };
    environment.statusItems = std::move(statusItems);
    environment.mainQueue = system.mainQueue;
    return environment;
}

// Only readIcons is required, and without it there is no plan. A missing savedValues gives an
// empty list, and a missing edge function gives 0.
std::optional<HouseStartingPlan> HouseFirstRun::plan(const Environment& environment, const std::vector<ItemSpan>& ownSpans,
                                                     int houseCount) {
    if (!environment.readIcons) return std::nullopt;
    const auto icons = environment.readIcons();
    const auto values = environment.savedValues ? environment.savedValues(icons) : std::vector<std::optional<double>>{};
    const double screenMaxX = environment.screenMaxX ? environment.screenMaxX() : 0;
    const double visibleMinX = environment.visibleMinX ? environment.visibleMinX() : 0;
    // The buttons show one glyph per house, 26 points apart, with the status item's padding.
    const double buttonsWidth = HouseManager::glyphSpacing * std::max(1, houseCount) + 10;
    return HouseStartingPlan::make(icons, values, ownSpans, screenMaxX, environment.ownBundleID, visibleMinX, buttonsWidth);
}

std::shared_ptr<HouseManager> HouseFirstRun::makeManager(HouseStore store, HouseManager::Environment environment,
                                                         Environment firstRun) {
    // The plan of the last first-run placement, which the check that follows it starts from.
    struct Shared {
        // Weak because the manager is given the hooks that hold this struct; a strong pointer
        // would close a cycle and keep the manager alive forever.
        std::weak_ptr<HouseManager> manager;
        std::optional<HouseStartingPlan> plan;
    };
    auto shared = std::make_shared<Shared>();
    environment.firstRunPlan = [shared, firstRun](const std::vector<ItemSpan>& own) -> std::optional<std::map<std::string, double>> {
        auto manager = shared->manager.lock();
        // The manager is unset until make has returned. A call before that plans for one house and
        // stores the plan, but returns no values.
        shared->plan = plan(firstRun, own, manager ? static_cast<int>(manager->houses().size()) : 1);
        if (!manager || !shared->plan) return std::nullopt;
        housesLogger().notice("starting spot between %{public}s", shared->plan->describe());
        return shared->plan->values(manager->houses());
    };
    environment.verifyFirstRun = [shared, firstRun](std::shared_ptr<HouseManager> manager, std::function<void()> done) {
        if (!shared->plan || !firstRun.mainQueue) {
            done();
            return;
        }
        // The coroutine takes the manager weakly and a copy of the plan, so a later first-run plan
        // doesn't affect a check already under way.
        spawn(firstRun.mainQueue, verify(manager, *shared->plan, 1, std::move(done), firstRun));
    };
    auto manager = HouseManager::make(std::move(store), std::move(environment));
    // Filled in only now, because the hooks had to exist before the manager they refer to.
    shared->manager = manager;
    return manager;
}

Task<void> HouseFirstRun::verify(std::weak_ptr<HouseManager> weak, HouseStartingPlan plan, int attempt,
                                 std::function<void()> done, Environment environment) {
    // This strong reference keeps the manager alive for the rest of the attempt, including the
    // wait below.
    auto manager = weak.lock();
    if (!manager) co_return;
    auto host = std::make_shared<HouseButtonsOnlyHost>(weak, environment.statusItems);
    const auto reading = co_await environment.settle(host, 6, 1, 1);
    const auto* buttons = reading.layout.buttonsItem();
    // Noted before the hold is tested, so the count is taken from a settled reading even while
    // houses are being arranged.
    if (reading.settled && buttons) manager->noteIconsLeftOfButtons(static_cast<int>(reading.layout.houseIcons().size()));
    // The hold is read after the wait, since arranging may have begun meanwhile. The check is then
    // given up, not postponed.
    if (manager->arrangeHold() || !reading.settled || !buttons) {
        const std::string reason = reading.settled ? "arranging" : reading.layout.readiness().value_or("not settled");
        housesLogger().notice("starting spot not checked (attempt %ld): %{public}s", static_cast<long>(attempt), reason);
        done();
        co_return;
    }
    const int count = static_cast<int>(manager->houses().size());
    // One value more than there are houses is asked for; the last is the position judged here, and
    // it is what update gets on a miss.
    const double x = plan.spots.values(count + 1).back();
    std::vector<MenuBarIcon> icons;
    for (const auto& icon : reading.layout.icons) icons.push_back(icon.icon);
    const auto landing = plan.landing({buttons->span}, icons);
    if (!landing) {
        housesLogger().notice("starting spot confirmed at %f after %ld attempt(s), between %{public}s", x,
                              static_cast<long>(attempt), plan.describe());
        done();
        co_return;
    }
    const std::string side = *landing == HouseStartingSpots::Landing::tooFarLeft ? "left" : "right";
    // Attempts count from 1, so the last one allowed only reports its miss and doesn't move the
    // items again.
    if (attempt >= HouseStartingSpots::maxAttempts) {
        housesLogger().error("starting spot still %{public}s of its neighbours after %ld attempts", side,
                             static_cast<long>(attempt));
        done();
        co_return;
    }
    // Working on a copy leaves plan as it was, so the log below describes the neighbours that were
    // missed.
    auto next = plan;
    next.spots.update(*landing, x);
    housesLogger().notice("starting spot at %f landed %{public}s of %{public}s; trying again", x, side, plan.describe());
    // The items must be recreated before the next check is scheduled, or it could measure the old
    // spot.
    manager->recreateItemsAt(next.values(manager->houses()));
    // done moves on to the next attempt, so it isn't called while a retry is pending.
    spawn(environment.mainQueue, verify(weak, std::move(next), attempt + 1, std::move(done), environment));
}

}  // namespace kelvory
