/*
 * Checks the arithmetic that turns screen positions into saved values, the safety verdict on
 * buttons and walls, and the bracket used to search for a new wall's starting value. Values run
 * against x: they grow to the left, so an upper value belongs to the left side. The expected
 * numbers share a screen whose right edge is 1512, and the bracket tests build on the same
 * position formula as the first test.
 */
#include "menubar-model/Placement.hpp"
#include "menubar-model/HouseStartingSpots.hpp"

#include <gtest/gtest.h>

namespace kelvory {
namespace {

TEST(Placement, ValuesFromPositionsAndNeighbours) {
    // 1512 − 1000 − 17 = 495. With 1100 giving 395, the next case is the mean, 445; with one
    // neighbour missing, the value lies 30 beyond the known one: 495 − 30 = 465 or 395 + 30 = 425.
    EXPECT_DOUBLE_EQ(Placement::value(1000, 1512), 495);
    EXPECT_DOUBLE_EQ(Placement::valueBetween(1000, 1100, 1512), 445);
    EXPECT_DOUBLE_EQ(Placement::valueBetween(1000, std::nullopt, 1512), 465);
    EXPECT_DOUBLE_EQ(Placement::valueBetween(std::nullopt, 1100, 1512), 425);
    EXPECT_DOUBLE_EQ(Placement::valueBetween(std::nullopt, std::nullopt, 1512), 200);
    // Several values come back falling, which is left to right on the bar, here 15 apart.
    EXPECT_EQ(Placement::valuesBetween(3, std::nullopt, std::nullopt, 1512), (std::vector<double>{385, 370, 355}));
    // A right neighbour whose value is 100.
    EXPECT_EQ(Placement::valuesBetween(1, std::nullopt, 1395, 1512), (std::vector<double>{130}));
    EXPECT_TRUE(Placement::valuesBetween(0, 1000, 1100, 1512).empty());
    // Strictly below: the two entries equal to 5 don't count.
    EXPECT_EQ(Placement::countBelow({1, 5, 5, 9}, 5), 1);
}

TEST(Placement, AdjustedXCountsSpansStartingAtOrRightOfIt) {
    // The spans at 500 and 600 add their widths, 500 + 20 + 30 = 550; the one that merely ends at
    // 500 adds nothing.
    EXPECT_DOUBLE_EQ(Placement::adjustedX(500, {{480, 500}, {500, 520}, {600, 630}}), 550);
}

TEST(Placement, SpreadingWidensToTheLeftNeighbourByAtMost24) {
    const ItemSpan s{100, 120};
    struct Case {
        std::vector<ItemSpan> others;
        ItemSpan want;
    };
    // A gap of 10 is filled completely, from 100 down to 90. A gap of 40 is cut to 24, giving 76.
    const Case cases[] = {
        {{{80, 90}}, {90, 120}},
        {{{50, 60}}, {76, 120}},
        {{{95, 110}}, {100, 120}},  // overlapping: never shrinks
        {{}, {100, 120}},
        {{{130, 140}}, {100, 120}},  // only right of it
        {{{100, 120}}, {100, 120}},  // an equal span is not a neighbour
    };
    for (const auto& c : cases) EXPECT_EQ(Placement::spreading({s}, c.others), std::vector<ItemSpan>{c.want});
}

TEST(Safety, VerdictOnButtonsAndDividers) {
    using K = SafetyVerdict::Kind;
    struct Case {
        std::optional<ItemSpan> buttons;
        std::vector<std::optional<ItemSpan>> dividers;
        double visibleMinX;
        SafetyVerdict want;
    };
    // Wall numbers count from 1, so the second entry is reported as 2. A wall may overlap the
    // buttons' left edge, and a missing wall raises no verdict. The right edge has some slack past
    // 1512: 1515 passes and 1517 doesn't. Buttons without width count as missing.
    const Case cases[] = {
        {ItemSpan{1400, 1430}, {ItemSpan{900, 905}, ItemSpan{1428, 1434}}, 0, SafetyVerdict::dividerRightOfButtons(2)},
        {ItemSpan{1400, 1430}, {ItemSpan{900, 905}, ItemSpan{1398, 1404}}, 0, SafetyVerdict::ok()},
        {ItemSpan{1400, 1430}, {std::nullopt, ItemSpan{1398, 1404}}, 0, SafetyVerdict::ok()},
        {ItemSpan{1500, 1515}, {}, 0, SafetyVerdict::ok()},
        {ItemSpan{1500, 1517}, {}, 0, {K::buttonsOffScreen}},
        {ItemSpan{-1, 20}, {}, 0, {K::buttonsOffScreen}},
        {ItemSpan{700, 730}, {}, 760, {K::buttonsBehindNotch}},
        {ItemSpan{756, 786}, {}, 760, SafetyVerdict::ok()},
        {ItemSpan{700, 700}, {}, 0, {K::buttonsMissing}},
        {std::nullopt, {}, 0, {K::buttonsMissing}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Safety::verdict(c.buttons, c.dividers, c.visibleMinX, 1512), c.want)
            << (c.buttons ? c.buttons->minX : -1);
}

TEST(Safety, DividersPlacedWhenEveryOneIsOnTheBar) {
    // No walls at all counts as not placed, so an empty reading can't pass for a finished one. The
    // left limit is inclusive: 50 passes and 49.5 fails.
    EXPECT_FALSE(Safety::dividersPlaced({}));
    EXPECT_TRUE(Safety::dividersPlaced({ItemSpan{50, 60}, ItemSpan{700, 710}}));
    EXPECT_FALSE(Safety::dividersPlaced({ItemSpan{700, 710}, std::nullopt}));
    EXPECT_FALSE(Safety::dividersPlaced({ItemSpan{49.5, 60}}));
}

TEST(HouseStartingSpots, BracketsFromNeighbours) {
    using N = HouseStartingSpots::Neighbour;
    struct Case {
        N upper;
        std::optional<N> lower;
        std::vector<ItemSpan> spans;
        double wantUpper, wantLower;
    };
    // Without a lower neighbour the lower side lies 60 below the upper: 480 gives 420. A saved
    // value on one side corrects the other's estimate: 400 against an estimated 395 is +5, so the
    // upper becomes 495 + 5 = 500. Two equal saved values would leave no room, so the upper is
    // raised to 300 + 60 = 360.
    const Case cases[] = {
        {{1000, 480}, std::nullopt, {}, 480, 420},
        {{1000, std::nullopt}, std::nullopt, {}, 495, 435},
        {{1000, std::nullopt}, N{1100, 400}, {}, 500, 400},
        // A span right of both midpoints lowers both estimates by its width; one left of them counts for neither.
        {{1000, std::nullopt}, N{1100, std::nullopt}, {{1200, 1230}}, 465, 365},
        {{1000, std::nullopt}, N{1100, std::nullopt}, {{950, 980}}, 495, 395},
        {{1000, 300}, N{1100, 300}, {}, 360, 300},
        // The upper saved, the lower estimated with the upper's correction (480 − 495 = −15).
        {{1000, 480}, N{1100, std::nullopt}, {}, 480, 380},
    };
    for (const auto& c : cases) {
        HouseStartingSpots spots(c.upper, c.lower, c.spans, 1512);
        EXPECT_DOUBLE_EQ(spots.upper, c.wantUpper);
        EXPECT_DOUBLE_EQ(spots.lower, c.wantLower);
        EXPECT_FALSE(spots.upperKnown || spots.lowerKnown);
    }
}

TEST(HouseStartingSpots, ValuesAndNarrowing) {
    using L = HouseStartingSpots::Landing;
    HouseStartingSpots spots(480, 400);
    // Three values split the width of 80 into four steps of 20, leaving out both ends.
    EXPECT_EQ(spots.values(3), (std::vector<double>{460, 440, 420}));
    EXPECT_TRUE(spots.values(0).empty());
    // Landing too far left makes 450 the confirmed upper side. The unconfirmed lower side moves
    // along and keeps the width of 80, giving 370.
    spots.update(L::tooFarLeft, 450);
    EXPECT_EQ(spots, HouseStartingSpots(450, 370, true, false));
    spots.update(L::tooFarRight, 440);
    EXPECT_EQ(spots, HouseStartingSpots(450, 440, true, true));
    // An upper side of 441 would leave no whole value above the lower side's 440, so the lower one
    // gives way to 439 although it was confirmed.
    spots.update(L::tooFarLeft, 441);
    EXPECT_EQ(spots, HouseStartingSpots(441, 439, true, true));
    // Unconfirmed upper side moves along when the lower one is confirmed.
    HouseStartingSpots fresh(480, 400);
    fresh.update(L::tooFarRight, 470);
    EXPECT_EQ(fresh, HouseStartingSpots(550, 470, false, true));
}

}  // namespace
}  // namespace kelvory
