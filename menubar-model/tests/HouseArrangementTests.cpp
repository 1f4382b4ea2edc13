/*
 * Tests the value types that divide a row of icons into numbered sections, plus the small pure
 * functions around them. An arrangement is an icon count and a list of cuts, one per house, that
 * never rises from one house to the next; section 0 lies right of the first cut and higher numbers
 * follow to the left. The moving, adding, removing and remapping calls are checked by the
 * arrangement they return, so one constant can serve several expectations. The later tests cover
 * key numbering, placement limits, open levels and width arithmetic.
 */
#include "menubar-model/HouseArrangement.hpp"
#include "menubar-model/MenuBarIconPlacement.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kelvory {
namespace {

TEST(HouseArrangement, NormalisesCountAndCuts) {
    struct Case {
        int iconCount;
        std::vector<int> cuts;
        int wantCount;
        std::vector<int> wantCuts;
    };
    // A cut is limited to the icon count and to the cut before it: with 5 icons, 7 becomes 5, 2
    // stays, 3 drops to 2 and -1 rises to 0. A negative count becomes 0, which pulls its cuts to 0
    // too.
    const Case cases[] = {
        {5, {7, 2, 3, -1}, 5, {5, 2, 2, 0}},
        {-3, {1}, 0, {0}},
        {4, {}, 4, {}},
    };
    for (const auto& c : cases) {
        HouseArrangement a(c.iconCount, c.cuts);
        EXPECT_EQ(a.iconCount(), c.wantCount);
        EXPECT_EQ(a.cuts(), c.wantCuts);
        EXPECT_EQ(a.houseCount(), static_cast<int>(c.wantCuts.size()));
    }
}

TEST(HouseArrangement, SectionsBoundariesAndRanges) {
    const HouseArrangement a(6, {4, 1});
    // An icon's section is the number of cuts greater than its index: icon 0 is below both 4 and
    // 1, icons 1 to 3 only below 4.
    const int sections[] = {2, 1, 1, 1, 0, 0};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(a.section(i), sections[i]) << i;
    EXPECT_EQ(a.boundary(0), 6);
    EXPECT_EQ(a.boundary(-2), 6);
    EXPECT_EQ(a.boundary(1), 4);
    EXPECT_EQ(a.boundary(2), 1);
    EXPECT_EQ(a.boundary(3), 0);
    EXPECT_EQ(a.boundary(9), 0);
    // Unlike boundary, which gives 0 past the last house, this limits the house number first, so 9
    // reads the cut of house 2.
    EXPECT_EQ(a.clampedBoundary(9), 1);
    EXPECT_EQ(a.clampedBoundary(-1), 6);
    EXPECT_EQ(a.range(1), (IntRange{1, 4}));
    EXPECT_EQ(a.range(0), (IntRange{4, 6}));
    EXPECT_EQ(a.range(2), (IntRange{0, 1}));
    // A wall may move between its neighbours' cuts, with the icon count and 0 standing in at the
    // ends. Wall 1 therefore runs from 1, the cut of house 2, to 6.
    EXPECT_EQ(a.wallRange(1), (IntRange{1, 6}));
    EXPECT_EQ(a.wallRange(2), (IntRange{0, 4}));
    EXPECT_EQ(a.sectionsOfGap(4), (IntRange{0, 1}));
    EXPECT_EQ(a.sectionsOfGap(3), (IntRange{1, 1}));
    // An empty house shares its gap with the sections on both sides.
    EXPECT_EQ(HouseArrangement(6, {3, 3}).sectionsOfGap(3), (IntRange{0, 2}));
}

TEST(HouseArrangement, MovesWallsAndIcons) {
    const HouseArrangement a(6, {4, 1});
    EXPECT_EQ(a.movingWall(1, 0).cuts(), (std::vector<int>{1, 1}));  // stops at the wall of house 2
    EXPECT_EQ(a.movingWall(3, 0), a);
    // Icon 2 enters house 2 only if that house's cut passes it, so the cut goes from 1 to 3. Icon
    // 1 lies in between and changes section as well, which makes it the companion.
    EXPECT_EQ(a.movingIcon(2, 2).cuts(), (std::vector<int>{4, 3}));
    EXPECT_EQ(a.companions(2, 2), (std::vector<int>{1}));
    EXPECT_EQ(a.movingIcon(0, 0).cuts(), (std::vector<int>{0, 0}));
    EXPECT_EQ(a.companions(0, 0), (std::vector<int>{1, 2, 3}));
    // An icon index or section outside the arrangement leaves it unchanged.
    EXPECT_EQ(a.movingIcon(6, 0), a);
    EXPECT_EQ(a.movingIcon(2, 3), a);
    EXPECT_EQ(a.movingIcon(2, -1), a);
    EXPECT_EQ(HouseArrangement(6, {}).movingIcon(2, 0), HouseArrangement(6, {}));
}

TEST(HouseArrangement, AddsAndRemovesHouses) {
    const HouseArrangement a(6, {4, 1});
    // A new house gets cut 0, so it starts empty at the left end and no icon changes section.
    EXPECT_EQ(a.addingHouse().cuts(), (std::vector<int>{4, 1, 0}));
    // Only the cut is dropped: icons 1 to 3 fall back to section 0, and the former house 2 becomes
    // house 1 with its cut still at 1.
    EXPECT_EQ(a.removingHouse(1).cuts(), (std::vector<int>{1}));
    EXPECT_EQ(a.removingHouse(2).cuts(), (std::vector<int>{4}));
    EXPECT_EQ(a.removingHouse(3), a);
    const HouseArrangement single(6, {3});
    // The last remaining house cannot be removed.
    EXPECT_EQ(single.removingHouse(1), single);
}

TEST(HouseArrangement, RemapsWallsToTheNearestSurvivorOnTheirLeft) {
    const HouseArrangement a(4, {3});
    const std::vector<std::string> old{"a", "b", "c", "d"};
    // The wall at 3 has c on its left, and c is now at index 2, so the cut is 3. When c and b are
    // both gone, a at index 1 gives 2; with no survivor the cut is 0.
    EXPECT_EQ(a.remapped(old, {"d", "a", "c"}), HouseArrangement(3, {3}));
    EXPECT_EQ(a.remapped(old, {"d", "a"}), HouseArrangement(2, {2}));
    EXPECT_EQ(a.remapped(old, {"x"}), HouseArrangement(1, {0}));
    // A key found twice counts at its first index.
    EXPECT_EQ(a.remapped(old, {"c", "x", "c"}), HouseArrangement(3, {1}));
}

TEST(MenuBarIconKeys, NumbersRepeatedKeysAndLeavesCollisionsAlone) {
    EXPECT_EQ(MenuBarIconKeys::uniqued({"a", "b", "a", "a"}), (std::vector<std::string>{"a", "b", "a#2", "a#3"}));
    // A made key may equal a given one; both stay as they are.
    EXPECT_EQ(MenuBarIconKeys::uniqued({"a", "a", "a#2"}), (std::vector<std::string>{"a", "a#2", "a#2"}));
}

TEST(MenuBarIconPlacement, ClassifiesWithStrictLimits) {
    using P = MenuBarIconPlacement;
    using MenuBarIconPlacements::classify;
    EXPECT_EQ(classify(50, false, 40), P::rightOfButtons);
    EXPECT_EQ(classify(49.9, false, 40), P::hiddenByMacOS);
    EXPECT_EQ(classify(49.9, false, std::nullopt), P::hiddenByMacOS);
    // The limit is strict here too: -100 itself still counts as hidden by macOS, and only values
    // below it go to the other case.
    EXPECT_EQ(classify(-100, false, std::nullopt), P::hiddenByMacOS);
    EXPECT_EQ(classify(-100.5, true, 40), P::hiddenByKelvory);
    // A position equal to the third argument is not right of it.
    EXPECT_EQ(classify(800, false, 800), P::houseArea);
    EXPECT_EQ(classify(800, true, 900), P::keptVisibleByMacOS);
    EXPECT_EQ(classify(800, true, std::nullopt), P::keptVisibleByMacOS);
}

TEST(HouseLevels, StepsAndClicks) {
    // Clicking the level that is already current closes back to 0; otherwise the clicked level
    // becomes the current one.
    EXPECT_EQ(HouseLevels::afterClick(2, 2), 0);
    EXPECT_EQ(HouseLevels::afterClick(2, 3), 2);
    EXPECT_EQ(HouseLevels::nextLevel(0, 3), 1);
    EXPECT_EQ(HouseLevels::nextLevel(-4, 3), 1);
    EXPECT_EQ(HouseLevels::nextLevel(2, 3), 3);
    EXPECT_EQ(HouseLevels::nextLevel(3, 3), std::nullopt);
    EXPECT_EQ(HouseLevels::nextLevel(0, 0), std::nullopt);
    EXPECT_TRUE(HouseLevels::isOpen(2, 2));
    EXPECT_FALSE(HouseLevels::isOpen(3, 2));
}

TEST(HouseNotchFit, ShortfallSumsTheOpenHouses) {
    const std::map<int, double> widths{{1, 40}, {3, 25}};
    EXPECT_DOUBLE_EQ(HouseNotchFit::shortfall(0, widths, 100, 300), 200);
    // 300 - 100 - 40 - 0 - 25 = 135. A negative result, as in the next line, means there is room
    // to spare.
    EXPECT_DOUBLE_EQ(HouseNotchFit::shortfall(3, widths, 100, 300), 135);  // house 2 counts 0
    EXPECT_DOUBLE_EQ(HouseNotchFit::shortfall(1, widths, 280, 300), -20);
}

TEST(HouseNotchFit, RoundsUpToFivePointSteps) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double infinity = std::numeric_limits<double>::infinity();
    // This is the largest multiple of 5 in a 64-bit signed integer, whose maximum ends in 807.
    // Converting a double beyond that range is undefined in C++, so such input must be caught
    // before the cast.
    constexpr long long largest = 9223372036854775805LL;
    const std::pair<double, long long> cases[] = {
        {0.1, 5}, {5, 5}, {5.01, 10}, {-3, 0}, {0, 0}, {nan, 0}, {-infinity, 0},
        // Not a whole number of any integer type: the largest multiple of 5 that fits.
        {infinity, largest}, {1e300, largest}, {9.3e18, largest}, {4.0e18, 4000000000000000000LL},
    };
    for (const auto& [points, want] : cases) EXPECT_EQ(HouseNotchFit::roundedUp(points), want) << points;
}

}  // namespace
}  // namespace kelvory
