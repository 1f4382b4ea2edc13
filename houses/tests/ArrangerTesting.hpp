/*
 * Lets tests drive the arranger in virtual time with a real manager but made-up readings and
 * placements. The free functions build layouts and wrap them as tasks, the fake placer records
 * what it is asked and answers from the test's callbacks, and the fixture ties them together. A
 * test changes the fixture's public fields, shows the page, edits through the arranger and runs
 * the dispatch to let the tasks advance. The fake placer moves nothing, so a reading changes only
 * when the test changes the bar.
 */
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "houses/HouseArranger.hpp"
#include "houses/HouseManager.hpp"
#include "houses/tests/PackingBar.hpp"
#include "platform/dispatch/TestDispatch.hpp"

namespace kelvory::testing {

// A reading of a bar with `icons` house-able icons 30 pt apart from x = 100, the house buttons
// at 1000 and one divider per cut, standing just left of the icon at that gap.
inline MenuBarLiveLayout readingOf(int icons, const std::vector<int>& cuts) {
    // Up to 30 icons fit left of the buttons: the last one then starts at 970 and ends at 992.
    MenuBarLiveLayout layout;
    layout.screenMaxX = 1512;
    layout.expectedDividers = static_cast<int>(cuts.size());
    for (int i = 0; i < icons; ++i) {
        MenuBarIcon icon{.pid = 500 + i,
                         .bundleID = "com.example.app" + std::to_string(i),
                         .appName = "App " + std::to_string(i),
                         .label = "",
                         .identifier = "",
                         .frame = CGRect{{100.0 + 30 * i, 0}, {22, 24}}};
        layout.icons.push_back({icon, "app" + std::to_string(i), MenuBarIconPlacement::houseArea, false, std::nullopt});
    }
    layout.own.push_back({MenuBarOwnItem::Role::buttons(), {1000, 1040}, 200});
    for (std::size_t k = 0; k < cuts.size(); ++k) {
        // Cut 3 gives 100 + 90 - 6 = 184, so the divider spans 184 to 188 in the 8 pt gap between
        // icon 2, which ends at 182, and icon 3 at 190. A cut equal to the icon count lands right
        // of the last icon. Equal cuts share one x, and then only the role number and the last
        // value tell the dividers apart.
        const double x = 100.0 + 30 * cuts[k] - 6;
        layout.own.push_back({MenuBarOwnItem::Role::divider(static_cast<int>(k) + 1), {x, x + 4}, 300.0 + 30 * k});
    }
    return layout;
}

// The icons made here share pid 900, away from the pids from 500 up in a reading, so the key has
// to tell them apart.
inline MenuBarLiveIcon otherIcon(const std::string& key, double x, MenuBarIconPlacement placement) {
    MenuBarIcon icon{.pid = 900, .bundleID = "com.example." + key, .appName = key, .label = "", .identifier = "",
                     .frame = CGRect{{x, 0}, {22, 24}}};
    return {icon, key, placement, false, std::nullopt};
}

// A placer that answers from the test: each call takes a second of continuous time.
class FakePlacer : public HouseDividerPlacing {
public:
    std::vector<Target> placed;
    std::vector<std::map<HouseElement, double>> putBacks;
    // Both callbacks must be set before a call ends, because calling an empty function throws. The
    // fixture sets them.
    std::function<Outcome(const Target&)> onPlace;
    std::function<Outcome()> onPutBack;

