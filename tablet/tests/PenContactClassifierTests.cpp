/*
 * Checks the chain that turns raw touch readings into a pen button. ContactBand and
 * ContactThresholds define the limits for size, pressure and density, and MotionEstimate supplies
 * the motion that blends the still band into the moving one. PenContactClassifier smooths each
 * reading, turns it into a level and applies hold times before it reports down or lift. PenButton
 * then combines such touches with clicks according to the DrawStyle. Most of these objects depend
 * on earlier calls, so the tests feed frames in time order and the exact times matter. The update
 * functions return an optional bool: true for down, false for up, and empty when nothing changed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tablet/pipeline/MotionEstimate.hpp"
#include "tablet/pipeline/PenButton.hpp"
#include "tablet/pipeline/PenContactClassifier.hpp"

namespace kelvory {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// The tolerance absorbs rounding from offsets and blends; the order is down, lift, firm, as in the
// ContactBand initialisers.
void expectBand(const ContactBand& b, double down, double lift, double firm) {
    EXPECT_NEAR(b.down, down, 1e-12);
    EXPECT_NEAR(b.lift, lift, 1e-12);
    EXPECT_NEAR(b.firm, firm, 1e-12);
}

// A valid band is finite with 0 <= lift < down < firm. Equality between lift and down or between
// down and firm is refused, since each pair is the divisor of a ramp, while a lift of 0 is
// accepted.
TEST(ContactBandTest, ValidityTable) {
    struct Case {
        ContactBand band;
        bool valid;
    } cases[] = {
        {{0.44, 0.38, 0.75}, true}, {{0.44, 0, 0.75}, true},     {{0.44, -0.01, 0.75}, false},
        {{0.38, 0.38, 0.75}, false}, {{0.75, 0.38, 0.75}, false}, {{nan, 0.38, 0.75}, false},
        {{0.44, 0.38, inf}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.band.isValid(), c.valid) << c.band.down << "/" << c.band.lift;
}

// The score is (value - lift) / (down - lift) and is not clamped: 0.2 gives -0.1 / 0.2 = -0.5 and
// 0.7 gives 2. Firmness runs from down to firm and is clamped, so 0.7 gives 0.2 / 0.4 = 0.5. When
// firm is not above down there is no ramp and firmness steps from 0 to 1 at firm, which is why
// 0.45 gives 1 for the last band. lerp also accepts weights beyond 1 and extrapolates.
TEST(ContactBandTest, ScoreFirmnessAndLerp) {
    const ContactBand b{0.5, 0.3, 0.9};
    EXPECT_DOUBLE_EQ(b.score(0.2), -0.5);
    EXPECT_DOUBLE_EQ(b.score(0.7), 2.0);
    struct Case {
        ContactBand band;
        double value, firmness;
    } cases[] = {
        {b, 0.4, 0}, {b, 0.7, 0.5}, {b, 1.5, 1}, {b, nan, 0},
        {{0.5, 0.3, 0.5}, 0.5, 1}, {{0.5, 0.3, 0.5}, 0.49, 0}, {{0.5, 0.3, 0.4}, 0.45, 1},
    };
    for (const Case& c : cases) EXPECT_NEAR(c.band.firmness(c.value), c.firmness, 1e-12) << c.value;
    expectBand(b.lerp({1.5, 0.5, 1.9}, 1.5), 2.0, 0.6, 2.4);
}

// Sensitivity 0.5 leaves the thresholds alone. Going to 1 lowers the size limits by 0.06, the
// density floor by 0.08 and halves the pressure limits of 12 and 7; going to 0 does the reverse,
// doubling the pressure. The firm values stay put unless down comes too close. NaN acts as 0.5 and
// values above 1 act as 1.
TEST(ContactThresholdsTest, AdjustedBySensitivity) {
    const ContactThresholds s1 = ContactThresholds::standard.adjusted(1);
    expectBand(s1.stillSize, 0.38, 0.32, 0.75);
    expectBand(s1.movingSize, 0.52, 0.41, 0.95);
    expectBand(*s1.movingPressure, 6, 3.5, 45);
    EXPECT_NEAR(*s1.stillDensityFloor, 0.76, 1e-12);

    const ContactThresholds s0 = ContactThresholds::standard.adjusted(0);
    expectBand(s0.stillSize, 0.50, 0.44, 0.75);
    expectBand(s0.movingSize, 0.64, 0.53, 0.95);
    expectBand(*s0.movingPressure, 24, 14, 45);
    EXPECT_NEAR(*s0.stillDensityFloor, 0.92, 1e-12);

    EXPECT_EQ(ContactThresholds::standard.adjusted(0.5), ContactThresholds::standard);
    EXPECT_EQ(ContactThresholds::standard.adjusted(nan), ContactThresholds::standard.adjusted(0.5));
    EXPECT_EQ(ContactThresholds::standard.adjusted(7), s1);

    // Minimum distances lift the firm values and keep lift below down.
    ContactThresholds tight{{0.7, 0.65, 0.72}, {0.7, 0.65, 0.75}, ContactBand{3, 2.9, 5}, std::nullopt};
    // Still down rises to 0.76, so firm is pushed from 0.72 to 0.86, a gap of 0.1. For pressure,
    // down doubles to 6; lift would become 5.8 but is held 0.5 below down, and firm is raised to
    // 10 above it.
    const ContactThresholds t0 = tight.adjusted(0);
    expectBand(t0.stillSize, 0.76, 0.71, 0.86);
    expectBand(*t0.movingPressure, 6, 5.5, 16);
    EXPECT_FALSE(t0.stillDensityFloor);
}

// Beyond each band being valid, the moving band may not have a lower down or lift than the still
// one, so blending by motion cannot loosen the limits. Pressure and density are optional, but a
// density floor that is present must be finite and not negative.
TEST(ContactThresholdsTest, ValidityAndSizeBlend) {
    EXPECT_TRUE(ContactThresholds::standard.isValid());
    struct Case {
        ContactThresholds t;
        bool valid;
    } cases[] = {
        {{{0.44, 0.38, 0.75}, {0.58, 0.47, 0.95}, std::nullopt, std::nullopt}, true},
        {{{0.6, 0.38, 0.75}, {0.58, 0.47, 0.95}, std::nullopt, std::nullopt}, false},  // moving down below still
        {{{0.44, 0.5, 0.75}, {0.58, 0.47, 0.95}, std::nullopt, std::nullopt}, false},  // lift above down
        {{{0.44, 0.38, 0.75}, {0.58, 0.30, 0.95}, std::nullopt, std::nullopt}, false}, // moving lift below still
        {{{0.44, 0.38, 0.75}, {0.58, 0.47, 0.95}, ContactBand{7, 12, 45}, std::nullopt}, false},
        {{{0.44, 0.38, 0.75}, {0.58, 0.47, 0.95}, std::nullopt, -0.1}, false},
        {{{0.44, 0.38, 0.75}, {0.58, 0.47, 0.95}, std::nullopt, nan}, false},
        {{{0.44, 0.38, 0.75}, {0.58, 0.47, 0.95}, std::nullopt, 0.0}, true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].t.isValid(), cases[i].valid) << i;
    // Halfway between still and moving: down is (0.44 + 0.58) / 2 = 0.51. Motion outside 0..1 is
    // clamped to the nearer band.
    expectBand(ContactThresholds::standard.size(0.5), 0.51, 0.425, 0.85);
    EXPECT_EQ(ContactThresholds::standard.size(-3), ContactThresholds::standard.stillSize);
    EXPECT_EQ(ContactThresholds::standard.size(3), ContactThresholds::standard.movingSize);
}

TEST(MotionEstimateTest, SpeedNeedsThirtyTwoMilliseconds) {
    MotionEstimate m;
    m.update(Vec2(0, 0), 1.0);
    // Only 31 ms after the first sample, so the span is still too short to give a speed.
    m.update(Vec2(1, 0), 1.031);
    EXPECT_FALSE(m.speed);
    EXPECT_FALSE(m.motion());
    m.update(Vec2(1.6, 0), 1.04);
    ASSERT_TRUE(m.speed);
    // The speed is taken over the whole span, 1.6 mm in 40 ms, and not from the last two samples,
    // which would give about 67 mm/s.
    EXPECT_NEAR(*m.speed, 40, 1e-9);
    EXPECT_NEAR(*m.motion(), 1, 1e-9);
    EXPECT_NEAR(*m.heldMotion(), 1, 1e-9);
}

TEST(MotionEstimateTest, HistoryReachesJustBeyondFortyEightMilliseconds) {
    MotionEstimate m;
    for (int i = 0; i <= 40; ++i) m.update(Vec2(i * 0.2, 0), i * 0.008);  // 25 mm/s
    const auto& h = m.history();
    ASSERT_GE(h.size(), 2u);
    EXPECT_GE(h.back().time - h.front().time, MotionEstimate::baseline - 1e-12);
    // Without its first sample the history would be shorter than the baseline, so no more old
    // samples are kept than the measurement needs.
    EXPECT_LT(h.back().time - h[1].time, MotionEstimate::baseline);
    EXPECT_NEAR(*m.speed, 25, 1e-9);
    EXPECT_NEAR(MotionEstimate::fraction(25), 0.5, 1e-12);
}

TEST(MotionEstimateTest, HeldMotionKeepsThePeakOfTheLastFifthOfASecond) {
    MotionEstimate m;
    double t = 0;
    double x = 0;
    for (int i = 0; i < 10; ++i, t += 0.008, x += 0.4) m.update(Vec2(x, 0), t);  // 50 mm/s
    // These frames end at 0.232 s. The current motion has dropped to 0 by then, but the last 0.2 s
    // still reach back into the glide.
    for (int i = 0; i < 20; ++i, t += 0.008) m.update(Vec2(x, 0), t);             // still
    EXPECT_EQ(*m.motion(), 0);
    EXPECT_EQ(*m.heldMotion(), 1);
    // At 0.312 s the fast samples have aged out, so the held value falls to 0 as well.
    for (int i = 0; i < 10; ++i, t += 0.008) m.update(Vec2(x, 0), t);
    EXPECT_EQ(*m.heldMotion(), 0);
}

// A missing or NaN position adds no sample, so the next good one is measured against the sample at
// 1.0. A time before the last one makes the old samples useless for a speed; history and recent
// motion are dropped and the new sample starts over.
TEST(MotionEstimateTest, IgnoresMissingPositionsAndRestartsWhenTheClockGoesBack) {
    MotionEstimate m;
    m.update(Vec2(0, 0), 1.0);
    m.update(std::nullopt, 1.01);
    m.update(Vec2(nan, 0), 1.02);
    EXPECT_EQ(m.history().size(), 1u);
    m.update(Vec2(1, 0), 1.05);
    ASSERT_TRUE(m.speed);
    m.update(Vec2(1, 0), 0.5);
    EXPECT_EQ(m.history().size(), 1u);
    EXPECT_TRUE(m.recent().empty());
    EXPECT_FALSE(m.speed);
}

PenContactClassifier standardClassifier(bool pressureReported = false) {
    return PenContactClassifier(ContactThresholds::standard, PenContactClassifier::Timing(), pressureReported);
}

// Level 1 is the down limit and 0 the lift limit of the band blended for the motion. Unknown
// motion uses the moving band, the stricter one, and motion outside 0..1 is clamped. The argument
// here is in the order size, pressure, density, whereas update() takes pressure first.
TEST(PenContactClassifierTest, LevelAtTheBlendedThresholds) {
    const PenContactClassifier c = standardClassifier();
    struct Case {
        double size;
        std::optional<double> motion;
        double level;
    } cases[] = {
        {0.58, std::nullopt, 1}, {0.47, std::nullopt, 0}, {0.44, 0.0, 1}, {0.38, 0.0, 0},
        {0.51, 0.5, 1},          {0.425, 0.5, 0},         {0.44, -1, 1},  {0.58, 2.0, 1},
    };
    for (const Case& k : cases) {
        EXPECT_NEAR(c.level({k.size, 0, 0}, k.motion), k.level, 1e-12) << k.size;
    }
}

// The level is the larger of the size score and the weighted pressure score. Pressure 12 scores
// (12 - 7) / (12 - 7) = 1, so motion 0.5 halves it to 0.5 while the size score stays negative.
// Without a known motion the weight depends on size: 0 below still down (0.44) and 1 above it,
// where pressure 22 scores 15 / 5 = 3.
TEST(PenContactClassifierTest, PressureCountsOnlyWhenReportedAndWeightedByMotion) {
    const PenContactClassifier reported = standardClassifier(true);
    EXPECT_NEAR(reported.level({0.3, 12, 0}, 1.0), 1.0, 1e-12);
    EXPECT_NEAR(reported.level({0.3, 12, 0}, 0.5), 0.5, 1e-12);
    EXPECT_EQ(reported.level({0.3, 12, 0}, std::nullopt), 0);  // size below still down: weight 0
    EXPECT_NEAR(reported.level({0.45, 22, 0}, std::nullopt), 3.0, 1e-12);  // weight 1
    EXPECT_LT(standardClassifier(false).level({0.3, 12, 0}, 1.0), 0);
    EXPECT_EQ(reported.level({nan, 0, 0}, 1.0), 0);  // non-finite level counts as 0
}

// Feeds a constant reading with no position (so no speed: the moving band applies).
std::optional<bool> feed(PenContactClassifier& c, double size, double t, bool perturbed = false) {
    return c.update({0, size, 0}, std::nullopt, t, perturbed);
}

// Size 0.7 is above the moving down of 0.58 from the first frame. The hold of 12 ms starts at that
// frame, so a frame 11 ms later is too early and one at 12 ms reports down.
TEST(PenContactClassifierTest, DownHoldCountsFromTheFirstFrameOfTheRun) {
    struct Case {
        double at;
        bool down;
    } cases[] = {{0.011, false}, {0.012, true}};
    for (const Case& k : cases) {
        PenContactClassifier c = standardClassifier();
        EXPECT_EQ(feed(c, 0.7, 1.0), std::nullopt);  // the first frame never goes down
        EXPECT_EQ(c.aboveSince(), 1.0);
        EXPECT_EQ(feed(c, 0.7, 1.0 + k.at), k.down ? std::optional(true) : std::nullopt) << k.at;
        EXPECT_EQ(c.isDown(), k.down);
    }
}

// Without the perturbed frame, down would come at 0.016. The frame clears aboveSince, the run
// starts again at 0.016, and down is reported 12 ms later at 0.028.
TEST(PenContactClassifierTest, PerturbedFramesRestartTheDownHold) {
    PenContactClassifier c = standardClassifier();
    feed(c, 0.7, 0.000);
    feed(c, 0.7, 0.008, true);
    EXPECT_FALSE(c.aboveSince());
    feed(c, 0.7, 0.016);
    EXPECT_EQ(feed(c, 0.7, 0.024), std::nullopt);
    EXPECT_EQ(feed(c, 0.7, 0.028), true);
}

// In the moving band 0.52 has a level of about 0.45, between the lift limit 0.47 and the down
// limit 0.58. This gap keeps a wavering reading from switching the state back and forth.
TEST(PenContactClassifierTest, LevelBetweenZeroAndOneKeepsTheState) {
    PenContactClassifier c = standardClassifier();
    feed(c, 0.7, 0);
    feed(c, 0.7, 0.012);
    ASSERT_TRUE(c.isDown());
    for (int i = 1; i <= 50; ++i) EXPECT_EQ(feed(c, 0.52, 0.012 + i * 0.008), std::nullopt);
    EXPECT_TRUE(c.isDown());
}

// The lift hold is 20 ms, but 36 ms when a perturbed frame came just before or during the fall.
// One perturbed 50 ms earlier no longer lengthens it.
TEST(PenContactClassifierTest, LiftHoldLengthensAfterAPerturbedFrame) {
    struct Case {
        double perturbedAt;
        double liftsAt;
    } cases[] = {{0.0, 0.036}, {-0.05, 0.02}};
    for (const Case& k : cases) {
        PenContactClassifier c = standardClassifier();
        // Two frames 20 ms apart satisfy the down hold, and the later gap lets the smoothed size
        // fall at once when the zero reading arrives at time 0.
        feed(c, 0.9, -0.3);
        feed(c, 0.9, -0.28);
        ASSERT_TRUE(c.isDown());
        if (k.perturbedAt < 0) feed(c, 0.9, k.perturbedAt, true);
        std::optional<double> lifted;
        for (int i = 0; i <= 20 && !lifted; ++i) {
            const double t = i * 0.004;
            const bool perturbed = k.perturbedAt == 0 && i == 0;
            // An empty optional does not equal false, so only a reported lift matches.
            if (feed(c, 0.0, t, perturbed) == false) lifted = t;
            if (i == 0) {
                ASSERT_LE(*c.level(), 0);
            }
        }
        ASSERT_TRUE(lifted);
        EXPECT_NEAR(*lifted, k.liftsAt, 1e-9) << k.perturbedAt;
    }
}

// A contact at 10 mm from the origin, optionally after a glide of `glideSpeed` mm/s.
struct VetoRun {
    bool wentDown = false;
    bool vetoed = false;
};
// The optional glide uses size 0.2, too small to touch, to build up motion first. The contact size
// 0.55 lies between the still down of 0.44 and the moving down of 0.58: at rest it counts as a
// touch only once a speed is known, because unknown motion uses the moving band.
VetoRun vetoRun(double density, double glideSpeed) {
    PenContactClassifier c = standardClassifier();
    double t = 0;
    double x = 0;
    if (glideSpeed > 0) {
        for (int i = 0; i < 12; ++i, t += 0.008, x += glideSpeed * 0.008) c.update({0, 0.2, density}, Vec2(x, 0), t, false);
    }
    VetoRun run;
    for (int i = 0; i < 12; ++i, t += 0.008) {
        if (c.update({0, 0.55, density}, Vec2(x, 0), t, false) == true) run.wentDown = true;
    }
    run.vetoed = c.densityVetoed();
    return run;
}

// Density 0.5 is under the standard floor of 0.84, so a resting contact is kept from going down
// and flagged. Density 0.9 passes. After a glide of 30 mm/s the same low density is accepted, as
// the floor is meant for contacts that stand still.
TEST(PenContactClassifierTest, DensityVetoHoldsBackAStillFlatPadOnly) {
    const VetoRun stillFlat = vetoRun(0.5, 0);
    EXPECT_FALSE(stillFlat.wentDown);
    EXPECT_TRUE(stillFlat.vetoed);
    const VetoRun stillTip = vetoRun(0.9, 0);
    EXPECT_TRUE(stillTip.wentDown);
    EXPECT_FALSE(stillTip.vetoed);
    const VetoRun glidedFlat = vetoRun(0.5, 30);
    EXPECT_TRUE(glidedFlat.wentDown);
    EXPECT_FALSE(glidedFlat.vetoed);
}

// NaN, negative and infinite readings become 0 and do not count as evidence that a device reports
// a value. A positive reading sets the flag for good: later zeros keep it, and reset() clears the
// smoothed state but not the flags.
TEST(PenContactClassifierTest, NonPositiveReadingsCountAsZeroAndLatchReportedFlags) {
    PenContactClassifier c = standardClassifier();
    c.update({nan, -1, inf}, std::nullopt, 0, false);
    EXPECT_EQ(*c.smoothed(), (PenContactClassifier::Smoothed{0, 0, 0}));
    EXPECT_FALSE(c.pressureReported());
    EXPECT_FALSE(c.densityReported());
    c.update({5, 0.1, 0.7}, std::nullopt, 0.01, false);
    EXPECT_TRUE(c.pressureReported());
    EXPECT_TRUE(c.densityReported());
    c.update({0, 0.1, 0}, std::nullopt, 0.02, false);
    EXPECT_TRUE(c.pressureReported());
    c.reset();
    EXPECT_TRUE(c.pressureReported());
    EXPECT_TRUE(c.densityReported());
    EXPECT_FALSE(c.smoothed());
    EXPECT_EQ(c.lastPerturbed(), -inf);
}

// The time constant is 10 ms, so a step of 10 ms moves the size by 1 - 1/e of the difference, from
// 0.2 to about 0.453. With no time passed, or negative time, the weight is 0, yet the clock is
// still taken over: lastTime() ends at 0.5.
TEST(PenContactClassifierTest, SmoothingFollowsTheTimeConstant) {
    PenContactClassifier c = standardClassifier();
    c.update({0, 0.2, 0}, std::nullopt, 1.0, false);
    c.update({0, 0.6, 0}, std::nullopt, 1.01, false);
    EXPECT_NEAR(c.smoothed()->size, 0.2 + 0.4 * (1 - std::exp(-1.0)), 1e-12);
    c.update({0, 0.2, 0}, std::nullopt, 1.01, true);  // no time passed: unchanged
    EXPECT_NEAR(c.smoothed()->size, 0.2 + 0.4 * (1 - std::exp(-1.0)), 1e-12);
    c.update({0, 0.2, 0}, std::nullopt, 0.5, false);  // clock went back: unchanged too
    EXPECT_NEAR(c.smoothed()->size, 0.2 + 0.4 * (1 - std::exp(-1.0)), 1e-12);
    c.update({0, 0.9, 0}, std::nullopt, nan, false);  // ignored altogether
    EXPECT_EQ(c.lastTime(), 0.5);
}

TEST(PenContactClassifierTest, StrengthFromSmoothedSizeAndPressure) {
    PenContactClassifier c = standardClassifier();
    EXPECT_EQ(c.strength(), 0);
    c.update({0, 0.765, 0}, std::nullopt, 0, false);
    // 0.765 is midway between the moving down of 0.58 and firm of 0.95.
    EXPECT_NEAR(c.strength(), 0.5, 1e-12);  // moving band without speed
    PenContactClassifier p = standardClassifier(true);
    p.update({28.5, 0.45, 0}, std::nullopt, 0, false);
    // 28.5 is midway between the pressure limits 12 and 45. Size 0.45 is below the moving down and
    // gives no firmness of its own, so the result comes from pressure alone.
    EXPECT_NEAR(p.strength(), 0.5, 1e-12);  // pressure counts in full once size reaches still down
}

// The value is 0.15 + 0.85 * strength^0.8 with strength clamped to 0..1 and NaN taken as 0. Even
// the weakest contact gives 0.15, and strength 0.5 gives about 0.638.
TEST(StrengthPressureTest, Table) {
    struct Case {
        double strength, value;
    } cases[] = {{0, 0.15}, {1, 1}, {-2, 0.15}, {5, 1}, {nan, 0.15}, {0.5, 0.15 + 0.85 * std::pow(0.5, 0.8)}};
    for (const Case& c : cases) EXPECT_NEAR(StrengthPressure::value(c.strength), c.value, 1e-12) << c.strength;
}

TEST(DrawStyleTest, RawValuesAndLabels) {
    EXPECT_EQ(fromRawValue<DrawStyle>("pressToDraw"), DrawStyle::pressToDraw);
    EXPECT_EQ(fromRawValue<DrawStyle>("press"), std::nullopt);
    EXPECT_EQ(label(DrawStyle::glideToAim), "Glide to aim, touch to draw");
    EXPECT_EQ(label(DrawStyle::pressToDraw), "Press to draw");
}

using Touch = PenButton::TouchState;

// A touch waits as pending until 40 ms have passed or the pen has moved 0.012 from where it
// landed. A travel of 0.011 is too little, and without a position only time can confirm.
TEST(PenButtonTest, GlidePendingConfirmsByTimeOrTravel) {
    struct Case {
        double at;
        std::optional<Vec2> pen;
        std::optional<bool> change;
    } cases[] = {
        {0.039, Vec2(0.5, 0.5), std::nullopt},
        {0.04, Vec2(0.5, 0.5), true},
        {0.01, Vec2(0.512, 0.5), true},
        {0.01, Vec2(0.511, 0.5), std::nullopt},
        {0.01, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        PenButton b(DrawStyle::glideToAim);
        EXPECT_EQ(b.touchUpdate(true, 1, Vec2(0.5, 0.5), 1.0), std::nullopt);
        EXPECT_EQ(b.touch, Touch::pending(1.0, Vec2(0.5, 0.5)));
        EXPECT_EQ(b.touchUpdate(true, 1, c.pen, 1.0 + c.at), c.change) << c.at;
    }
}

// The second finger arrives while the touch is still pending. The cancelled state outlasts the end
// of the touch, so the remaining finger cannot start a press; penLifted() clears it, and the next
// touch confirms after 50 ms.
TEST(PenButtonTest, SecondFingerCancelsUntilThePenLifts) {
    PenButton b(DrawStyle::glideToAim);
    b.touchUpdate(true, 1, Vec2(0.5, 0.5), 0);
    EXPECT_EQ(b.touchUpdate(true, 2, Vec2(0.5, 0.5), 0.01), std::nullopt);
    EXPECT_EQ(b.touch, Touch::cancelled());
    EXPECT_EQ(b.touchUpdate(true, 1, Vec2(0.6, 0.5), 0.2), std::nullopt);
    EXPECT_EQ(b.touchUpdate(false, 1, Vec2(0.6, 0.5), 0.3), std::nullopt);
    EXPECT_EQ(b.touch, Touch::cancelled());
    EXPECT_EQ(b.penLifted(), std::nullopt);
    b.touchUpdate(true, 1, Vec2(0.6, 0.5), 0.4);
    EXPECT_EQ(b.touchUpdate(true, 1, Vec2(0.6, 0.5), 0.45), true);
}

TEST(PenButtonTest, TouchWithoutFingersCancelsAndDownEndsWithTheTouch) {
    PenButton b(DrawStyle::glideToAim);
    b.touchUpdate(true, 0, std::nullopt, 0);
    EXPECT_EQ(b.touch, Touch::cancelled());
    b.reset();
    b.touchUpdate(true, 1, Vec2(0, 0), 0);
    b.touchUpdate(true, 1, Vec2(0, 0), 0.05);
    ASSERT_TRUE(b.isDown());
    // Extra fingers cancel only a pending touch. Once down, a stroke must not break because
    // another finger rests on the pad.
    EXPECT_EQ(b.touchUpdate(true, 3, Vec2(0, 0), 0.06), std::nullopt);  // down stays down
    EXPECT_EQ(b.touchUpdate(false, 1, Vec2(0, 0), 0.07), false);
    EXPECT_EQ(b.touch, Touch::up());
}

// The button is down while the touch or the click holds it, and a change is returned only when
// that combined state changes. Releasing one source while the other still holds yields nothing.
TEST(PenButtonTest, ClickAndTouchCombine) {
    PenButton b(DrawStyle::glideToAim);
    b.touchUpdate(true, 1, Vec2(0, 0), 0);
    b.touchUpdate(true, 1, Vec2(0, 0), 0.05);
    EXPECT_EQ(b.click(true), std::nullopt);   // the touch already holds the button
    EXPECT_EQ(b.click(false), std::nullopt);  // and still does
    EXPECT_EQ(b.touchUpdate(false, 1, Vec2(0, 0), 0.1), false);
    EXPECT_EQ(b.click(true), true);
    EXPECT_EQ(b.click(true), std::nullopt);
    EXPECT_EQ(b.penLifted(), std::nullopt);  // the click still holds it
    EXPECT_EQ(b.click(false), false);
}

TEST(PenButtonTest, PressToDrawOnlyTheClickPresses) {
    PenButton b(DrawStyle::pressToDraw);
    // In this style the touch is not even made pending, however long it lasts.
    for (double t : {0.0, 0.1, 0.2}) EXPECT_EQ(b.touchUpdate(true, 1, Vec2(0, 0), t), std::nullopt);
    EXPECT_EQ(b.touch, Touch::up());
    EXPECT_EQ(b.click(true), true);
    EXPECT_EQ(b.touchUpdate(true, 1, Vec2(0, 0), 0.3), std::nullopt);
    EXPECT_EQ(b.click(false), false);
}

TEST(PenButtonTest, PenLiftedReleasesATouchHeldButton) {
    PenButton b(DrawStyle::glideToAim);
    b.touchUpdate(true, 1, Vec2(0, 0), 0);
    b.touchUpdate(true, 1, Vec2(0, 0), 0.05);
    EXPECT_EQ(b.penLifted(), false);
    // The touch was already released, so a second lift has no change to report.
    EXPECT_EQ(b.penLifted(), std::nullopt);
}

}  // namespace
}  // namespace kelvory
