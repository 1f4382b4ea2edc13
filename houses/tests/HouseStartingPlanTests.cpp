#include <gtest/gtest.h>

#include "houses/HouseManager.hpp"
#include "houses/HouseStartingPlan.hpp"

namespace kelvory {
namespace {

MenuBarIcon icon(std::int32_t pid, std::string bundleID, double x, double width = 22) {
    MenuBarIcon result;
    result.pid = pid;
    result.bundleID = std::move(bundleID);
    result.appName = result.bundleID;
    result.frame.origin.x = x;
    result.frame.size.width = width;
    return result;
}

// A laptop bar: a parked icon at the left edge, three applications, Kelvory's own copy, then
// Apple's items at the right end.
std::vector<MenuBarIcon> laptopBar() {
    return {icon(9, "com.parked", 2), icon(10, "com.one", 900), icon(11, "com.two", 930), icon(12, "com.pomerind.kelvory", 960),
            icon(13, "com.apple.controlcenter", 1300), icon(14, "com.apple.systemuiserver", 1330)};
}

TEST(HouseStartingPlanTest, TheButtonsGoRightOfTheRightmostOtherIconAndLeftOfControlCenter) {
    auto plan = HouseStartingPlan::make(laptopBar(), {std::nullopt, std::nullopt, 640.0}, {}, 1512, "com.pomerind.kelvory");
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->left.bundleID, "com.two");
    EXPECT_EQ(plan->leftValue, 640.0);
    ASSERT_TRUE(plan->right);
    EXPECT_EQ(plan->right->bundleID, "com.apple.controlcenter");

    // Parked icons, Apple's own and icons off the screen never stand left of the buttons.
    EXPECT_FALSE(HouseStartingPlan::make({icon(9, "com.parked", 2), icon(13, "com.apple.controlcenter", 1300),
                                          icon(15, "com.offscreen", 1600)},
                                         {}, {}, 1512, ""));
    auto noApple = HouseStartingPlan::make({icon(10, "com.one", 900)}, {}, {}, 1512, "");
    ASSERT_TRUE(noApple);
    EXPECT_FALSE(noApple->right);
    EXPECT_EQ(noApple->describe(), "com.one (estimated) and the right end");
}

TEST(HouseStartingPlanTest, WhereAppleItemsReachPastTheNotchTheButtonsGoToTheRightEnd) {
    // A notch from 656 to 856; right of the rightmost other icon Apple's items run on past it.
    const std::vector<MenuBarIcon> crowded{icon(10, "com.one", 700, 26), icon(11, "com.apple.Spotlight", 751, 26),
                                           icon(20, "com.apple.systemuiserver", 777, 82),
                                           icon(21, "com.apple.systemuiserver", 859, 82),
                                           icon(22, "com.apple.systemuiserver", 941, 82),
                                           icon(23, "com.apple.controlcenter", 1023, 82)};
    const double buttonsWidth = 36;
    // Without the notch's edge the buttons go right of Spotlight, behind the notch.
    auto behind = HouseStartingPlan::make(crowded, {}, {}, 1512, "");
    ASSERT_TRUE(behind);
    EXPECT_EQ(behind->left.pid, 11);
    // With it, they go to the right end: right of everything, far from the notch, with values
    // below any application's item's; only a landing left of Spotlight would be wrong.
    auto plan = HouseStartingPlan::make(crowded, {}, {}, 1512, "", 856, buttonsWidth);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->left.pid, 11);
    EXPECT_FALSE(plan->right);
    EXPECT_EQ(plan->describe(), "com.apple.Spotlight (estimated) and the right end");
    const auto values = plan->spots.values(3);
    EXPECT_GT(values.back(), 0);
    EXPECT_LT(values.front(), 20);
    EXPECT_EQ(plan->landing({ItemSpan{1200, 1236}}, crowded), std::nullopt);
    EXPECT_EQ(plan->landing({ItemSpan{740, 776}}, crowded), HouseStartingSpots::Landing::tooFarLeft);
    // A bar with room right of the rightmost other icon keeps the usual spot.
    auto roomy = HouseStartingPlan::make(laptopBar(), {}, {}, 1512, "com.pomerind.kelvory", 856, buttonsWidth);
    ASSERT_TRUE(roomy);
    EXPECT_EQ(roomy->left.bundleID, "com.two");
}

TEST(HouseStartingPlanTest, RepeatedMissesOnOneSideMoveTheSpotTwiceAsFarEachTime) {
    HouseStartingSpots spots({1000, std::nullopt}, std::nullopt, {}, 1512);  // 435 … 495
    using Landing = HouseStartingSpots::Landing;
    std::vector<double> lowers;
    for (int attempt = 0; attempt < 4; ++attempt) {
        spots.update(Landing::tooFarLeft, spots.values(2).back());
        lowers.push_back(spots.lower);
    }
    // After the first miss the open side moves by the bracket's width, then by twice the width.
    for (std::size_t k = 2; k < lowers.size(); ++k)
        EXPECT_GT(lowers[k - 1] - lowers[k], 1.5 * (lowers[k - 2] - lowers[k - 1])) << k;
    EXPECT_LT(lowers.back(), 0) << "four tries reach from 435 past the screen's right end";
}

TEST(HouseStartingPlanTest, ValuesPutTheLastDividerLeftmostAndTheButtonsRightmost) {
    auto plan = HouseStartingPlan::make(laptopBar(), {}, {}, 1512, "com.pomerind.kelvory");
    ASSERT_TRUE(plan);
    std::vector<House> houses{{UUID::random(), "House 1", "tray.full"}, {UUID::random(), "House 2", "star"}};
    auto values = plan->values(houses);
    ASSERT_EQ(values.size(), 3u);
    const double last = values.at(HouseManager::dividerName(houses[1]));
    const double first = values.at(HouseManager::dividerName(houses[0]));
    const double buttons = values.at(HouseManager::buttonsName);
    EXPECT_GT(last, first);
    EXPECT_GT(first, buttons);
    EXPECT_LT(last, plan->spots.upper);
    EXPECT_GT(buttons, plan->spots.lower);
}

TEST(HouseStartingPlanTest, LandingJudgesTheButtonsAgainstBothNeighbours) {
    auto plan = HouseStartingPlan::make(laptopBar(), {}, {}, 1512, "com.pomerind.kelvory");
    ASSERT_TRUE(plan);
    const auto bar = laptopBar();
    using Landing = HouseStartingSpots::Landing;
    const struct {
        double minX;
        std::optional<Landing> landing;
    } cases[] = {
        {1000, std::nullopt},
        {1290, std::nullopt},               // within 4 points of Control Center
        {1300, Landing::tooFarRight},
        {940, Landing::tooFarLeft},         // inside the left neighbour
        {948, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.minX);
        EXPECT_EQ(plan->landing({ItemSpan{c.minX, c.minX + 14}}, bar), c.landing);
    }
    EXPECT_EQ(plan->landing({}, bar), std::nullopt);
    EXPECT_EQ(plan->landing({ItemSpan{940, 954}}, {}), std::nullopt);  // the neighbours are gone
}

}  // namespace
}  // namespace kelvory