    Task<Outcome> place(Target target) override {
        // Recorded before the wait, so a test can see the request while it is under way. The
        // answer is worked out after the wait and can still be changed in that second.
        placed.push_back(target);
        co_await sleep(1.0, TimeBase::continuous);
        co_return onPlace(target);
    }
    Task<Outcome> putBack(std::map<HouseElement, double> values, Target) override {
        putBacks.push_back(std::move(values));
        co_await sleep(1.0, TimeBase::continuous);
        co_return onPutBack();
    }
};

// A reading that takes `seconds` of continuous time and returns the bar as it was asked for.
inline Task<MenuBarLiveLayout> readingNow(MenuBarLiveLayout layout, double seconds = 0) {
    // The layout is a by-value parameter and so lives in the coroutine: changing the fixture's bar
    // during the wait doesn't alter this reading.
    if (seconds > 0) co_await sleep(seconds, TimeBase::continuous);
    co_return layout;
}
inline Task<MenuBarLiveLayout::Settled> settledNow(MenuBarLiveLayout layout, bool settled) {
    co_return MenuBarLiveLayout::Settled{std::move(layout), settled};
}

// A started manager of `houseCount` houses on a packing bar, and an arranger over it whose
// readings return `bar`.
class ArrangerFixture {
public:
    // Declared first so that it is destroyed last: the manager's environment keeps a raw pointer
    // to it.
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::shared_ptr<PackingBar> packing = std::make_shared<PackingBar>(*defaults);
    std::shared_ptr<StatusItems> statusItems = std::make_shared<StatusItems>(packing, *defaults);
    TestDispatch dispatch;
    // The closures below read these fields through the fixture at each call, so a change made in
    // the middle of a test takes effect at the next call.
    bool trusted = true;
    bool settles = true;
    // Counts plain readings and settle waits together.
    int reads = 0;
    int beeps = 0;
    // Delays plain readings only; a settle wait answers without sleeping.
    double readSeconds = 0;
    MenuBarLiveLayout bar;
    std::shared_ptr<FakePlacer> placer = std::make_shared<FakePlacer>();
    std::shared_ptr<HouseManager> manager;
    std::shared_ptr<HouseArranger> arranger;

    explicit ArrangerFixture(int houseCount) {
        std::vector<House> houses;
        for (int n = 1; n <= houseCount; ++n) houses.push_back({UUID::random(), "House " + std::to_string(n), "star"});
        // The houses and their positions have to be saved before the manager is made, since it
        // gets them through the same defaults.
        HouseStore(*defaults, "houses.v1").save(houses);
        defaults->set(true, HouseManager::placementDoneKey);
        defaults->set(200.0, StatusItems::preferredKey(HouseManager::buttonsName));
        double value = 230;
        // The value is raised before it is used: house 1 gets 260 and house 2 gets 290, both above
        // the buttons' 200.
        for (const auto& house : houses) defaults->set(value += 30, StatusItems::preferredKey(HouseManager::dividerName(house)));
        HouseManager::Environment environment{
            .statusItems = statusItems,
            .defaults = defaults.get(),
            .mainQueue = dispatch.mainQueue(),
            .screen = [this] { return MenuBarScreen{packing->screenMaxX, 0}; },
            .accessibilityTrusted = [this] { return trusted; },
            .beep = [this] { ++beeps; },
            .stayOpen = true,
            .firstRunPlan = {},
            .verifyFirstRun = {},
        };
        manager = HouseManager::make(HouseStore(*defaults, "houses.v1"), std::move(environment));
        manager->start();
        // Finishes the work queued by the start, so the arranger is made over a manager that has
        // come to rest.
        dispatch.runUntilIdle();
        // Succeeds by default, with the bar as it stands when the placer answers. To show a move
        // as done, a test has to update the bar before then.
        placer->onPlace = [this](const HouseDividerPlacing::Target&) {
            return HouseDividerPlacing::Outcome{true, 1, bar, std::nullopt};
        };
        placer->onPutBack = [this] { return HouseDividerPlacing::Outcome{true, 1, bar, std::nullopt}; };

        HouseArranger::Environment arrangerEnvironment;
        arrangerEnvironment.mainQueue = dispatch.mainQueue();
        arrangerEnvironment.accessibilityTrusted = [this] { return trusted; };
        arrangerEnvironment.read = [this](std::shared_ptr<HouseDividerHost>) {
            ++reads;
            return readingNow(bar, readSeconds);
        };
        arrangerEnvironment.waitUntilSettled = [this](std::shared_ptr<HouseDividerHost>, double, double, double) {
            ++reads;
            return settledNow(bar, settles);
        };
        // The same placer is returned each time, so its records add up over all placements of a
        // test.
        arrangerEnvironment.makePlacer = [this](std::shared_ptr<HouseDividerHost>, int, double) { return placer; };
        arranger = HouseArranger::make(manager, std::move(arrangerEnvironment));
    }

    ~ArrangerFixture() {
        // Stopped and drained while the members still exist, because tasks left waiting could call
        // closures that use this fixture.
        if (arranger) arranger->stop();
        dispatch.runUntilIdle();
    }

    // Virtual time, useful as a difference: one fake placement adds at least a second.
    double seconds() const { return toSeconds(dispatch.clock().continuous()); }

    // The page appears; the first reading is taken.
    void show() {
        arranger->viewShown = true;
        arranger->begin();
        dispatch.runUntilIdle();
    }
};

}  // namespace kelvory::testing
