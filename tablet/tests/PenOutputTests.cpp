/*
 * Checks the output side of the pen and the helpers that shape its values. PenOutput turns calls
 * into proximity, move, down, drag and up events and remembers its state, so begin() must come
 * before the others and the order of calls decides which event appears. PressGate decides whether
 * a button press becomes a pen press, PenPressure maps raw readings to output pressure, and
 * ScalarSmoother and OneEuroFilter smooth values over successive calls. The tests compare exact
 * event sequences and work the filter equations out by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "tablet/pipeline/OneEuroFilter.hpp"
#include "tablet/pipeline/PenOutput.hpp"
#include "tablet/pipeline/PenPressure.hpp"
#include "tablet/pipeline/PressGate.hpp"

namespace kelvory {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
using Event = PenOutput::Event;
using Events = std::vector<Event>;

// Copies the events into a vector so that they compare directly with the expected lists.
Events v(const PenOutput::Events& e) {
    return Events(e.begin(), e.end());
}

// Before begin() each of these calls returns no events, so no stroke can appear without a
// proximity event first. A second begin() is silent too.
TEST(PenOutputTest, NothingButEnteringHappensOutOfProximity) {
    PenOutput out;
    EXPECT_EQ(v(out.aim({1, 2})), Events{});
    EXPECT_EQ(v(out.press({1, 2}, 0.5)), Events{});
    EXPECT_EQ(v(out.pressure(0.5)), Events{});
    EXPECT_EQ(v(out.release()), Events{});
    EXPECT_EQ(v(out.reenter()), Events{});
    EXPECT_EQ(v(out.finish()), Events{});
    EXPECT_EQ(v(out.begin()), Events{Event::proximity(true)});
    EXPECT_EQ(v(out.begin()), Events{});
}

// The event depends on whether the pen is down: aim() moves when up and drags when down, with the
// last pressure. reenter() repeats the proximity event only while up. pressure() reuses the last
// position and emits only if the clamped value changed, so 4.0 after 1.3 gives nothing, as both
// become 1.
TEST(PenOutputTest, StrokeSequence) {
    PenOutput out;
    out.begin();
    EXPECT_EQ(v(out.aim({1, 2})), Events{Event::move({1, 2})});
    EXPECT_EQ(v(out.reenter()), Events{Event::proximity(true)});
    EXPECT_EQ(v(out.press({3, 4}, 0.6)), Events{Event::down({3, 4}, 0.6)});
    EXPECT_EQ(v(out.reenter()), Events{});
    EXPECT_EQ(v(out.aim({5, 6})), Events{Event::drag({5, 6}, 0.6)});
    // A press while already down becomes a drag, since a second down without an up would break the
    // pairing.
    EXPECT_EQ(v(out.press({7, 8}, 0.7)), Events{Event::drag({7, 8}, 0.7)});  // second press
    EXPECT_EQ(v(out.pressure(0.8)), Events{Event::drag({7, 8}, 0.8)});
    EXPECT_EQ(v(out.pressure(0.8)), Events{});
    EXPECT_EQ(v(out.pressure(1.3)), Events{Event::drag({7, 8}, 1.0)});
    EXPECT_EQ(v(out.pressure(4.0)), Events{});  // clamps to the same 1
    EXPECT_EQ(v(out.release()), Events{Event::up({7, 8})});
    EXPECT_EQ(out.lastPressure, 0);
    EXPECT_EQ(v(out.release()), Events{});
}

// Pressure is held to 0..1, but a value that is not finite becomes 0, so infinity does not turn
// into full pressure.
TEST(PenOutputTest, PressClampsPressure) {
    struct Case {
        double in, out;
    } cases[] = {{1.7, 1}, {nan, 0}, {-0.5, 0}, {std::numeric_limits<double>::infinity(), 0}, {0.25, 0.25}};
    for (const Case& c : cases) {
        PenOutput out;
        out.begin();
        EXPECT_EQ(v(out.press({0, 0}, c.in)), Events{Event::down({0, 0}, c.out)}) << c.in;
    }
}

// The up event must precede leaving proximity, so that no stroke is left open. A pen that is not
// down only leaves, and a second finish() finds nothing to end.
TEST(PenOutputTest, FinishReleasesThenLeaves) {
    PenOutput down;
    down.begin();
    down.press({1, 1}, 0.5);
    EXPECT_EQ(v(down.finish()), (Events{Event::up({1, 1}), Event::proximity(false)}));
    EXPECT_FALSE(down.inProximity);
    PenOutput up;
    up.begin();
    EXPECT_EQ(v(up.finish()), Events{Event::proximity(false)});
    EXPECT_EQ(v(up.finish()), Events{});
}

// One or two fingers wait as pending, or press at once with force. Zero or three fingers are
// ignored even with force.
TEST(PressGateTest, ButtonDownByFingerCount) {
    struct Case {
        int fingers;
        bool force;
        bool result;
        PressGate::State state;
    } cases[] = {
        {1, false, false, PressGate::State::pending(5)}, {2, false, false, PressGate::State::pending(5)},
        {1, true, true, PressGate::State::pressed()},    {2, true, true, PressGate::State::pressed()},
        {0, true, false, PressGate::State::ignored()},   {3, true, false, PressGate::State::ignored()},
    };
    for (const Case& c : cases) {
        PressGate g;
        EXPECT_EQ(g.buttonDown(5, c.fingers, c.force), c.result) << c.fingers;
        EXPECT_EQ(g.state, c.state) << c.fingers;
        // The state must stay as it was, including the start time 5 in the pending state, so a
        // repeated call cannot restart the wait.
        EXPECT_FALSE(g.buttonDown(6, 1, true));  // only from idle
        EXPECT_EQ(g.state, c.state);
    }
}

// Any one of three conditions is enough: 60 ms since the button went down, travel of 0.008, or
// force. buttonUp() tells whether there was a press to end and returns to idle in both cases.
TEST(PressGateTest, PendingConfirmsByTimeTravelOrForce) {
    struct Case {
        double time, travel;
        bool force, confirms;
    } cases[] = {
        {0.059, 0.007, false, false}, {0.06, 0, false, true}, {0.01, 0.008, false, true}, {0.01, 0, true, true},
    };
    for (const Case& c : cases) {
        PressGate g;
        g.buttonDown(0, 1, false);
        EXPECT_EQ(g.confirm(c.time, c.force, c.travel), c.confirms) << c.time << "/" << c.travel;
        EXPECT_EQ(g.isPressed(), c.confirms);
        EXPECT_EQ(g.buttonUp(), c.confirms);
        EXPECT_EQ(g.state, PressGate::State::idle());
    }
    PressGate ignored;
    ignored.buttonDown(0, 3, false);
    // An ignored press stays ignored even when time, force and travel would each confirm a pending
    // one.
    EXPECT_FALSE(ignored.confirm(1, true, 1));
    EXPECT_FALSE(ignored.buttonUp());
}

// The output is 1 - 0.9 * sensitivity * (1 - p^gamma). For sensitivity 1, gamma 2 and p 0.5 that
// is 1 - 0.9 * 0.75 = 0.325. Gamma is raised to at least 0.05, a NaN sensitivity acts as 1 and a
// NaN pressure as 0.
TEST(PenPressureTest, ShapingTable) {
    struct Case {
        double sensitivity, gamma, p, expected;
    } cases[] = {
        {0.8, 1, 0, 0.28},   {0.8, 1, 1, 1.0},     {0, 1, 0, 1},      {0, 1, 0.7, 1},    {1, 1, 0, 0.1},
        {1, 1, 0.5, 0.55},   {1, 2, 0.5, 0.325},   {1, 1, 2, 1},      {1, 1, nan, 0.1},  {nan, 1, 0, 0.1},
        {1, 0, 0.5, 0.1 + 0.9 * std::pow(0.5, 0.05)}, {1, -3, 0.5, 0.1 + 0.9 * std::pow(0.5, 0.05)},
    };
    for (const Case& c : cases) {
        const PenPressure pressure{c.sensitivity, PressureCurve{c.gamma}};
        EXPECT_NEAR(pressure.shaped(c.p), c.expected, 1e-12) << c.sensitivity << "/" << c.gamma << "/" << c.p;
    }
}

// The first argument of value() is a stage: 0 or less counts as no pressure, 1 uses the given
// pressure, and 2 counts as full whatever the second argument says.
TEST(PenPressureTest, SourcesOfRawPressure) {
    const PenPressure pressure{0.8, PressureCurve::linear};
    EXPECT_DOUBLE_EQ(pressure.value(0, 0.9), pressure.shaped(0));
    EXPECT_DOUBLE_EQ(pressure.value(-1, 0.9), pressure.shaped(0));
    EXPECT_DOUBLE_EQ(pressure.value(1, 0.3), pressure.shaped(0.3));
    EXPECT_DOUBLE_EQ(pressure.value(2, 0.3), pressure.shaped(1));
    EXPECT_DOUBLE_EQ(pressure.valueFromMultitouchField(150), pressure.shaped(0.5));
    // Strength goes through the synthetic pressure with no curve.
    EXPECT_NEAR(pressure.valueFromContactStrength(0), 0.15 * 0.8 + 0.2, 1e-12);
    EXPECT_NEAR(pressure.valueFromContactStrength(1), 1.0, 1e-12);
    const PenPressure insensitive{0, PressureCurve::linear};
    for (double s : {0.0, 0.3, 1.0, nan}) EXPECT_DOUBLE_EQ(insensitive.valueFromContactStrength(s), 1.0);
}

// The first value after construction or reset() is taken as it is; later ones move the result by
// 0.35 of the difference.
TEST(ScalarSmootherTest, FirstValueThenWeightedSteps) {
    ScalarSmoother s(0.35);
    EXPECT_EQ(s.add(0), 0);
    EXPECT_DOUBLE_EQ(s.add(1), 0.35);
    s.reset();
    EXPECT_EQ(s.add(4), 4);
}

// Smoothing of 0.001 or less, or NaN, gives no filter at all. Otherwise the cutoff is 10 *
// 0.05^smoothing, with smoothing capped at 1: it falls to 0.5 at full smoothing, where slow
// movement is damped most.
TEST(OneEuroFilterTest, ForSmoothingTable) {
    struct Case {
        double smoothing;
        std::optional<double> minCutoff;
    } cases[] = {
        {0.001, std::nullopt}, {0, std::nullopt}, {-1, std::nullopt}, {nan, std::nullopt},
        {1, 0.5},              {5, 0.5},          {0.4, 10 * std::pow(0.05, 0.4)},
    };
    for (const Case& c : cases) {
        const auto f = OneEuroFilter::forSmoothing(c.smoothing);
        ASSERT_EQ(f.has_value(), c.minCutoff.has_value()) << c.smoothing;
        if (!f) continue;
        EXPECT_NEAR(f->minCutoff, *c.minCutoff, 1e-12);
        EXPECT_EQ(f->beta, 0.01);
        EXPECT_EQ(f->derivativeCutoff, 1.0);
    }
    EXPECT_NEAR(OneEuroFilter::forSmoothing(0.4)->minCutoff, 3.017, 0.001);
}

TEST(OneEuroFilterTest, StepsFollowTheFilterEquations) {
    OneEuroFilter f(1.0, 0.5, 1.0);
    EXPECT_EQ(f.filter({10, 0}, 1.0), Vec2(10, 0));
    EXPECT_EQ(f.lastDerivative, Vec2::zero);
    const double dt = 0.01;
    // The weight of a new sample for cutoff fc and step dt. At 1 Hz and 10 ms it is about 0.059,
    // so the raw derivative of 100 is smoothed to about 5.9. That raises the cutoff to about 3.96
    // and the output to about 10.2.
    auto alpha = [&](double fc) { return 1 / (1 + 1 / (2 * std::numbers::pi * fc) / dt); };
    const double derivative = alpha(1.0) * 100;  // raw derivative (11 − 10) / 0.01
    const double expected = 10 + alpha(1.0 + 0.5 * derivative) * 1;
    const Vec2 out = f.filter({11, 0}, 1.01);
    EXPECT_NEAR(out.x, expected, 1e-12);
    EXPECT_NEAR(f.lastDerivative.x, derivative, 1e-12);
    EXPECT_EQ(*f.lastTime, 1.01);
}

// With an equal timestamp the step would be 0 and the derivative undefined, so 1/120 s stands in.
// Both filters must therefore agree. After reset() the earlier time 0.5 is accepted as a first
// sample.
TEST(OneEuroFilterTest, RepeatedTimeUsesAHundredTwentiethAndResetRestarts) {
    OneEuroFilter a(1.0, 0.0, 1.0), b(1.0, 0.0, 1.0);
    a.filter({0, 0}, 2.0);
    b.filter({0, 0}, 2.0);
    const Vec2 same = a.filter({1, 1}, 2.0);
    const Vec2 stepped = b.filter({1, 1}, 2.0 + 1.0 / 120);
    EXPECT_NEAR(same.x, stepped.x, 1e-12);
    EXPECT_GT(same.x, 0.01);
    a.reset();
    EXPECT_EQ(a.filter({7, 7}, 0.5), Vec2(7, 7));
}

TEST(OneEuroFilterTest, NonFiniteSampleDoesNotPoisonTheState) {
    OneEuroFilter f(1.0, 0.01, 1.0);
    f.filter({1, 1}, 0);
    f.filter({2, 2}, 0.01);
    const Vec2 held = *f.lastValue;
    // A NaN in one coordinate discards the whole sample and returns the last output. Stored in the
    // filter, it would carry into each later result.
    EXPECT_EQ(f.filter({nan, 3}, 0.02), held);
    const Vec2 next = f.filter({3, 3}, 0.03);
    EXPECT_TRUE(std::isfinite(next.x));
    EXPECT_TRUE(std::isfinite(next.y));
}

}  // namespace
}  // namespace kelvory
