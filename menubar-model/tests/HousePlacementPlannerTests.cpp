#include "menubar-model/HousePlacementPlanner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace kelvory {
namespace {

using Role = MenuBarOwnItem::Role;
using Planner = std::map<HouseElement, double>;
namespace P = HousePlacementPlanner;

constexpr double screenEnd = 1512;

std::vector<ItemSpan> iconsAt(std::initializer_list<double> midpoints) {
    std::vector<ItemSpan> spans;
    for (double m : midpoints) spans.push_back({m - 5, m + 5});
    return spans;
}

MenuBarOwnItem own(Role role, double midX, std::optional<double> saved = std::nullopt, double halfWidth = 4) {
    return {std::move(role), {midX - halfWidth, midX + halfWidth}, saved};
}

MenuBarLayout layoutOf(std::vector<ItemSpan> icons, std::vector<std::optional<double>> saved,
                       std::vector<MenuBarOwnItem> ownItems) {
    return {.icons = std::move(icons), .otherIcons = {}, .ownItems = std::move(ownItems), .screenMaxX = screenEnd,
            .iconPositions = std::move(saved)};
}

HouseTarget walls(int icons, std::vector<int> cuts) { return HouseTarget(HouseArrangement(icons, std::move(cuts)), {}); }

HousePlacementHistory bracketOf(HouseElement element, std::optional<double> lower, std::optional<double> upper) {
    HousePlacementHistory history;
    history.brackets[element] = {lower, upper};
    return history;
}

const auto divider1 = HouseElement::divider(1);

// ---- What is out of place

TEST(HousePlacementPlannerCheck, WithoutButtonsNothingIsPlacedAndNothingIsJudgedAgainstThem) {
    auto layout = layoutOf(iconsAt({100, 200}), {}, {own(Role::divider(1), 150, std::nullopt, 400)});
    EXPECT_TRUE(P::misplaced(layout, walls(2, {1})).empty());
    EXPECT_FALSE(P::isPlaced(layout, walls(2, {1})));
    EXPECT_FALSE(P::wallsPlaced(layout, HouseArrangement(2, {1})));
    layout.ownItems.push_back(own(Role::buttons(), 1000));
    EXPECT_TRUE(P::isPlaced(layout, HouseTarget(HouseArrangement(2, {}), {})));
}

TEST(HousePlacementPlannerCheck, ButtonsLimitIsFourPoints) {
    for (auto [overlap, misplaced] : {std::pair{4.5, true}, std::pair{4.0, false}}) {
        auto layout = layoutOf(iconsAt({100}), {}, {own(Role::buttons(), 1004), own(Role::divider(1), 0)});
        layout.ownItems[1].span = {900, 1000 + overlap};  // buttons' minX is 1000
        EXPECT_EQ(P::misplaced(layout, walls(1, {1})).contains(divider1), misplaced) << overlap;
    }
}

TEST(HousePlacementPlannerCheck, AMissingDividerTakesEverythingAimedAtItsGapAlong) {
    auto layout = layoutOf(iconsAt({100, 200, 300}), {},
                           {own(Role::buttons(), 1000), own(Role::divider(2), 150), own(Role::other("x"), 160),
                            own(Role::other("y"), 400)});
    HouseTarget target(HouseArrangement(3, {1, 1}), {{"x", {1, 1, 1}}, {"y", {3, 0, 1}}, {"gone", {1, 0, 1}}});
    // Divider 1 is missing; divider 2 and x stand right at gap 1, y in its own gap.
    EXPECT_EQ(P::misplaced(layout, target),
              (std::set<HouseElement>{HouseElement::divider(1), HouseElement::divider(2), HouseElement::item("x")}));
    EXPECT_EQ(P::misplacedWalls(layout, target.arrangement), (std::vector<int>{1, 2}));
}

TEST(HousePlacementPlannerCheck, DividersInSwappedOrderAreBothOutOfPlace) {
    // Both walls at gap 1, but house 2's divider stands right of house 1's.
    auto layout = layoutOf(iconsAt({100, 200}), {},
                           {own(Role::buttons(), 1000), own(Role::divider(1), 140), own(Role::divider(2), 160)});
    EXPECT_EQ(P::misplaced(layout, walls(2, {1, 1})), (std::set<HouseElement>{divider1, HouseElement::divider(2)}));
    std::swap(layout.ownItems[1].role, layout.ownItems[2].role);
    EXPECT_TRUE(P::isPlaced(layout, walls(2, {1, 1})));
}

TEST(HousePlacementPlannerCheck, RanksMustReadLeftToRightInsideASpot) {
    auto layout = layoutOf(iconsAt({100, 200}), {},
                           {own(Role::buttons(), 1000), own(Role::divider(1), 170), own(Role::other("A"), 160),
                            own(Role::other("B"), 140)});
    HouseTarget target(HouseArrangement(2, {1}), {{"A", {1, 1, 1}}, {"B", {1, 1, 2}}});
    EXPECT_EQ(P::misplaced(layout, target),
              (std::set<HouseElement>{divider1, HouseElement::item("A"), HouseElement::item("B")}));
    target = target.placing("A", 1, 1, 3);
    EXPECT_TRUE(P::isPlaced(layout, target));
}

TEST(HousePlacementPlannerCheck, ATargetForMoreIconsIsClampedToTheBar) {
    auto layout = layoutOf(iconsAt({100, 200, 300}), {}, {own(Role::buttons(), 1000), own(Role::divider(1), 400)});
    EXPECT_TRUE(P::isPlaced(layout, walls(5, {5})));  // cut 5 of 5 icons is gap 3 of 3
}

TEST(HousePlacementPlannerCheck, SharedSpotGapOnlyForMisplacedElementsAimedThere) {
    auto layout = layoutOf(iconsAt({100, 200, 300, 400}), {std::nullopt, std::nullopt, 120.0004, 120.0},
                           {own(Role::buttons(), 1000), own(Role::divider(2), 150)});
    EXPECT_EQ(P::sharedSpotGap(layout, walls(4, {3, 1})), 3);
    layout.iconPositions[2] = 120.002;
    EXPECT_EQ(P::sharedSpotGap(layout, walls(4, {3, 1})), std::nullopt);
    layout.iconPositions[2] = 120.0004;
    // Divider 2 is in place at gap 1; nothing misplaced aims at the shared gap 3.
    layout.ownItems.push_back(own(Role::divider(1), 350));
    EXPECT_EQ(P::sharedSpotGap(layout, walls(4, {3, 1})), std::nullopt);
}

// ---- Next values

TEST(HousePlacementPlannerNext, NothingMisplacedGivesNothing) {
    auto layout = layoutOf(iconsAt({100}), {}, {own(Role::buttons(), 1000), own(Role::divider(1), 50)});
    EXPECT_TRUE(P::nextValues(layout, walls(1, {0}), bracketOf(HouseElement::divider(3), 1, 2)).empty());
}

TEST(HousePlacementPlannerNext, WorkedValues) {
    // Neighbours estimated at 300 and 260 with nothing known: midpoints 1195 and 1235.
    const auto unsaved = layoutOf(iconsAt({1195, 1235}), {}, {});
    struct Case {
        const char* name;
        MenuBarLayout layout;
        HouseTarget target;
        HousePlacementHistory history;
        Planner want;
    };
    const Case cases[] = {
        {"between saved 300 and 260", layoutOf(iconsAt({1000, 1100}), {300, 260}, {own(Role::buttons(), 1400)}),
         walls(2, {1}), {}, {{divider1, 280}}},
        {"rightmost gap above the saved buttons",
         layoutOf(iconsAt({1000}), {200}, {own(Role::buttons(), 1300, 150)}), walls(1, {1}), {}, {{divider1, 162.75}}},
        {"no icons, buttons saved at 100", layoutOf({}, {}, {own(Role::buttons(), 1300, 100)}), walls(0, {0}), {},
         {{divider1, 115.25}}},
        {"no icons, no buttons", layoutOf({}, {}, {}), walls(0, {0}), {}, {{divider1, 30}}},
        {"saved neighbours closer than 2", layoutOf(iconsAt({1000, 1100}), {200.6, 200.0}, {}), walls(2, {1}), {},
         {{divider1, 200.3}}},
        // Past a known bound the search reaches half the estimated step between icons (40 here)
        // beyond it; between two bounds it takes the middle.
        {"an upper bound below the right neighbour", unsaved, walls(2, {1}), bracketOf(divider1, std::nullopt, 250),
         {{divider1, 230}}},
        {"a bracket 1 wide", unsaved, walls(2, {1}), bracketOf(divider1, 240, 241), {{divider1, 240.5}}},
        {"a lower bound only", unsaved, walls(2, {1}), bracketOf(divider1, 299, std::nullopt), {{divider1, 319}}},
        // A saved neighbour that nothing measured contradicts still bounds the search, and the
        // search closes in on it by a tenth of the bracket (250 … 350): the right neighbour's
        // 240 is stale, so the gap runs from somewhere above 250 up to 350.
        {"a saved neighbour holds beside a bracket",
         layoutOf(iconsAt({1195, 1235}), {350, 240}, {}), walls(2, {1}), bracketOf(divider1, 250, std::nullopt),
         {{divider1, 340}}},
    };
    for (const auto& c : cases) {
        const auto values = P::nextValues(c.layout, c.target, c.history);
        ASSERT_EQ(values.size(), c.want.size()) << c.name;
        for (const auto& [element, value] : c.want) EXPECT_NEAR(values.at(element), value, 1e-9) << c.name;
    }
}

TEST(HousePlacementPlannerNext, TwoElementsAtOneGapSpreadLeftToRight) {
    auto layout = layoutOf(iconsAt({1000, 1100}), {300, 260}, {own(Role::buttons(), 1400), own(Role::other("x"), 1300)});
    HouseTarget target(HouseArrangement(2, {1}), {{"x", {1, 1, 1}}});  // x in house 1, left of its wall
    const auto values = P::nextValues(layout, target, {});
    EXPECT_NEAR(values.at(HouseElement::item("x")), 300 - 40.0 / 3, 1e-9);
    EXPECT_NEAR(values.at(divider1), 300 - 80.0 / 3, 1e-9);
    EXPECT_EQ(P::nextWallValues(layout, target.arrangement, {}).size(), 1u);
    EXPECT_NEAR(P::nextWallValues(layout, target.arrangement, {}).at(1), 280, 1e-9);
}

TEST(HousePlacementPlannerNext, MeasuredLandingsOverruleSavedValuesThatContradictThem) {
    // Saved 300 and 260, but 280 was measured right of both icons: the right one holds more
    // than 280, so its saved value is stale and the next value goes above 280.
    const auto layout = layoutOf(iconsAt({1000, 1100}), {300, 260}, {own(Role::buttons(), 1400), own(Role::divider(1), 1300)});
    HousePlacementHistory history;
    history.record({{divider1, 280}}, layoutOf(iconsAt({1000, 1100}), {300, 260},
                                               {own(Role::buttons(), 1400), own(Role::divider(1), 1200)}),
                   walls(2, {1}));
    ASSERT_EQ(history.measured.size(), 1u);
    EXPECT_EQ(history.measured[0], (HousePlacementHistory::Measured{280, 2, 2, divider1, 1}));
    const auto values = P::nextValues(layout, walls(2, {1}), history);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_GT(values.at(divider1), 280);
    EXPECT_LT(values.at(divider1), 300);
    // Measurements of a bar with another number of icons bound nothing.
    history.measured[0].iconCount = 3;
    // The bracket 280 … 300, closing in on the saved 300 by a tenth.
    EXPECT_NEAR(P::nextValues(layout, walls(2, {1}), history).at(divider1), 298, 1e-9);
}

TEST(HousePlacementPlannerNext, MissesOnOneSideWidenTheSearchBeyondAnEstimate) {
    // Neighbours unsaved, estimated 300 and 260; three landings in a row too far right.
    const auto layout = layoutOf(iconsAt({1195, 1235}), {}, {own(Role::buttons(), 1400), own(Role::divider(1), 1300)});
    HousePlacementHistory history;
    std::vector<double> tried;
    for (double value : {280.0, 290.0, 295.0}) {
        history.measured.push_back({value, 2, 2, divider1, 1});
        history.narrow(divider1, HousePlacementHistory::Landing::tooFarRight, value);
        tried.push_back(P::nextValues(layout, walls(2, {1}), history).at(divider1));
    }
    // Each next value lies above the last miss and the steps grow.
    EXPECT_GT(tried[0], 280);
    EXPECT_GT(tried[2] - 295, tried[1] - 290);
    EXPECT_GT(tried[2], 300) << "beyond the left neighbour's estimate";
}

TEST(HousePlacementPlannerNext, AValueSeenInTheGapIsWrittenAgain) {
    // Unsaved neighbours; divider 2 landed in gap 1 (aimed at gap 0) at 277, where divider 1
    // belongs: 277 is written for it rather than another guess.
    const auto divider2 = HouseElement::divider(2);
    const auto layout = layoutOf(iconsAt({1195, 1235}), {}, {own(Role::buttons(), 1400), own(Role::divider(1), 1300)});
    HousePlacementHistory history;
    history.measured.push_back({277, 1, 2, divider2, 1});
    history.measured.push_back({262, 2, 2, divider1, 1});
    EXPECT_NEAR(P::nextValues(layout, walls(2, {1}), history).at(divider1), 277, 1e-9);
    // Both walls aimed there go around it a hair apart, house 2's wall left of house 1's.
    const auto both = P::nextValues(layout, walls(2, {1, 1}), history);
    EXPECT_GT(both.at(divider2), both.at(divider1));
    EXPECT_LT(std::abs(both.at(divider2) - 277), 0.1);
    EXPECT_LT(std::abs(both.at(divider1) - 277), 0.1);
    // A value measured where the bar had another number of icons says nothing.
    history.measured[0].iconCount = 3;
    EXPECT_GT(std::abs(P::nextValues(layout, walls(2, {1}), history).at(divider1) - 277), 1);
}

TEST(HousePlacementPlannerNext, BeyondOneKnownEndTheReachTriplesWithEachMiss) {
    // Nothing is known left of the gap; every landing is too far right.
    const auto layout = layoutOf(iconsAt({1195, 1235}), {std::nullopt, 240}, {own(Role::buttons(), 1400), own(Role::divider(1), 1300)});
    HousePlacementHistory history;
    double value = 250;
    std::vector<double> steps;
    for (int miss = 0; miss < 3; ++miss) {
        history.measured.push_back({value, 2, 2, divider1, 1});
        const double next = P::nextValues(layout, walls(2, {1}), history).at(divider1);
        steps.push_back(next - value);
        value = next;
    }
    ASSERT_GT(steps[0], 0);
    EXPECT_NEAR(steps[1] / steps[0], 3, 0.01);
    EXPECT_NEAR(steps[2] / steps[1], 3, 0.01);
}

TEST(HousePlacementPlannerCheck, SharedSpotFromValuesMeasuredOnBothSides) {
    // The saved values (noisy) differ, but 300.0014 landed left of icon 1 and 299.9995 right
    // of icon 2: nothing fits between them.
    const auto layout = layoutOf(iconsAt({1000, 1100, 1200}), {320, 303, 296}, {own(Role::buttons(), 1400), own(Role::divider(1), 1300)});
    HousePlacementHistory history;
    history.measured.push_back({300.0014, 1, 3, divider1, -1});
    EXPECT_EQ(P::sharedSpotGap(layout, walls(3, {2}), history), std::nullopt);
    history.measured.push_back({299.9995, 3, 3, divider1, 1});
    EXPECT_EQ(P::sharedSpotGap(layout, walls(3, {2}), history), 2);
    EXPECT_EQ(P::sharedSpotGap(layout, walls(3, {1}), history), std::nullopt) << "no element aims there";
}

// ---- Search over rounds

// One divider searching its gap on a bar of icons 40 apart whose values fall from left to right:
// it lands right of every icon whose value exceeds what it was written, as macOS places it.
// Some values are saved where the planner can read them, the others unknown. Returns the rounds
// the planner took to place it, none within `limit`.
std::optional<int> roundsToPlace(const std::vector<double>& values, const std::vector<bool>& readable, int gap,
                                 int limit = 12) {
    const int n = static_cast<int>(values.size());
    std::vector<std::optional<double>> saved;
    std::vector<double> mids;
    for (int i = 0; i < n; ++i) {
        saved.push_back(readable[static_cast<std::size_t>(i)] ? std::optional(values[static_cast<std::size_t>(i)]) : std::nullopt);
        mids.push_back(1000 + 40.0 * i);
    }
    const auto target = walls(n, {gap});
    double written = 25;
    HousePlacementHistory history;
    Planner last;
    for (int round = 0; round <= limit; ++round) {
        const int landed = static_cast<int>(std::count_if(values.begin(), values.end(), [&](double v) { return v > written; }));
        const double mid = 1000 + 40.0 * landed - 20;
        std::vector<ItemSpan> icons;
        for (double m : mids) icons.push_back({m - 8, m + 8});
        const auto layout = layoutOf(icons, saved, {own(Role::buttons(), 1000 + 40.0 * n + 40), own(Role::divider(1), mid, written)});
        history.record(last, layout, target);
        if (P::isPlaced(layout, target)) return round;
        last = P::nextValues(layout, target, history);
        written = last.at(divider1);
    }
    return std::nullopt;
}

TEST(HousePlacementPlannerSearch, ANarrowGapBesideASavedValueTakesTwoRounds) {
    // The other neighbour's value is unknown and lies within a couple of points of the saved
    // one: the first try goes a few points from the saved value, the second closes in on it.
    struct Case {
        const char* name;
        std::vector<double> values;
        std::vector<bool> readable;
        int gap;
    };
    const Case cases[] = {
        {"unknown right neighbour 0.6 below", {300, 299.4, 250}, {true, false, true}, 1},
        {"unknown right neighbour 1 below", {300, 299, 250}, {true, false, true}, 1},
        {"unknown left neighbour 0.6 above", {300.6, 300, 250}, {false, true, true}, 1},
        {"unknown left neighbour 2 above", {302, 300, 250}, {false, true, true}, 1},
        {"deeper in the bar", {400, 300, 299.4, 250}, {true, true, false, true}, 2},
    };
    for (const auto& c : cases) {
        const auto rounds = roundsToPlace(c.values, c.readable, c.gap);
        ASSERT_TRUE(rounds) << c.name;
        EXPECT_LE(*rounds, 2) << c.name;
    }
}

TEST(HousePlacementPlannerSearch, ARunOfMissesOnOneSideEndsInHalvingTheBracket) {
    // Four icons, nothing saved; 700 was measured left of them all, and divider 1, aimed between
    // the last two, kept landing right of every one. The estimates put that gap a quarter of the
    // way up the bracket; the longer the run, the further from them the next try goes, until it
    // takes the middle.
    const auto layout = layoutOf(iconsAt({1100, 1140, 1180, 1220}), {},
                                 {own(Role::buttons(), 1400), own(Role::divider(1), 1300)});
    HousePlacementHistory history;
    history.measured.push_back({700, 0, 4, HouseElement::divider(2), -1});
    std::vector<double> tried;
    for (double miss : {300.0, 310.0, 320.0}) {
        history.measured.push_back({miss, 4, 4, divider1, 1});
        tried.push_back(P::nextValues(layout, walls(4, {3}), history).at(divider1));
    }
    EXPECT_GE(tried[1] - 310, 0.3 * (700 - 310) - 1e-9) << "two misses in a row keep the try well clear of the last";
    EXPECT_NEAR(tried[2], (320 + 700) / 2.0, 1e-9) << "the third one halves";
}

TEST(HousePlacementPlannerSearch, DividersSharingAGapMissTogetherInOneRound) {
    // Both walls aimed at gap 1 landed right of both icons at 250 in one round: the search
    // widens as far as it does after one divider's single miss.
    const auto layout =
        layoutOf(iconsAt({1195, 1235}), {std::nullopt, 240}, {own(Role::buttons(), 1400), own(Role::divider(1), 1300)});
    HousePlacementHistory one, both;
    one.measured.push_back({250, 2, 2, divider1, 1});
    both.measured = {{250, 2, 2, divider1, 1}, {250, 2, 2, HouseElement::divider(2), 1}};
    const double single = P::nextValues(layout, walls(2, {1}), one).at(divider1);
    const auto pair = P::nextValues(layout, walls(2, {1, 1}), both);
    EXPECT_NEAR((pair.at(divider1) + pair.at(HouseElement::divider(2))) / 2, single, 1e-9);
}

// ---- History

TEST(HousePlacementHistoryRecord, NarrowsByWhereTheRoundLanded) {
    const auto divider2 = HouseElement::divider(2);
    auto layout = layoutOf(iconsAt({100, 200, 300, 400}), {},
                           {own(Role::buttons(), 1000), own(Role::divider(1), 350), own(Role::divider(2), 150)});
    const auto target = walls(4, {3, 2});
    HousePlacementHistory history;
    history.record({{divider2, 280}}, layout, target);  // landed in gap 1, one left of 2
    EXPECT_EQ(history.brackets.at(divider2), (HousePlacementHistory::Bracket{std::nullopt, 280}));
    layout.ownItems[2] = own(Role::divider(2), 320);  // gap 3: too far right
    history.record({{divider2, 270}}, layout, target);
    EXPECT_EQ(history.brackets.at(divider2), (HousePlacementHistory::Bracket{270, 280}));
    // An element whose item vanished keeps its bracket.
    layout.ownItems.pop_back();
    const auto before = history;
    history.record({{divider2, 900}}, layout, target);
    EXPECT_EQ(history, before);
}

TEST(HousePlacementHistoryRecord, AnOwnIconInTheVisibleSectionOfItsGapLandedTooFarRight) {
    auto layout = layoutOf(iconsAt({100, 200, 300}), {}, {own(Role::buttons(), 1000), own(Role::other("x"), 250)});
    HouseTarget target(HouseArrangement(3, {2}), {{"x", {2, 1, 1}}});
    HousePlacementHistory history;
    history.record({{HouseElement::item("x"), 310}}, layout, target);
    EXPECT_EQ(history.brackets.at(HouseElement::item("x")), (HousePlacementHistory::Bracket{310, std::nullopt}));
    history.record({{HouseElement::item("gone"), 1}}, layout, target);
    EXPECT_FALSE(history.brackets.contains(HouseElement::item("gone")));
}

// ---- Estimates

TEST(HousePlacementPlannerEstimates, GeometricWithoutKnownValues) {
    EXPECT_TRUE(P::estimatedValues(layoutOf({}, {}, {own(Role::buttons(), 1000, 50)})).empty());
    // An own item 20 wide whose left edge is 30 right of its neighbour's right edge counts 44 wide.
    MenuBarLayout layout = layoutOf({{995, 1005}}, {}, {{Role::buttons(), {1035, 1055}, std::nullopt}});
    EXPECT_EQ(P::estimatedValues(layout), (std::vector<double>{screenEnd - (1000 + 44) - 17}));
}

TEST(HousePlacementPlannerEstimates, RunsShiftTowardsTheirNearestSavedNeighbour) {
    // Raw values (no own items): 1512 − mid − 17.
    auto raw = [](double mid) { return screenEnd - mid - 17; };
    struct Case {
        const char* name;
        std::vector<double> mids;
        std::vector<std::optional<double>> saved;
        std::vector<double> want;
    };
    const Case cases[] = {
        // Icon 0 saved 10 above its raw value: icon 1 takes the same shift (only a left saved icon).
        {"left only", {1000, 1100}, {raw(1000) + 10}, {raw(1000) + 10, raw(1100) + 10}},
        // Saved on both sides: the right one's shift (−20) wins, within the margins.
        {"both sides", {1000, 1100, 1200}, {raw(1000) + 10, std::nullopt, raw(1200) - 20},
         {raw(1000) + 10, raw(1100) - 20, raw(1200) - 20}},
        // Saved neighbours 10 apart leave no room for 6-point margins: the middle of the bounds.
        {"tight", {1000, 1100, 1200}, {405, std::nullopt, 395}, {405, 400, 395}},
    };
    for (const auto& c : cases) {
        std::vector<ItemSpan> icons;
        for (double m : c.mids) icons.push_back({m - 5, m + 5});
        const auto values = P::estimatedValues(layoutOf(icons, c.saved, {}));
        ASSERT_EQ(values.size(), c.want.size()) << c.name;
        for (std::size_t i = 0; i < values.size(); ++i) EXPECT_NEAR(values[i], c.want[i], 1e-9) << c.name << i;
    }
}

TEST(HousePlacementPlannerEstimates, OwnValuesOnlyMoveARunByTheLeastThatFits) {
    // An own item with no width between the icons widens 24 to the left, so icon 0's raw value is
    // 1512 − (1000 + 24) − 17 = 471 and icon 1's 395. It is saved at 480 and stands in gap 1.
    auto layout = layoutOf(iconsAt({1000, 1100}), {}, {{Role::other("x"), {1050, 1050}, 480}});
    // Icon 0 must lie 6 above 480: it moves up by 15; icon 1 has room and keeps its value.
    EXPECT_EQ(P::estimatedValues(layout), (std::vector<double>{486, 395}));
    layout.ownItems[0].savedPosition = 390;  // now icon 1 must lie at 384 at most
    EXPECT_EQ(P::estimatedValues(layout), (std::vector<double>{471, 384}));
}

TEST(HousePlacementPlannerKnown, OwnItemsThenSavedIcons) {
    const auto icons = iconsAt({100, 200});
    const auto known = P::knownValues(icons, {own(Role::buttons(), 150, 77), own(Role::divider(1), 10)},
                                      {std::nullopt, 90, 5});
    EXPECT_EQ(known, (std::vector<P::KnownValue>{{1, 77, std::nullopt}, {1, 90, 1}}));
}

}  // namespace
}  // namespace kelvory
