/*
 * Drives PaperGrain with hand-made pen updates and checks the ticks, counters and anchor that
 * result. Each update drags an anchor that trails the pen on a leash of 0.25. The anchor's own
 * movement gathers in travelled, and each full spacing of it (0.75 for medium) is a boundary that
 * is either emitted as a tick or counted in dropped. State carries over between calls, so a test
 * first sends a pen-down update to place the anchor. The later tests cover construction limits,
 * the strength mapping, the synthetic stroke and the test clock.
 */
#include <gtest/gtest.h>

#include <limits>

#include "tablet/pipeline/PaperGrain.hpp"

namespace kelvory {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

PaperGrain mediumGrain() {
    return PaperGrain(PaperGrain::Coarseness::medium, PaperGrain::defaultMinimumInterval);
}

TEST(PaperGrainTest, WiggleWithinTheLeashNeverTicks) {
    PaperGrain g = mediumGrain();
    g.update(true, 1, Vec2(10, 10), 0, 1);
    for (int i = 1; i < 200; ++i) {
        const double d = (i % 2 ? 0.25 : -0.2);
        EXPECT_FALSE(g.update(true, 1, Vec2(10 + d, 10), i * 0.01, 1));
    }
    EXPECT_EQ(g.emitted, 0);
    EXPECT_EQ(g.travelled, 0);
}

// A move of 2.55 drags the anchor 2.3, which holds three boundaries of 0.75: one ticks, two are
// dropped and 0.05 stays in travelled. A move of 0.95 drags it 0.7, short of a boundary, and keeps
// all of that.
TEST(PaperGrainTest, OneCallGivesAtMostOneTickAndCountsTheRest) {
    struct Case {
        double move;
        int emitted, dropped;
        double travelled;
    } cases[] = {{0.25 + 0.75, 1, 0, 0}, {0.25 + 2.3, 1, 2, 0.05}, {0.25 + 0.7, 0, 0, 0.7}};
    for (const Case& c : cases) {
        PaperGrain g = mediumGrain();
        g.update(true, 1, Vec2(0, 0), 0, 0.5);
        const auto tick = g.update(true, 1, Vec2(c.move, 0), 0.1, 0.5);
        EXPECT_EQ(tick.has_value(), c.emitted == 1) << c.move;
        EXPECT_EQ(g.emitted, c.emitted);
        EXPECT_EQ(g.dropped, c.dropped);
        EXPECT_NEAR(g.travelled, c.travelled, 1e-9);
        EXPECT_NEAR(g.anchor->x, c.move - 0.25, 1e-12);
        if (tick) {
            EXPECT_EQ(*tick, (PaperGrain::Tick{0.1, 0.75}));
        }
    }
}

TEST(PaperGrainTest, RateLimitDropsBoundariesAndConsumesTheirTravel) {
    struct Case {
        double after;
        bool plays;
    } cases[] = {{0.005, false}, {0.008, true}};
    for (const Case& c : cases) {
        PaperGrain g = mediumGrain();
        g.update(true, 1, Vec2(0, 0), 1.0, 1);
        ASSERT_TRUE(g.update(true, 1, Vec2(1.0, 0), 1.0, 1));
        // The first tick left the anchor at 0.75, so this move drags it to 1.5, exactly one more
        // boundary. Only the time since the last tick decides whether it plays; travelled ends at
        // 0 either way.
        EXPECT_EQ(g.update(true, 1, Vec2(1.75, 0), 1.0 + c.after, 1).has_value(), c.plays) << c.after;
        EXPECT_EQ(g.dropped, c.plays ? 0 : 1);
        EXPECT_NEAR(g.travelled, 0, 1e-9);
    }
}

// Each call may count up to 1e9 boundaries: three such calls already pass 32 bits.
TEST(PaperGrainTest, HugeStrokesAddUpBeyondThirtyTwoBits) {
    PaperGrain g(PaperGrain::minimumSpacing, 1000);
    g.update(true, 1, Vec2(0, 0), 0, 1);
    ASSERT_TRUE(g.update(true, 1, Vec2(1, 0), 1000, 1));
    const std::int64_t before = g.dropped;
    // At spacing 0.1 a move of 1e9 crosses far more boundaries than the cap of 1e9 per call. The
    // times stay within the interval of 1000 after the first tick, so these calls only add to
    // dropped.
    for (int i = 1; i <= 3; ++i) EXPECT_FALSE(g.update(true, 1, Vec2(1 + i * 1e9, 0), 1000 + i, 1));
    EXPECT_EQ(g.emitted, 1);
    EXPECT_EQ(g.dropped - before, 3'000'000'000LL);
}

// Finite positions whose distance overflows never leave the grain without an anchor or count.
TEST(PaperGrainTest, AJumpTooFarToMeasureStartsOverFromThere) {
    PaperGrain g = mediumGrain();
    g.update(true, 1, Vec2(-1e308, 0), 0, 1);
    // The distance of 2e308 overflows to infinity, so it cannot be turned into travel.
    EXPECT_FALSE(g.update(true, 1, Vec2(1e308, 0), 0.1, 1));
    EXPECT_EQ(g.anchor, Vec2(1e308, 0));
    EXPECT_EQ(g.travelled, 0);
    EXPECT_FALSE(g.update(true, 1, Vec2(-1e308, 0), 0.2, 1));
    EXPECT_TRUE(g.update(true, 1, Vec2(-1e308, 1.25), 0.3, 1));
    EXPECT_EQ(g.emitted, 1);
}

TEST(PaperGrainTest, NewFingerOrMissingPositionStartsAFreshStroke) {
    PaperGrain g = mediumGrain();
    g.update(true, 1, Vec2(0, 0), 0, 1);
    // Leaves 0.25 in travelled, which the change of finger must clear.
    g.update(true, 1, Vec2(0.5, 0), 0.1, 1);
    EXPECT_FALSE(g.update(true, 2, Vec2(50, 0), 0.2, 1));  // far away, other finger
    EXPECT_EQ(g.fingerID, 2);
    EXPECT_EQ(g.anchor, Vec2(50, 0));
    EXPECT_EQ(g.travelled, 0);
    EXPECT_FALSE(g.update(true, 2, std::nullopt, 0.3, 1));
    EXPECT_TRUE(g.penDown);
    EXPECT_FALSE(g.anchor);
    // With no anchor to measure from, this position becomes the anchor and the jump from 50 to 80
    // adds no travel.
    EXPECT_FALSE(g.update(true, 2, Vec2(80, 0), 0.4, 1));
    EXPECT_EQ(g.anchor, Vec2(80, 0));
    EXPECT_FALSE(g.update(false, 2, Vec2(90, 0), 0.5, 1));
    EXPECT_FALSE(g.penDown);
    EXPECT_FALSE(g.fingerID);
}

TEST(PaperGrainTest, NonFiniteInput) {
    PaperGrain g = mediumGrain();
    g.update(true, 1, Vec2(0, 0), 0, 1);
    g.update(true, 1, Vec2(0.5, 0), 0.1, 1);
    const PaperGrain before = g;
    EXPECT_FALSE(g.update(true, 1, Vec2(5, 0), nan, 1));  // a non-finite time changes nothing
    // Even a lift is ignored when its time is not finite, so penDown stays true.
    EXPECT_FALSE(g.update(false, 1, Vec2(5, 0), inf, 1));
    EXPECT_EQ(g.anchor, before.anchor);
    EXPECT_EQ(g.travelled, before.travelled);
    EXPECT_TRUE(g.penDown);
    EXPECT_FALSE(g.update(true, 1, Vec2(nan, 0), 0.2, 1));  // a non-finite position is absent
    EXPECT_FALSE(g.anchor);
    EXPECT_TRUE(g.penDown);
    g.update(true, 1, Vec2(0, 0), 0.3, 1);
    // A NaN pressure counts as 0, which gives the lowest strength instead of suppressing the tick.
    const auto tick = g.update(true, 1, Vec2(1.0, 0), 0.4, nan);
    ASSERT_TRUE(tick);
    EXPECT_EQ(tick->strength, 0.5);
}

TEST(PaperGrainTest, ConstructionAndReset) {
    const PaperGrain small(0.05, -1);
    EXPECT_EQ(small.spacing, 0.1);
    EXPECT_EQ(small.minimumInterval, 0);
    EXPECT_EQ(small.rateCap(), inf);
    EXPECT_EQ(PaperGrain(nan, nan).spacing, 0.1);
    EXPECT_EQ(PaperGrain(PaperGrain::Coarseness::coarse, 0.01).spacing, 1.25);
    EXPECT_DOUBLE_EQ(PaperGrain(1, 0.008).rateCap(), 125);

    PaperGrain g = mediumGrain();
    g.update(true, 1, Vec2(0, 0), 0, 1);
    g.update(true, 1, Vec2(3, 0), 1, 1);
    // The fields can be set directly to values the constructor would have limited. reset() applies
    // the same limits again, besides clearing the counts this stroke left.
    g.spacing = 0.01;
    g.minimumInterval = -4;
    g.reset();
    EXPECT_EQ(g.emitted, 0);
    EXPECT_EQ(g.dropped, 0);
    EXPECT_EQ(g.lastTick, -inf);
    EXPECT_EQ(g.spacing, 0.1);
    EXPECT_EQ(g.minimumInterval, 0);
    EXPECT_FALSE(g.penDown);
}

// Strength is 0.5 + 0.5 * pressure with the pressure held to 0..1, so infinity gives 1 and NaN
// gives 0.5.
TEST(PaperGrainTest, StrengthTable) {
    struct Case {
        double pressure, strength;
    } cases[] = {{0, 0.5}, {0.5, 0.75}, {2, 1}, {-1, 0.5}, {nan, 0.5}, {inf, 1}};
    for (const Case& c : cases) EXPECT_EQ(PaperGrain::strength(c.pressure), c.strength) << c.pressure;
}

TEST(PaperGrainTest, SyntheticStrokeOfTheGrainTest) {
    const auto s = PaperGrain::syntheticStroke(2, 125, 25, 150, 80);
    ASSERT_EQ(s.size(), 251u);
    EXPECT_EQ(s.front(), (PaperGrain::Sample{0, Vec2(0, 0)}));
    EXPECT_DOUBLE_EQ(s.back().time, 2);
    // The speed rises linearly, taken at the end of each interval.
    EXPECT_NEAR(s[1].position.x, (25 + 125 * (1.0 / 125) / 2) / 125, 1e-12);
    double travelled = 0;
    for (std::size_t i = 1; i < s.size(); ++i) travelled += (25 + 125 * (i / 125.0) / 2) / 125;
    // The path runs back and forth over a width of 80, so it repeats every 160. The travel of
    // 175.5 folds to 15.5, on the way out again after one full round trip.
    const double folded = std::fmod(travelled, 160);
    EXPECT_NEAR(s.back().position.x, folded > 80 ? 160 - folded : folded, 1e-9);
    for (const auto& sample : s) {
        EXPECT_GE(sample.position.x, 0);
        EXPECT_LE(sample.position.x, 80);
        EXPECT_EQ(sample.position.y, 0);
    }
    EXPECT_TRUE(PaperGrain::syntheticStroke(0, 125, 25, 150, 80).empty());
    EXPECT_TRUE(PaperGrain::syntheticStroke(2, -1, 25, 150, 80).empty());
    EXPECT_TRUE(PaperGrain::syntheticStroke(2, 125, 25, 150, 0).empty());
    EXPECT_TRUE(PaperGrain::syntheticStroke(inf, 125, 25, 150, 80).empty());
    // This would need about 1e18 samples, so the request is refused with an empty stroke.
    EXPECT_TRUE(PaperGrain::syntheticStroke(1e9, 1e9, 25, 150, 80).empty());
}

// A time slightly late is snapped back to the schedule; the tolerance lies between 0.0039 and
// 0.0041.
TEST(PaperGrainTest, TestClockKeepsOnTimeSamplesOnSchedule) {
    EXPECT_EQ(PaperGrain::testClock(1.0, 1.0039), 1.0);
    EXPECT_EQ(PaperGrain::testClock(1.0, 1.0041), 1.0041);
}

TEST(PaperGrainTest, CoarsenessTable) {
    EXPECT_EQ(title(PaperGrain::Coarseness::fine), "Fine");
    EXPECT_EQ(spacing(PaperGrain::Coarseness::fine), 0.5);
    EXPECT_EQ(fromRawValue<PaperGrain::Coarseness>("coarse"), PaperGrain::Coarseness::coarse);
    EXPECT_FALSE(fromRawValue<PaperGrain::Coarseness>("Coarse"));
}

}  // namespace
}  // namespace kelvory
