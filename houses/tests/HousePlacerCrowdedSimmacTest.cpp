// The divider placer against the simulated Mac's crowded laptop bar, in-process and in virtual
// time: the house manager's real status items, the live layout's readings and the real placer,
// on a bar whose saved values don't follow the icons' places and can't be read.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "app/StatusItems.hpp"
#include "houses/HouseArranger.hpp"
#include "houses/HouseDividerPlacer.hpp"
#include "houses/HouseManager.hpp"
#include "houses/tests/SimmacHousesTest.hpp"

namespace kelvory {
namespace {

// The crowded laptop with no other application's signature open to examination: their saved
// values go unread, and only Kelvory's own are there to go by.
testing::ProfileContents crowdedWithUnreadSignatures() {
    auto profile = simmac::Machine::readProfile("laptop-crowded");
    for (auto& application : profile["applications"]) application["unreadableSignature"] = true;
    return {profile};
}

class HousePlacerCrowdedSimmacTest : public testing::SimmacHousesTest {
protected:
    HousePlacerCrowdedSimmacTest() : SimmacHousesTest("kelvory-crowded", crowdedWithUnreadSignatures()) {
        std::vector<House> houses{{UUID::random(), "Work", "bolt"}};
        HouseStore(*defaults_, "houses.v1").save(houses);
        defaults_->set(true, HouseManager::placementDoneKey);
        // The buttons right of the notch, between Sound (170) and Bluetooth (165); the divider
        // left of every icon.
        defaults_->set(167.5, StatusItems::preferredKey(HouseManager::buttonsName));
        defaults_->set(740.0, StatusItems::preferredKey(HouseManager::dividerName(houses[0])));
        startManager();

        // More passes than the page's four: with only Kelvory's own saved values to go by, the
        // estimates of the other icons' values are far off here and each round closes in on them.
        auto makePlacer = [this](std::shared_ptr<HouseDividerHost> host, int, double settleTimeout) {
            auto settle = [system = system_, host](double timeout, double firstDelay, double stable) {
                return MenuBarLiveLayout::waitUntilSettled(system, host, timeout, firstDelay, stable);
            };
            auto step = [this](const std::string& line) { steps_.push_back(line); };
            return std::make_shared<HouseDividerPlacer>(std::move(host), 12, settleTimeout, step, settle, nullptr);
        };
        arranger_ = HouseArranger::make(manager_, HouseArranger::liveEnvironment(system_, [] { return true; },
                                                                                 makePlacer, nullptr));
    }
    ~HousePlacerCrowdedSimmacTest() override {
        arranger_->stop();
        manager_->stop();
        dispatch_.runUntilIdle();
    }

    std::shared_ptr<HouseArranger> arranger_;
    std::vector<std::string> steps_;
};

TEST_F(HousePlacerCrowdedSimmacTest, TheWallWalksAcrossTheBarRoundByRoundToItsGap) {
    arranger_->viewShown = true;
    arranger_->begin();
    ASSERT_TRUE(dispatch_.fastForwardUntil([&] { return *arranger_->phase == HouseArranger::Phase::ready; }, 30));
    const auto target = arranger_->target();
    ASSERT_TRUE(target);
    ASSERT_EQ(target->arrangement.boundary(1), 0);
    ASSERT_GE(arranger_->layout->value().houseIcons().size(), 3u);

    // Between ClipKeeper's two icons and the weather.
    arranger_->moveWall(1, 2);
    ASSERT_TRUE(dispatch_.fastForwardUntil([&] { return *arranger_->placementCount == 1; }, 300));
    const auto report = *arranger_->lastPlacement;
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->placed) << report->problem.value_or("");
    EXPECT_GT(report->rounds, 1);

    // Every round aims inside what the rounds before it measured: below each value that landed
    // the wall too far left, above each that landed it too far right.
    std::vector<double> aims;
    for (const auto& line : steps_)
        if (auto at = line.find("|1 → "); line.starts_with("  round ") && at != std::string::npos)
            aims.push_back(std::stod(line.substr(at + std::string("|1 → ").size())));
    std::vector<int> landed;
    for (const auto& line : steps_)
        if (auto at = line.find("|1 aimed at "); at != std::string::npos) {
            const auto arrow = line.find("→ ", at);
            landed.push_back(std::stoi(line.substr(arrow + std::string("→ ").size())));
        }
    ASSERT_EQ(static_cast<int>(aims.size()), report->rounds);
    ASSERT_EQ(landed.size(), aims.size());
    std::optional<double> tooFarRight, tooFarLeft;
    for (std::size_t i = 0; i < aims.size(); ++i) {
        if (tooFarRight) {
            EXPECT_GT(aims[i], *tooFarRight) << "round " << i + 1;
        }
        if (tooFarLeft) {
            EXPECT_LT(aims[i], *tooFarLeft) << "round " << i + 1;
        }
        if (landed[i] < 2) tooFarLeft = std::min(tooFarLeft.value_or(aims[i]), aims[i]);
        if (landed[i] > 2) tooFarRight = std::max(tooFarRight.value_or(aims[i]), aims[i]);
    }
    EXPECT_EQ(landed.back(), 2);
}

}  // namespace
}  // namespace kelvory
