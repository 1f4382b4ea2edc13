/*
 * Runs the whole house manager against a simulated menu bar and in-memory defaults. A start makes
 * the buttons and one divider per house from saved values, or asks for a first-run plan when none
 * were placed; level changes then stretch or hide the dividers. Later checks run on the test's
 * queue, so nothing delayed happens until a test moves the clock forward. Each item has two saved
 * values, macOS's own key and a remembered copy, and the tests follow how the two are kept in
 * step. The house list is stored separately, and each new manager reads it again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <memory>

#include "app/StatusItems.hpp"
#include "houses/HouseLevels.hpp"
#include "houses/HouseManager.hpp"
#include "houses/tests/PackingBar.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/oslog/LogCapture.hpp"

namespace kelvory {
namespace {

using testing::PackingBar;

class HouseManagerTest : public ::testing::Test {
protected:
    // Declared before the bar and the status items, which are both built on this same store.
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::shared_ptr<PackingBar> bar = std::make_shared<PackingBar>(*defaults);
    std::shared_ptr<StatusItems> statusItems = std::make_shared<StatusItems>(bar, *defaults);
    TestDispatch dispatch;
    // Read through a callback, as are the screen's edge and the plan, so a test can change them
    // while the manager runs.
    bool trusted = true;
    double screenVisibleMinX = 0;
    int beeps = 0;
    std::vector<std::optional<std::string>> shown;
    // Empty means that there is no plan; an empty map is a plan that writes nothing.
    std::optional<std::map<std::string, double>> plan;
    std::vector<std::vector<ItemSpan>> planAskedWith;

    void storeHouses(int count) {
        std::vector<House> houses;
        for (int n = 1; n <= count; ++n) houses.push_back({UUID::random(), "House " + std::to_string(n), "star"});
        HouseStore(*defaults, "houses.v1").save(houses);
    }

    // Each call reads the stored list afresh, so a second manager behaves like a restart of the
    // application. With stayOpen the houses are not closed once the bar has settled.
    std::shared_ptr<HouseManager> makeManager(bool stayOpen = false) {
        HouseManager::Environment environment{
            .statusItems = statusItems,
            .defaults = defaults.get(),
            .mainQueue = dispatch.mainQueue(),
            .screen = [this] { return MenuBarScreen{bar->screenMaxX, screenVisibleMinX}; },
            .accessibilityTrusted = [this] { return trusted; },
            .beep = [this] { ++beeps; },
            .stayOpen = stayOpen,
            .firstRunPlan =
                [this](const std::vector<ItemSpan>& own) {
                    planAskedWith.push_back(own);
                    return plan;
                },
            .verifyFirstRun = {},
        };
        auto manager = HouseManager::make(HouseStore(*defaults, "houses.v1"), std::move(environment));
        manager->onShowSettings = [this](std::optional<std::string> text) { shown.push_back(std::move(text)); };
        return manager;
    }

    // As an earlier run left things: placed, the buttons right of every divider.
    void placedBefore(int houses) {
        storeHouses(houses);
        defaults->set(true, HouseManager::placementDoneKey);
        defaults->set(200.0, StatusItems::preferredKey(HouseManager::buttonsName));
        // The first divider gets 260, the next 290 and so on. All are above the buttons' 200, and
        // a greater value stands further left, so the highest house is leftmost. Only macOS's keys
        // are written, not the remembered copies.
        double value = 230;
        for (const auto& house : HouseStore(*defaults, "houses.v1").load())
            defaults->set(value += 30, StatusItems::preferredKey(HouseManager::dividerName(house)));
    }

    // A manager started on a bar where the placement was done before.
    std::shared_ptr<HouseManager> startedManager(int houses) {
        placedBefore(houses);
        // Staying open keeps the settle check from closing the houses in the middle of a test that
        // sets levels itself.
        auto manager = makeManager(true);
        manager->start();
        return manager;
    }

    std::optional<double> number(const std::string& key) const {
        auto value = defaults->objectForKey(key);
        return value ? value->doubleValue() : std::nullopt;
    }
    // Reads the status items themselves rather than the manager's level, so the tests see what is
    // really drawn.
    static std::vector<HouseLevels::DividerState> dividerStates(const HouseManager& manager) {
        std::vector<HouseLevels::DividerState> states;
        for (const auto& divider : manager.dividers()) states.push_back({divider->isVisible(), divider->length()});
        return states;
    }
};

TEST_F(HouseManagerTest, StopRemovesTheItemsAndWritesRememberedValuesIntoTheSystemsKeys) {
    auto manager = startedManager(1);
    ASSERT_TRUE(manager->buttons());
    // The remembered value is now the only one left for the buttons, so stop has to bring 312 back
    // into macOS's key.
    defaults->set(312.0, StatusItems::backupKey(HouseManager::buttonsName));
    defaults->removeObject(StatusItems::preferredKey(HouseManager::buttonsName));
    // An item that doesn't belong to the manager: stop must leave it alone, and the reading
    // afterwards must still list it under its own name.
    auto keepAwake = statusItems->make("kelvory.keepawake", 600.0);

    manager->stop();
    EXPECT_FALSE(manager->buttons());
    EXPECT_TRUE(manager->dividers().empty());
    EXPECT_EQ(number(StatusItems::preferredKey(HouseManager::buttonsName)), 312.0);
    const auto divider = HouseManager::dividerName(manager->houses()[0]);
    EXPECT_TRUE(number(StatusItems::preferredKey(divider)).has_value());
    auto own = manager->readOwnItems();
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].role, MenuBarOwnItem::Role::other("kelvory.keepawake"));
}

TEST_F(HouseManagerTest, AUsersMoveOfTheButtonsSurvivesStopAndStart) {
    auto manager = startedManager(1);
    ASSERT_TRUE(manager->buttons());
    // The backup is the value the buttons were placed at; a ⌘-drag changes only macOS's key.
    const auto placedAt = number(StatusItems::backupKey(HouseManager::buttonsName));
    ASSERT_TRUE(placedAt);
    defaults->set(*placedAt - 40, StatusItems::preferredKey(HouseManager::buttonsName));
    // Stop must not write the older remembered value over the user's. It fills in a missing key,
    // as for a lost value, but a present one wins.
    manager->stop();
    EXPECT_EQ(number(StatusItems::preferredKey(HouseManager::buttonsName)), *placedAt - 40);

    auto again = makeManager(true);
    again->start();
    EXPECT_EQ(number(StatusItems::preferredKey(HouseManager::buttonsName)), *placedAt - 40);
    // The start takes the moved value over into the remembered copy, so a later repair would
    // restore the user's place and not the old one.
    EXPECT_EQ(number(StatusItems::backupKey(HouseManager::buttonsName)), *placedAt - 40);
    // A drag while Kelvory was not running (or did not stop in order) counts as well.
    again->stop();
    defaults->set(*placedAt - 70, StatusItems::preferredKey(HouseManager::buttonsName));
    makeManager(true)->start();
    EXPECT_EQ(number(StatusItems::backupKey(HouseManager::buttonsName)), *placedAt - 70);
}

TEST_F(HouseManagerTest, AMarkerMacOSBringsBackHiddenIsLoggedWithTheKeysBeforeAndShown) {
    auto manager = startedManager(1);
    const auto name = HouseManager::dividerName(manager->houses()[0]);
    // A stored zero and a missing key must look different in the log line: "Visible=0" against a
    // dash. Afterwards the key is gone and the position is the one asked for.
    defaults->set(std::int64_t{0}, "NSStatusItem Visible " + name);
    bar->hiddenOnCreation.insert(name);
    LogCapture log;
    auto marker = manager->createMarker(name, 345);
    ASSERT_TRUE(marker);
    EXPECT_TRUE(marker->isVisible());
    EXPECT_TRUE(log.contains("marker " + name + " was created hidden (keys before: Visible=0, VisibleCC=–)"))
        << (log.messages().empty() ? "" : log.messages().back());
    EXPECT_FALSE(defaults->objectForKey("NSStatusItem Visible " + name));
    EXPECT_EQ(number(StatusItems::preferredKey(name)), 345);
    // Created visible, nothing is logged.
    bar->hiddenOnCreation.clear();
    log.clear();
    manager->createMarker(name, 350);
    EXPECT_FALSE(log.contains("was created hidden"));
}

TEST_F(HouseManagerTest, ALevelStretchesOnlyTheDividerOfTheFirstClosedHouse) {
    auto manager = startedManager(3);
    const HouseLevels::DividerState off{false, 0}, stretched{true, HouseLevels::hidingLength};
    EXPECT_EQ(manager->level(), 3);
    EXPECT_EQ(dividerStates(*manager), (std::vector{off, off, off}));
    EXPECT_EQ(manager->ownSpans().size(), 1u);  // only the buttons while every divider is hidden

    manager->setLevel(1);
    EXPECT_EQ(dividerStates(*manager), (std::vector{off, stretched, off}));
    // Lets the repeated check after hiding run to its end. Were the divider not past the left edge
    // by then, the level would have jumped back to 3.
    EXPECT_TRUE(dispatch.fastForwardUntilIdle(10));
    EXPECT_EQ(manager->level(), 1);  // the stretched divider reached past the left edge
    EXPECT_EQ(manager->lastVerdict(), SafetyVerdict::ok());
    EXPECT_TRUE(shown.empty());

    // Out-of-range levels are clamped: -3 acts as 0 and stretches House 1's divider, 8 acts as 3
    // and hides them all.
    manager->setLevel(-3);
    EXPECT_EQ(dividerStates(*manager), (std::vector{stretched, off, off}));
    manager->setLevel(8);
    EXPECT_EQ(manager->level(), 3);
    EXPECT_EQ(dividerStates(*manager), (std::vector{off, off, off}));
}

TEST_F(HouseManagerTest, UnsafeClosingOpensEverythingAndSaysWhy) {
    auto manager = startedManager(3);
    // The buttons pack at 1290, so the shift puts them at -110. The verdict comes before anything
    // is hidden, which is why no time has to pass here.
    bar->shifted[HouseManager::buttonsName] = -1400;  // the buttons lie left of the screen
    manager->setLevel(0);
    EXPECT_EQ(manager->level(), 3);
    EXPECT_EQ(manager->lastVerdict(), SafetyVerdict{SafetyVerdict::Kind::buttonsOffScreen});
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], HouseManager::verdictText(SafetyVerdict{SafetyVerdict::Kind::buttonsOffScreen}));

    // At level 1 of 3, house 2's divider turns up right of the buttons: closing all opens everything.
    bar->shifted.clear();
    // At level 1 House 2's divider is the stretched one, so it is on the bar and can be judged;
    // the hidden dividers have no place to compare with the buttons.
    manager->setLevel(1);
    const auto second = HouseManager::dividerName(manager->houses()[1]);
    bar->shifted[second] = 20000;
    shown.clear();
    manager->setLevel(0);
    EXPECT_EQ(manager->level(), 3);
    EXPECT_EQ(manager->lastVerdict(), SafetyVerdict::dividerRightOfButtons(2));
    EXPECT_EQ(shown, (std::vector<std::optional<std::string>>{HouseManager::verdictText(SafetyVerdict::dividerRightOfButtons(2))}));
}

TEST_F(HouseManagerTest, ADividerThatNeverReachesTheLeftEdgeOpensEverythingAfterThirteenChecks) {
    auto manager = startedManager(2);
    bar->stuck.insert(HouseManager::dividerName(manager->houses()[0]));
    manager->setLevel(0);
    EXPECT_EQ(manager->level(), 0);
    // The checks come every 0.25 s, so the thirteenth falls at 3.25 s. At 3.24 s the houses are
    // still closed, and at 3.26 s the manager has given up and opened them.
    dispatch.fastForwardBy(13 * 0.25 - 0.01);
    EXPECT_EQ(manager->level(), 0);
    dispatch.fastForwardBy(0.02);
    EXPECT_EQ(manager->level(), 2);
    EXPECT_EQ(shown, (std::vector<std::optional<std::string>>{HouseLevels::notSettledText}));
}

TEST_F(HouseManagerTest, DividerValuesAreAppliedByHouseNumberAndOpenEveryHouse) {
    auto manager = startedManager(3);
    manager->setLevel(1);
    // A copy from before the write, to tell the dividers that were made anew from the one that was
    // left alone.
    const auto before = manager->dividers();
    // There is no House 7 and no House 0, so those two entries are ignored. House 3 has no entry
    // and keeps its item. The level goes to 3, since the dividers are placed with every house
    // open.
    manager->applyDividerValues({{2, 480}, {1, 440}, {7, 500}, {0, 10}});
    EXPECT_EQ(manager->level(), 3);
    for (int n : {1, 2}) {
        const auto name = HouseManager::dividerName(manager->houses()[static_cast<std::size_t>(n - 1)]);
        EXPECT_NE(manager->dividers()[static_cast<std::size_t>(n - 1)], before[static_cast<std::size_t>(n - 1)]);
        EXPECT_EQ(number(StatusItems::preferredKey(name)), n == 1 ? 440.0 : 480.0);
        EXPECT_EQ(number(StatusItems::backupKey(name)), n == 1 ? 440.0 : 480.0);
    }
    EXPECT_EQ(manager->dividers()[2], before[2]);
    EXPECT_EQ(manager->dividerSavedValues().at(1), 440.0);
}

TEST_F(HouseManagerTest, TheSettleCheckClosesEveryHouseOnceTheBarHoldsStill) {
    placedBefore(2);
    auto manager = makeManager();
    manager->start();
    EXPECT_EQ(manager->level(), 2);
    // Closing needs two equal readings, so it happens only after some time on the queue, and
    // without any message to the user.
    EXPECT_TRUE(dispatch.fastForwardUntil([&] { return manager->level() == 0; }, 7));
    EXPECT_TRUE(shown.empty());

    // With "--stay-open" every house stays open.
    manager->stop();
    auto open = makeManager(true);
    open->start();
    // Longer than the 7 s in which the manager above had to close, so a closing would have shown
    // by now.
    dispatch.fastForwardBy(10);
    EXPECT_EQ(open->level(), 2);
}

TEST_F(HouseManagerTest, ItemsThatNeverSettleOnScreenKeepEveryHouseOpenAndSaySo) {
    placedBefore(1);
    auto manager = makeManager();
    // The buttons hold perfectly still there; it is only their place too near the left edge that
    // keeps the check from ever closing.
    bar->shifted[HouseManager::buttonsName] = 49 - 1290;  // the buttons stand at x = 49
    manager->start();
    dispatch.fastForwardBy(10);
    EXPECT_EQ(manager->level(), 1);
    EXPECT_EQ(shown, (std::vector<std::optional<std::string>>{HouseLevels::notSettledText}));
}

TEST_F(HouseManagerTest, WithoutAccessibilityTheFirstStartWaitsThenPlacesLeavingOwnIconsOut) {
    storeHouses(1);
    // The start has to put the first placement off, as it can't read other applications' icons
    // yet. It asks for access once and leaves the placement flag unset, so that nothing counts as
    // placed.
    trusted = false;
    plan = std::map<std::string, double>{{HouseManager::buttonsName, 250}};
    auto manager = makeManager();
    manager->start();
    EXPECT_EQ(shown, (std::vector<std::optional<std::string>>{HouseLevels::accessibilityText}));
    dispatch.fastForwardBy(5);
    EXPECT_TRUE(planAskedWith.empty());
    EXPECT_FALSE(defaults->boolForKey(HouseManager::placementDoneKey));

    // The manager keeps looking for the permission on its own: within a second it notices the
    // change and places, with no second start.
    trusted = true;
    dispatch.fastForwardBy(1);
    ASSERT_EQ(planAskedWith.size(), 1u);
    EXPECT_EQ(planAskedWith[0].size(), 1u);  // the buttons' span, made before trust came
    EXPECT_TRUE(defaults->boolForKey(HouseManager::placementDoneKey));
    EXPECT_EQ(number(StatusItems::preferredKey(HouseManager::buttonsName)), 250.0);
    EXPECT_EQ(shown.back(), HouseLevels::welcomeText);
    // A first placement leaves the house open although stayOpen is false, so the user sees the
    // icons before anything is hidden.
    EXPECT_EQ(manager->level(), 1);
}

TEST_F(HouseManagerTest, ALostPositionClearsThePlacementFlagSoTheFirstRunPlacesAgain) {
    storeHouses(2);
    // The flag claims a placement, but no item has a saved value to back it.
    defaults->set(true, HouseManager::placementDoneKey);
    {
        auto manager = makeManager(true);
        EXPECT_TRUE(manager->placementLost());  // nothing was ever placed
    }
    // An empty map rather than no plan: the first run is asked and completes without any values of
    // its own.
    plan = std::map<std::string, double>{};
    auto manager = makeManager(true);
    manager->start();
    EXPECT_EQ(planAskedWith.size(), 1u);
    EXPECT_FALSE(manager->placementLost());
    // Both keys go, so neither macOS's value nor the remembered copy is left. One house without a
    // position is enough for the placement to count as lost.
    defaults->removeObject(StatusItems::preferredKey(HouseManager::dividerName(manager->houses()[1])));
    defaults->removeObject(StatusItems::backupKey(HouseManager::dividerName(manager->houses()[1])));
    EXPECT_TRUE(manager->placementLost());
}

TEST_F(HouseManagerTest, TheStoreIsWrittenAtStartOnlyWhenNothingWasStored) {
    // Nothing is stored beforehand, so the manager begins with a list it makes up itself. Unless
    // the start saved it, the next manager would make up another one and its dividers would no
    // longer match their saved values.
    auto manager = makeManager(true);
    manager->start();
    EXPECT_EQ(HouseStore(*defaults, "houses.v1").load(), manager->houses());
    manager->stop();
    EXPECT_EQ(makeManager()->houses(), manager->houses());  // a restart keeps the divider's name
}

TEST_F(HouseManagerTest, AnotherHouseFitsUpToSixAndOnlyWithRoomRightOfTheNotch) {
    auto manager = startedManager(1);
    // The buttons pack at x = 1290; the notch's visible edge decides by the next glyph's room.
    const struct {
        // The next glyph needs 26 and a gap of 4 left of the buttons. A visible edge at 1260
        // leaves just that much; at 1261 it is one point short.
        double visibleMinX;
        bool fits;
    } cases[] = {{1290 - 26 - 4 + 1, false}, {1290 - 26 - 4, true}};
    for (const auto& c : cases) {
        screenVisibleMinX = c.visibleMinX;
        EXPECT_EQ(manager->addHouseProblem().has_value(), !c.fits) << c.visibleMinX;
    }
    screenVisibleMinX = 0;
    EXPECT_EQ(manager->addHouseProblem(), std::nullopt);

    manager->stop();
    // Stored directly, since the manager itself adds no seventh house. At the limit
    // addHouseProblem gives the reason and addHouse returns nothing.
    placedBefore(6);
    auto full = makeManager(true);  // not started: no buttons either, the count is checked first
    EXPECT_EQ(full->addHouseProblem(), "Kelvory has room for up to 6 houses.");
    EXPECT_EQ(full->addHouse(), std::nullopt);
}

TEST_F(HouseManagerTest, AddingAHousePutsItsDividerLeftOfEverythingWithTheFirstFreeSymbol) {
    storeHouses(2);
    auto houses = HouseStore(*defaults, "houses.v1").load();
    // The first two symbols of the picking order are taken, so the new house gets the next free
    // one.
    houses[0].symbol = "tray.full";
    houses[1].symbol = "folder";
    HouseStore(*defaults, "houses.v1").save(houses);
    defaults->set(true, HouseManager::placementDoneKey);
    defaults->set(300.0, StatusItems::preferredKey(HouseManager::buttonsName));
    defaults->set(340.0, StatusItems::preferredKey(HouseManager::dividerName(houses[0])));
    // Only the remembered copy exists for this divider, and it holds the greatest value of all. It
    // must be counted too: 380 plus 40 gives 420, whereas the preferred keys alone would give 380,
    // on top of House 2's divider.
    defaults->set(380.0, StatusItems::backupKey(HouseManager::dividerName(houses[1])));
    auto manager = makeManager(true);
    manager->start();
    manager->setLevel(1);

    auto added = manager->addHouse();
    ASSERT_TRUE(added);
    EXPECT_EQ(added->name, "House 3");
    EXPECT_EQ(added->symbol, "archivebox");
    EXPECT_EQ(number(StatusItems::preferredKey(HouseManager::dividerName(*added))), 420.0);
    EXPECT_EQ(manager->dividers().size(), 3u);
    // Adding opens everything, also from level 1, and the new house counts as open.
    EXPECT_EQ(manager->level(), 3);
    EXPECT_EQ(HouseStore(*defaults, "houses.v1").load(), manager->houses());
}

TEST_F(HouseManagerTest, AddingWithoutAnySavedValueStartsFortyFromTheRightEnd) {
    auto manager = startedManager(1);
    // With both keys gone for every item there is no greatest value to add 40 to, so the count
    // starts from zero.
    for (const auto& name : {std::string(HouseManager::buttonsName), HouseManager::dividerName(manager->houses()[0])}) {
        defaults->removeObject(StatusItems::preferredKey(name));
        defaults->removeObject(StatusItems::backupKey(name));
    }
    auto added = manager->addHouse();
    ASSERT_TRUE(added);
    EXPECT_EQ(number(StatusItems::backupKey(HouseManager::dividerName(*added))), 40.0);
}

TEST_F(HouseManagerTest, RemovingAHouseShiftsTheLevelAndForgetsItsDivider) {
    const struct {
        int removed, levelBefore, levelAfter;
    } cases[] = {{1, 2, 1}, {3, 2, 2}, {2, 3, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.removed);
        auto manager = startedManager(3);
        manager->setLevel(c.levelBefore);
        const auto name = HouseManager::dividerName(manager->houses()[static_cast<std::size_t>(c.removed - 1)]);
        manager->removeHouse(c.removed);
        EXPECT_EQ(manager->houses().size(), 2u);
        EXPECT_EQ(manager->dividers().size(), 2u);
        EXPECT_EQ(manager->level(), c.levelAfter);
        EXPECT_FALSE(number(StatusItems::preferredKey(name)));
        EXPECT_FALSE(number(StatusItems::backupKey(name)));
        EXPECT_EQ(HouseStore(*defaults, "houses.v1").load(), manager->houses());
        manager->stop();
    }
    auto manager = startedManager(1);
    // The request is ignored without an error, since the manager keeps at least one house.
    manager->removeHouse(1);  // the last house stays
    EXPECT_EQ(manager->houses().size(), 1u);
}

TEST_F(HouseManagerTest, WhileArrangingDividersShowAsMarkersAndHouseChangesFollowTheHold) {
    auto manager = startedManager(2);
    // The hold stores the level to return to after arranging. Setting the level again redraws the
    // dividers, now as visible markers of a fixed length instead of hidden or stretched.
    manager->arrangeHold() = HouseManager::ArrangeHold{.restoreLevel = 2, .placing = false};
    manager->setLevel(2);
    for (const auto& divider : manager->dividers()) {
        EXPECT_TRUE(divider->isVisible());
        EXPECT_EQ(divider->length(), HouseManager::markerLength);
    }
    ASSERT_TRUE(manager->addHouse());
    // The level to return to follows the list: every house was open, so with three houses it
    // becomes 3.
    EXPECT_EQ(manager->arrangeHold()->restoreLevel, 3);
    EXPECT_EQ(manager->dividers().back()->length(), HouseManager::markerLength);

    manager->arrangeHold()->placing = true;
    // A refusal changes nothing: the level and the hold stay, and a beep is the only sign.
    manager->setLevel(0);  // refused while a placement runs
    EXPECT_EQ(beeps, 1);
    EXPECT_EQ(manager->level(), 3);
    EXPECT_TRUE(manager->arrangeHold());

    manager->arrangeHold()->placing = false;
    // House 1 is the one open house in the level to return to, so removing it brings that level to
    // 0, while the current level goes from 3 to 2.
    manager->arrangeHold()->restoreLevel = 1;
    manager->removeHouse(1);
    EXPECT_EQ(manager->arrangeHold()->restoreLevel, 0);
    EXPECT_EQ(manager->level(), 2);
    manager->setLevel(0);  // closing ends the hold
    EXPECT_FALSE(manager->arrangeHold());
    EXPECT_EQ(manager->level(), 0);
}

TEST_F(HouseManagerTest, RenamingAndResymbollingSaveTheListAndIgnoreUnknownHouses) {
    auto manager = startedManager(2);
    const auto id = manager->houses()[1].id;
    manager->rename(id, "  Work  ");
    manager->setSymbol(id, "bolt");
    manager->rename(UUID::random(), "Nobody");
    manager->setSymbol(id, "no.such.symbol");  // no symbol of that name: nothing changes
    auto stored = HouseStore(*defaults, "houses.v1").load();
    // The name is stored as typed, spaces included. Both the unknown ID and the unknown symbol
    // leave the list untouched.
    EXPECT_EQ(stored[1].name, "  Work  ");
    EXPECT_EQ(stored[1].symbol, "bolt");
    EXPECT_EQ(stored, manager->houses());
}

TEST_F(HouseManagerTest, SavedPositionsAreDescribedByLabel) {
    defaults->set(std::int64_t{1}, "k1");
    defaults->set(std::string("x"), "k3");
    // Labels and keys are paired in order and the shorter list ends the pairing, so "Extra" is
    // dropped. A missing key shows as a dash.
    EXPECT_EQ(describeSavedPositions(*defaults, {"Visible", "VisibleCC", "Extra"}, {"k1", "k2"}),
              (std::vector<std::string>{"Visible=1", "VisibleCC=–"}));
    defaults->set(312.5, "k1");
    defaults->set(312.0, "k2");
    // A whole number is written without decimals, and the text under k3 counts as no position, so
    // it shows a dash like a missing key.
    EXPECT_EQ(describeSavedPositions(*defaults, {"a", "b", "c"}, {"k1", "k2", "k3"}),
              (std::vector<std::string>{"a=312.5", "b=312", "c=–"}));
}

}  // namespace
}  // namespace kelvory
