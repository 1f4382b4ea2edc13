/*
 * Checks the value types behind fan control with plain numbers, without any hardware. Limits hold
 * speeds in range, a curve turns a temperature into a speed within those limits, and the smoother
 * eases from one speed to the next over time. A configuration holds either modes per fan or one
 * common limit, and sanitized() fits it to the fans present. Several cases use NaN, infinity or
 * missing readings to pin what happens when a sensor or fan reports nonsense.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "smc/FanConfiguration.hpp"
#include "smc/FanNaming.hpp"
#include "smc/SpeedSmoother.hpp"

namespace kelvory {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

TEST(FanLimits, Clamp) {
    // Finite speeds are raised to the minimum or 500, whichever is higher, and then capped at the
    // maximum. So with {0, 5800} 100 gives 500, but with {0, 400} the cap comes last and gives
    // 400. Infinity takes the maximum; NaN and minus infinity take the reported minimum as it is,
    // even 0.
    struct Case {
        FanLimits limits;
        double rpm;
        double expected;
    } cases[] = {
        {{1200, 5800}, 300, 1200},  {{1200, 5800}, 6000, 5800}, {{1200, 5800}, 3000, 3000},
        {{1200, 5800}, inf, 5800},  {{1200, 5800}, nan, 1200},  {{1200, 5800}, -inf, 1200},
        {{0, 5800}, 100, 500},      {{0, 5800}, -inf, 0},       {{0, 400}, 100, 400},
        {{0, 400}, 10000, 400},     {{0, 400}, -50, 400},
    };
    for (const auto& c : cases) EXPECT_EQ(c.limits.clamp(c.rpm), c.expected) << c.limits.minimum << " " << c.rpm;
}

TEST(FanLimits, Sanity) {
    // 500 and 15000 are themselves allowed, and the minimum must lie strictly below the maximum.
    EXPECT_TRUE((FanLimits{500, 15000}.isSane()));
    EXPECT_FALSE((FanLimits{499, 5000}.isSane()));
    EXPECT_FALSE((FanLimits{1200, 1200}.isSane()));
    EXPECT_FALSE((FanLimits{1200, 15001}.isSane()));
    EXPECT_FALSE((FanLimits{nan, 5000}.isSane()));
    EXPECT_FALSE((FanLimits{1200, inf}.isSane()));
}

TEST(FanLimits, Fraction) {
    FanLimits limits{1000, 6000};
    EXPECT_EQ(limits.fraction(3500), 0.5);
    EXPECT_EQ(limits.fraction(500), 0);
    EXPECT_EQ(limits.fraction(7000), 1);
    // An empty range gives 0 instead of dividing by zero.
    EXPECT_EQ((FanLimits{2000, 2000}.fraction(3000)), 0);
}

TEST(FanHardwareMode, FromRawByte) {
    EXPECT_EQ(FanHardwareMode::fromRaw(0), FanHardwareMode::automatic());
    EXPECT_EQ(FanHardwareMode::fromRaw(1), FanHardwareMode::manual());
    EXPECT_EQ(FanHardwareMode::fromRaw(3), FanHardwareMode::system());
    // A byte without a named mode is kept, so two unknown modes are equal only if their bytes are.
    EXPECT_EQ(FanHardwareMode::fromRaw(2), FanHardwareMode::unknown(2));
    EXPECT_NE(FanHardwareMode::fromRaw(2), FanHardwareMode::unknown(4));
    EXPECT_TRUE(FanHardwareMode::fromRaw(1).isManual());
    EXPECT_FALSE(FanHardwareMode::fromRaw(3).isManual());
}

TEST(FanNaming, Names) {
    // The arguments are index, fan count and model. A single fan needs no number, two fans get
    // sides only on certain models, and otherwise the name is the index plus one.
    EXPECT_EQ(FanNaming::name(0, 1, "Mac16,8"), "Fan");
    EXPECT_EQ(FanNaming::name(0, 2, "MacBookPro18,3"), "Left fan");
    EXPECT_EQ(FanNaming::name(1, 2, "Mac15,7"), "Right fan");
    EXPECT_EQ(FanNaming::name(0, 2, "Mac14,3"), "Fan 1");
    EXPECT_EQ(FanNaming::name(1, 2, "Mac14,3"), "Fan 2");
    EXPECT_EQ(FanNaming::name(2, 3, "MacBookPro18,3"), "Fan 3");
    EXPECT_EQ(FanNaming::name(0, 0, "Mac16,8"), "Fan 1");
}

TEST(SensorCurve, TargetRPM) {
    SensorCurve curve{"cpu.hottest", 50, 85};
    FanLimits fan{1200, 5800};
    EXPECT_EQ(curve.targetRPM(40, fan), 1200);
    // 67.5 is halfway from 50 to 85, so the speed is 1200 plus half of 4600, which is 3500.
    EXPECT_EQ(curve.targetRPM(67.5, fan), 3500);
    EXPECT_EQ(curve.targetRPM(90, fan), 5800);
    // Without a usable temperature the curve asks for full speed, so a lost sensor can't leave the
    // fan slow.
    EXPECT_EQ(curve.targetRPM(std::nullopt, fan), 5800);
    EXPECT_EQ(curve.targetRPM(nan, fan), 5800);
    // At the start temperature the curve gives the minimum, 0 here, which clamping then raises to
    // 500.
    EXPECT_EQ(curve.targetRPM(50, FanLimits{0, 5800}), 500);
}

TEST(SensorCurve, Normalized) {
    // The start is held to 20 to 105 first, then full speed to between start plus 5 and 110. For
    // 10 and 15 the start becomes 20, which pushes full speed to 25.
    struct Case {
        double low, high, start, full;
    } cases[] = {{10, 15, 20, 25}, {100, 100, 100, 105}, {108, 200, 105, 110}, {107, 108, 105, 110},
                 {60, 62, 60, 65}, {50, 85, 50, 85}};
    for (const auto& c : cases) {
        auto n = SensorCurve{"x", c.low, c.high}.normalized();
        EXPECT_EQ(n.lowCelsius, c.start) << c.low;
        EXPECT_EQ(n.highCelsius, c.full) << c.low;
        EXPECT_EQ(n.sensorID, "x");
    }
    // A curve 10...15 follows like 20...25.
    EXPECT_EQ((SensorCurve{"x", 10, 15}.targetRPM(22.5, FanLimits{1000, 5000})), 3000);
    EXPECT_EQ(SensorCurve::defaultCurve("cpu.average"), (SensorCurve{"cpu.average", 50, 85}));
}

TEST(SpeedSmoother, RampsDeadbandAndClock) {
    SpeedSmoother s;
    FanLimits fan{1200, 5800};
    // With no earlier speed the first target is taken at once.
    EXPECT_EQ(s.next(3000, 100, fan), 3000);
    // Speeding up is limited to 800 rpm per second, so one second leads from 3000 to 3800.
    EXPECT_EQ(s.next(5000, 101, fan), 3800);
    // 20 rpm away is too small a change to act on, so the speed stays.
    EXPECT_EQ(s.next(3820, 102, fan), 3800);
    EXPECT_EQ(s.currentRPM(), 3800);
    // Slowing down is gentler, 150 rpm per second. The drop is for one second, not two, so the
    // call that held the speed still moved the clock on.
    EXPECT_EQ(s.next(1200, 103, fan), 3650);
    EXPECT_EQ(s.next(1200, 163, fan), 2150);  // a 60 s gap counts as 10 s
    EXPECT_EQ(s.next(5800, 150, fan), 2150);  // the clock went backwards: no movement
}

TEST(SpeedSmoother, TargetsAtTheLimitsIgnoreTheDeadband) {
    SpeedSmoother s;
    FanLimits fan{1200, 5800};
    // Starts 20 rpm below the maximum, a gap the deadband would otherwise ignore. A target held to
    // a limit must still get there, or the fan would never quite reach full speed.
    s.next(5780, 0, fan);
    EXPECT_EQ(s.next(5900, 1, fan), 5800);
}

TEST(SpeedSmoother, SmoothTemperature) {
    SpeedSmoother s;
    EXPECT_EQ(s.smoothTemperature(50), 50);
    // A new reading moves the value by 35 % of the difference: 50 plus 0.35 times 10.
    EXPECT_EQ(s.smoothTemperature(60), 53.5);
    // A missing or NaN reading returns nothing and leaves the stored 53.5 untouched.
    EXPECT_FALSE(s.smoothTemperature(std::nullopt));
    EXPECT_FALSE(s.smoothTemperature(nan));
    EXPECT_EQ(s.smoothedCelsius(), 53.5);
    s.reset();
    EXPECT_FALSE(s.smoothedCelsius());
    EXPECT_FALSE(s.currentRPM());
}

TEST(FanConfiguration, ModesAndLimitExcludeEachOther) {
    auto c = FanConfiguration::limit(4000);
    c.setMode(FanControlMode::constant(3000), 0);
    EXPECT_FALSE(c.limitRPM);
    EXPECT_EQ(c.mode(0), FanControlMode::constant(3000));
    c.setMode(FanControlMode::constant(2000), 1);
    // Automatic is stored as no entry at all, and a fan without an entry, such as 7, reads as
    // automatic.
    c.setMode(FanControlMode::automatic(), 1);
    EXPECT_FALSE(c.modes.contains(1));
    EXPECT_EQ(c.mode(7), FanControlMode::automatic());
    c.setLimit(4000);
    EXPECT_TRUE(c.modes.empty());
    c.setLimit(std::nullopt);
    EXPECT_TRUE(c.isAllAutomatic());

    // make() keeps the same rules as the setters: automatic entries are dropped, and a limit given
    // together with modes wins.
    auto made = FanConfiguration::make({{0, FanControlMode::automatic()}, {1, FanControlMode::constant(2000)}}, std::nullopt);
    EXPECT_EQ(made.modes.size(), 1u);
    EXPECT_TRUE((FanConfiguration::make({{1, FanControlMode::constant(2000)}}, 3000).modes.empty()));
}

TEST(FanConfiguration, LimitRange) {
    auto range = FanConfiguration::limitRange({{0, {1200, 5800}}, {1, {1000, 6000}}});
    EXPECT_EQ(range, (RPMRange{1200, 6000}));
    // When the highest maximum lies below the highest minimum, the upper end is raised to the
    // lower one, so the range is never reversed.
    EXPECT_EQ(FanConfiguration::limitRange({{0, {2000, 1500}}}), (RPMRange{2000, 2000}));
    EXPECT_FALSE(FanConfiguration::limitRange({}));
    // A limit that isn't a number doesn't poison the range.
    EXPECT_EQ(FanConfiguration::limitRange({{0, {nan, 5000}}, {1, {1200, nan}}}), (RPMRange{1200, 5000}));
    EXPECT_FALSE(FanConfiguration::limitRange({{0, {nan, nan}}}));
}

TEST(FanConfiguration, Sanitized) {
    FanLimitsMap fans{{0, {1200, 5800}}};
    EXPECT_EQ(FanConfiguration::limit(9000).sanitized(fans).limitRPM, 5800);
    EXPECT_EQ(FanConfiguration::limit(300).sanitized(fans).limitRPM, 1200);
    // With no fans there is no range to hold the limit to, so it stays; modes, by contrast, are
    // dropped for fans that aren't there.
    EXPECT_EQ(FanConfiguration::limit(300).sanitized({}).limitRPM, 300);

    FanConfiguration c;
    // Assigned directly instead of through setMode(), which would discard an automatic entry like
    // the one tested below before sanitized() could see it.
    c.modes = {{0, FanControlMode::constant(9000)}, {3, FanControlMode::constant(2000)}};
    auto s = c.sanitized(fans);
    EXPECT_EQ(s.modes, (std::map<int, FanControlMode>{{0, FanControlMode::constant(5800)}}));

    c.modes = {{0, FanControlMode::automatic()}};
    EXPECT_TRUE(c.sanitized(fans).modes.empty());

    c.modes = {{0, FanControlMode::sensorBased({"cpu.hottest", 10, 15})}};
    EXPECT_EQ(c.sanitized(fans).mode(0), FanControlMode::sensorBased({"cpu.hottest", 20, 25}));
    EXPECT_TRUE(c.sanitized({}).modes.empty());
}

}  // namespace
}  // namespace kelvory
