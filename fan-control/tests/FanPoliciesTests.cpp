/*
 * Checks four small fan policies on plain values and explicit times, without an SMC: estimating
 * macOS's wishes, holding work back until a full wake, deciding what to do with fans on stopping,
 * and thinning out repeated log lines. The estimator, the gate and the coalescer remember earlier
 * calls, so the order of calls within their tests matters.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "fan-control/FanLogCoalescer.hpp"
#include "fan-control/FanStopDecision.hpp"
#include "fan-control/FanWakeGate.hpp"
#include "fan-control/FanWishEstimator.hpp"

namespace kelvory {
namespace {

TEST(FanWishEstimator, PlausibleWishes) {
    EXPECT_EQ(FanWishEstimator::plausibleWish(0.0), 0.0);
    EXPECT_EQ(FanWishEstimator::plausibleWish(14999.0), 14999.0);
    // The range includes 0 but not 15000; NaN and infinity have to be turned down as well.
    for (double bad : {15000.0, -1.0, double(NAN), double(INFINITY)}) {
        EXPECT_EQ(FanWishEstimator::plausibleWish(bad), std::nullopt);
    }
    EXPECT_EQ(FanWishEstimator::plausibleWish(std::nullopt), std::nullopt);
}

TEST(FanWishEstimator, LearnsRatiosOnlyFromTargetsInsideTheRange) {
    std::map<int, FanLimits> limits{{0, {1200, 6000}}, {1, {1200, 6000}}, {2, {1200, 6000}}};
    FanWishEstimator estimator;
    EXPECT_FALSE(estimator.update({{0, 1250}, {1, 2000}}, limits));  // fan 0 only 50 above its minimum
    EXPECT_TRUE(estimator.ratios.empty());
    // Fan 0 is the reference: 2200 / 2000 gives 1.1 for fan 1, while 5000 / 2000 = 2.5 is too far
    // off to be learned.
    EXPECT_TRUE(estimator.update({{0, 2000}, {1, 2200}, {2, 5000}}, limits));  // fan 2 at 2.5×
    EXPECT_DOUBLE_EQ(estimator.ratios.at(1), 1.1);
    EXPECT_FALSE(estimator.ratios.contains(2));
    EXPECT_EQ(estimator.measured, (std::set<int>{1}));
    // The result tells whether a ratio changed noticeably, so false doesn't mean the new value was
    // dropped: 2210 / 2000 = 1.105 is kept.
    EXPECT_FALSE(estimator.update({{0, 2000}, {1, 2210}}, limits));  // 0.005 off: stored, no change
    EXPECT_DOUBLE_EQ(estimator.ratios.at(1), 1.105);
}

TEST(FanWishEstimator, EstimatesWithKnownRatiosClamped) {
    auto ratios = FanWishEstimator::knownRatios("Mac16,8");
    std::map<int, FanLimits> limits{{0, {1000, 5000}}, {1, {1000, 5000}}, {2, {2500, 5000}}};
    // Fan 1's ratio is 1.08, so 2000 becomes 2160. Fan 2 is lifted to its minimum of 2500.
    auto wishes = FanWishEstimator::estimate(limits, ratios, 2000);
    EXPECT_EQ(wishes.at(0), 2000);
    EXPECT_DOUBLE_EQ(wishes.at(1), 2160);
    EXPECT_EQ(wishes.at(2), 2500);
    // 4900 × 1.08 = 5292, cut to the maximum of 5000.
    EXPECT_EQ(FanWishEstimator::estimate(limits, ratios, 4900).at(1), 5000);
    EXPECT_TRUE(FanWishEstimator::knownRatios("MacBookPro18,1").empty());
}

TEST(FanWakeGate, OpensOnlyAtAFullWake) {
    FanWakeGate gate;
    EXPECT_FALSE(gate.poweredOn());
    gate.sleep();
    // The result is true once per sleep, and powering on leaves the gate shut.
    EXPECT_TRUE(gate.poweredOn());
    EXPECT_FALSE(gate.isOpen());
    EXPECT_FALSE(gate.poweredOn());
    EXPECT_TRUE(gate.fullWake());
    EXPECT_TRUE(gate.isOpen());
    EXPECT_FALSE(gate.fullWake());
    gate.sleep();
    // A full wake opens the gate even when no power-on came first.
    EXPECT_TRUE(gate.fullWake());
}

TEST(FanStopDecision, KeepsFansOnlyWithinAMinuteOfAnUpdateQuit) {
    // The time of stopping is 100 s. A quit at 40.1 is 59.9 s old and counts; at 40 it is a full
    // minute old and doesn't, nor does one at 101, in the future. A recent quit wins even when no
    // fans are held.
    struct Case {
        std::optional<double> quitAt;
        bool holds;
        FanStopDecision expected;
    } cases[] = {
        {std::nullopt, true, FanStopDecision::giveBack},   {std::nullopt, false, FanStopDecision::nothingToGiveBack},
        {40.1, true, FanStopDecision::keepForUpdate},      {40, true, FanStopDecision::giveBack},
        {101, true, FanStopDecision::giveBack},            {100, false, FanStopDecision::keepForUpdate},
    };
    for (auto c : cases) {
        EXPECT_EQ(FanStop::decide(c.quitAt, c.holds, 100), c.expected) << c.quitAt.value_or(-1);
    }
}

TEST(FanLogCoalescer, HoldsBackRepeatsForTenMinutes) {
    FanLogCoalescer log;
    EXPECT_EQ(log.coalesce("a", "k", 0), "a");
    EXPECT_EQ(log.coalesce("a", "k", 599), std::nullopt);
    EXPECT_EQ(log.coalesce("b", "other", 599), "b");
    // The repeat at 599 s was held back, so this line carries a count. Nothing was held back
    // between 600 and 1200 s, so the next one is plain.
    EXPECT_EQ(log.coalesce("a", "k", 600), "a (again: 2 times in the last 10 min)");
    EXPECT_EQ(log.coalesce("a", "k", 1200), "a");
}

}  // namespace
}  // namespace kelvory
