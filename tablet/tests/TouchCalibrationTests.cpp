/*
 * Feeds made-up contact readings to TouchCalibration and checks which attempts become takes, why
 * others are ignored and which thresholds a full set of takes gives. An attempt grows with each
 * update and is judged on the first update without readings, which returns a take or leaves the
 * reason in lastIgnored. The kind it is judged as comes from the takes already stored, so some
 * tests fill takes directly to reach a glide. The threshold tests skip recording and hand prepared
 * takes to static functions.
 */
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "tablet/pipeline/TouchCalibration.hpp"

namespace kelvory {
namespace {

using Kind = TouchCalibration::Kind;
using Ignored = TouchCalibration::Ignored;
using Take = TouchCalibration::Take;
constexpr double tick = 1.0 / 128;  // exact in binary, so speeds come out exact

// One attempt of one finger (id 1): `count` frames every `tick`, moving `step` mm a frame
// along x, then the lifting frame. Returns what the lift returned.
std::optional<Take> attempt(TouchCalibration& c, int count, double step, ContactReading reading = {0, 0.3, 0.8},
                            double start = 0) {
    for (int i = 0; i < count; ++i) {
        // Nothing may be returned while the finger is down; only the lift can complete a take.
        EXPECT_FALSE(c.update({{1, reading}}, {{1, Vec2(i * step, 5)}}, start + i * tick));
    }
    return c.update({}, {}, start + count * tick);
}

// Frames needed for a duration of at least `seconds`.
int framesFor(double seconds) {
    // A run of n frames spans n - 1 ticks, hence the extra one. For 0.6 s, 76.8 rounds up to 77
    // ticks and gives 78 frames, spanning about 0.602 s.
    return static_cast<int>(std::ceil(seconds / tick)) + 1;
}

TEST(TouchCalibrationTest, StepsRunThroughTheKindsInOrder) {
    TouchCalibration c;
    EXPECT_EQ(c.step(), TouchCalibration::Step::take(Kind::lightHold, 1));
    c.takes = {Take{Kind::lightHold}, Take{Kind::normalGlide}, Take{Kind::lightHold}};
    // The step comes from what is still lacking in kind order, not from the last take. Both light
    // holds are present, so the light glide is next even though a normal glide is already stored.
    EXPECT_EQ(c.step(), TouchCalibration::Step::take(Kind::lightGlide, 1));
    EXPECT_FALSE(c.result());
    // With the three takes above, these five make two of each of the four kinds, which completes
    // the calibration.
    for (Kind k : {Kind::lightGlide, Kind::lightGlide, Kind::normalHold, Kind::normalHold, Kind::normalGlide}) {
        c.takes.push_back(Take{k});
    }
    EXPECT_TRUE(c.step().done);
    EXPECT_TRUE(c.result());
    // Once done, frames are ignored.
    const auto before = c.takes.size();
    // A pressure of 5 would set pressureReported if these frames were processed, so the flag
    // staying false shows they were skipped.
    EXPECT_FALSE(attempt(c, 100, 0, {5, 0.3, 0.8}));
    EXPECT_EQ(c.takes.size(), before);
    EXPECT_FALSE(c.pressureReported);
}

TEST(TouchCalibrationTest, HoldNeedsFiveFramesAndSixTenthsOfASecond) {
    struct Case {
        int frames;
        // Four frames span only 0.023 s. The second case has 76 frames over 0.586 s, just short of
        // the limit, and the third has 78 over 0.602 s.
        bool taken;
    } cases[] = {{4, false}, {framesFor(0.59) - 1, false}, {framesFor(0.6), true}};
    for (const Case& k : cases) {
        TouchCalibration c;
        const auto take = attempt(c, k.frames, 0);
        EXPECT_EQ(take.has_value(), k.taken) << k.frames;
        EXPECT_EQ(c.lastIgnored, k.taken ? std::nullopt : std::optional(Ignored::tooShort));
        EXPECT_EQ(c.ignored, k.taken ? 0 : 1);
        // Accepted or not, the lift clears the attempt, so the next finger starts with no old
        // frames.
        EXPECT_TRUE(c.frames.empty());
        EXPECT_FALSE(c.currentID);
    }
}

TEST(TouchCalibrationTest, SpeedLimitsAreInclusive) {
    struct Case {
        Kind kind;
        double mmPerSecond;
        std::optional<Ignored> rejection;
    } cases[] = {
        {Kind::lightHold, 10, std::nullopt},
        {Kind::lightHold, 11, Ignored::movedDuringHold},
        {Kind::lightGlide, 40, std::nullopt},
        {Kind::lightGlide, 39.9, Ignored::glideTooSlow},
    };
    for (const Case& k : cases) {
        TouchCalibration c;
        if (k.kind == Kind::lightGlide) {
            // Two stored light holds move the step on to the light glide, so this attempt is
            // judged by the lower speed limit instead of the upper one.
            c.takes = {Take{Kind::lightHold}, Take{Kind::lightHold}};
        }
        const auto take = attempt(c, framesFor(0.7), k.mmPerSecond * tick);
        EXPECT_EQ(c.lastIgnored, k.rejection) << k.mmPerSecond;
        EXPECT_EQ(take.has_value(), !k.rejection) << k.mmPerSecond;
        if (take) {
            EXPECT_EQ(take->kind, k.kind);
            EXPECT_DOUBLE_EQ(*take->medianSpeed, k.mmPerSecond);
        }
    }
}

TEST(TouchCalibrationTest, GlideWithoutAnySpeedIsTooSlowHoldWithoutSpeedIsTaken) {
    TouchCalibration hold;
    std::map<int, ContactReading> reading = {{1, {0, 0.3, 0.8}}};
    // Eighty frames span 0.617 s, long enough for a take, so the missing speed is the only thing
    // that can decide the outcome.
    for (int i = 0; i < 80; ++i) hold.update(reading, {}, i * tick);  // no positions at all
    const auto take = hold.update({}, {}, 80 * tick);
    ASSERT_TRUE(take);
    EXPECT_FALSE(take->medianSpeed);

    TouchCalibration glide;
    glide.takes = {Take{Kind::lightHold}, Take{Kind::lightHold}};
    for (int i = 0; i < 80; ++i) glide.update(reading, {}, i * tick);
    // A glide has to show that it was fast enough, which it cannot do without a speed; a hold is
    // rejected only for a speed that is too high.
    EXPECT_FALSE(glide.update({}, {}, 80 * tick));
    EXPECT_EQ(glide.lastIgnored, Ignored::glideTooSlow);
}

TEST(TouchCalibrationTest, TakeValuesComeFromTheSmoothedReadings) {
    TouchCalibration c;
    const auto take = attempt(c, framesFor(0.8), 0, {6, 0.35, 0.9});
    ASSERT_TRUE(take);
    // Duration runs from the first to the last reading and leaves out the lift. Here 104 frames
    // give 103 ticks, about 0.805 s.
    EXPECT_NEAR(take->duration, (framesFor(0.8) - 1) * tick, 1e-12);
    // Smoothing a constant reading leaves it unchanged, so low, median, high and peak must all
    // agree.
    for (double v : {take->sizeLow, take->sizeMedian, take->sizeHigh, take->sizePeak}) EXPECT_DOUBLE_EQ(v, 0.35);
    EXPECT_DOUBLE_EQ(take->pressurePeak, 6);
    EXPECT_DOUBLE_EQ(take->pressureLow, 6);
    EXPECT_DOUBLE_EQ(take->densityLow, 0.9);
    EXPECT_DOUBLE_EQ(take->densityHigh, 0.9);
    EXPECT_TRUE(c.pressureReported);
    EXPECT_EQ(c.takes.size(), 1u);
}

TEST(TouchCalibrationTest, SecondFingerSpoilsTheAttemptButTheFirstKeepsRecording) {
    TouchCalibration c;
    const ContactReading r{0, 0.3, 0.8};
    for (int i = 0; i < 100; ++i) {
        std::map<int, ContactReading> readings = {{4, r}};
        // One frame with a second finger is enough to spoil the attempt, but recording goes on and
        // the rejection is only reported at the lift.
        if (i == 40) readings[9] = r;
        c.update(readings, {}, i * tick);
    }
    EXPECT_TRUE(c.spoiled);
    EXPECT_EQ(c.frames.size(), 100u);
    EXPECT_FALSE(c.update({}, {}, 1.0));
    EXPECT_EQ(c.lastIgnored, Ignored::twoFingers);
    EXPECT_EQ(c.ignored, 1);
    EXPECT_EQ(c.step(), TouchCalibration::Step::take(Kind::lightHold, 1));

    // The followed finger missing while another stays also spoils; an accepted take then
    // clears the last rejection.
    c.update({{2, r}}, {}, 2.0);
    c.update({{3, r}}, {}, 2.01);
    EXPECT_TRUE(c.spoiled);
    c.update({}, {}, 2.02);
    // Starting at 3.0 keeps time moving forward after the lift at 2.02.
    EXPECT_TRUE(attempt(c, framesFor(0.7), 0, r, 3.0));
    EXPECT_FALSE(c.lastIgnored);
    EXPECT_EQ(c.ignored, 2);
}

TEST(TouchCalibrationTest, AttemptFollowsTheSmallestIdentifierAndCapsItsFrames) {
    TouchCalibration c;
    const ContactReading r{0, 0.3, 0.8};
    c.update({{7, r}, {3, r}}, {}, 0);
    EXPECT_EQ(c.currentID, 3);
    // Together with the first update this sends 2100 frames, and the stored count must stop at
    // maximumFrames.
    for (int i = 1; i < 2100; ++i) c.update({{3, r}}, {}, i * 0.001);
    EXPECT_EQ(c.frames.size(), TouchCalibration::maximumFrames);
}

Take take(Kind kind, double sizeLow, double sizeMedian, double sizeHigh, double sizePeak, double pressurePeak = 0,
          double pressureLow = 0, double densityLow = 0, double densityHigh = 0) {
    // medianSpeed is left unset, and the zero defaults let a test name only the pressure and
    // density values it needs.
    Take t;
    t.kind = kind;
    t.duration = 1;
    t.sizeLow = sizeLow;
    t.sizeMedian = sizeMedian;
    t.sizeHigh = sizeHigh;
    t.sizePeak = sizePeak;
    t.pressurePeak = pressurePeak;
    t.pressureLow = pressureLow;
    t.densityLow = densityLow;
    t.densityHigh = densityHigh;
    return t;
}

// Light holds reach M, normal holds start at L.
std::vector<Take> takes(double M, double L, double lightGlidePressure = 10, double normalGlidePressure = 30,
                        double lightDensity = 0, double normalDensity = 0) {
    // The second take of each hold kind lies 0.02 further from the other kind, so M stays the
    // highest sizeHigh of the light holds and L the lowest sizeLow of the normal ones.
    return {
        take(Kind::lightHold, 0.3, 0.35, M, M + 0.01, 3, 2, lightDensity * 0.9, lightDensity),
        take(Kind::lightHold, 0.3, 0.35, M - 0.02, M, 3, 2, lightDensity * 0.9, lightDensity),
        take(Kind::lightGlide, 0.3, 0.4, 0.42, 0.45, lightGlidePressure, 5),
        take(Kind::lightGlide, 0.3, 0.4, 0.42, 0.44, lightGlidePressure - 1, 5),
        take(Kind::normalHold, L, 0.5, 0.6, 0.65, 20, 15, normalDensity, normalDensity * 1.1),
        take(Kind::normalHold, L + 0.02, 0.5, 0.6, 0.65, 20, 15, normalDensity, normalDensity * 1.1),
        take(Kind::normalGlide, 0.55, 0.6, 0.65, 0.7, normalGlidePressure, 12),
        take(Kind::normalGlide, 0.56, 0.6, 0.65, 0.68, normalGlidePressure + 4, 14),
    };
}

TEST(TouchCalibrationThresholdsTest, WorkedNumbers) {
    const auto t = TouchCalibration::thresholds(takes(0.40, 0.46), false);
    ASSERT_TRUE(t);
    // Between M = 0.40 and L = 0.46, down lies 0.6 of the way up (0.40 + 0.6 × 0.06) and lift 0.28
    // of the way (0.40 + 0.28 × 0.06). Lift below down gives the contact hysteresis.
    EXPECT_NEAR(t->stillSize.down, 0.436, 1e-12);
    EXPECT_NEAR(t->stillSize.lift, 0.4168, 1e-12);
    EXPECT_NEAR(t->stillSize.firm, 0.7, 1e-12);
    EXPECT_NEAR(t->movingSize.down, 0.49, 1e-12);
    EXPECT_NEAR(t->movingSize.lift, 0.44, 1e-12);
    EXPECT_NEAR(t->movingSize.firm, 0.735, 1e-12);
    EXPECT_FALSE(t->movingPressure);  // pressure not reported
    EXPECT_FALSE(t->stillDensityFloor);

    // A gap of 0.06 gave thresholds, but 0.059 gives none. The result still exists, marked as
    // overlapping, and keeps its takes and pressure flag.
    EXPECT_FALSE(TouchCalibration::thresholds(takes(0.40, 0.459), false));
    const auto overlapping = TouchCalibration::result(takes(0.40, 0.459), true);
    ASSERT_TRUE(overlapping);
    EXPECT_TRUE(overlapping->overlaps());
    EXPECT_EQ(overlapping->takes.size(), 8u);
    EXPECT_TRUE(overlapping->pressureReported);
}

TEST(TouchCalibrationThresholdsTest, PressureBandNeedsAGapOfFour) {
    // The gap from 10 to 13.9 is only 3.9, so the pressure band is left out while the size
    // thresholds still come back.
    EXPECT_FALSE(TouchCalibration::thresholds(takes(0.40, 0.5, 10, 13.9), true)->movingPressure);
    const auto t = TouchCalibration::thresholds(takes(0.40, 0.5, 10, 30), true);
    ASSERT_TRUE(t->movingPressure);
    // P1 10, P2 30, Q 12: down 19, lift max(0, min(17, 12, 11)) = 11, firm max(29, 1.5 × 34).
    EXPECT_NEAR(t->movingPressure->down, 19, 1e-12);
    EXPECT_NEAR(t->movingPressure->lift, 11, 1e-12);
    EXPECT_NEAR(t->movingPressure->firm, 51, 1e-12);
}

TEST(TouchCalibrationThresholdsTest, DensityFloorNeedsAGap) {
    const auto t = TouchCalibration::thresholds(takes(0.40, 0.5, 10, 30, 0.7, 0.9), false);
    ASSERT_TRUE(t->stillDensityFloor);
    // The floor sits 0.35 of the way from the light density 0.7 to the normal density 0.9, which
    // is 0.77. With 0.75 the gap of 0.05 is too small for a floor.
    EXPECT_NEAR(*t->stillDensityFloor, 0.7 + 0.35 * 0.2, 1e-12);
    EXPECT_FALSE(TouchCalibration::thresholds(takes(0.40, 0.5, 10, 30, 0.7, 0.75), false)->stillDensityFloor);
}

TEST(TouchCalibrationThresholdsTest, MissingKindGivesNothing) {
    auto some = takes(0.40, 0.5);
    std::erase_if(some, [](const Take& t) { return t.kind == Kind::normalGlide; });
    EXPECT_FALSE(TouchCalibration::thresholds(some, false));
    // Unlike overlapping holds, a missing kind leaves no result at all.
    EXPECT_FALSE(TouchCalibration::result(some, false));
    const auto all = takes(0.40, 0.5);
    EXPECT_EQ(TouchCalibration::takesOf(all, Kind::lightGlide).size(), 2u);
    // takesOf keeps the order of the takes, so index 1 is the second normal hold, with 0.5 + 0.02.
    EXPECT_EQ(TouchCalibration::result(all, false)->takesOf(Kind::normalHold)[1].sizeLow, 0.52);
}

TEST(TouchCalibrationTest, QuantileAndMedian) {
    // The index into the sorted values is cut, not rounded: 4 × 0.1 gives index 0 and 4 × 0.9 =
    // 3.6 gives index 3, the value 4.
    EXPECT_EQ(TouchCalibration::quantile({5, 1, 4, 2, 3}, 0.1), 1);
    EXPECT_EQ(TouchCalibration::quantile({5, 1, 4, 2, 3}, 0.5), 3);
    EXPECT_EQ(TouchCalibration::quantile({5, 1, 4, 2, 3}, 0.9), 4);  // trunc(3.6)
    EXPECT_EQ(TouchCalibration::quantile({7}, 0.9), 7);
    EXPECT_EQ(TouchCalibration::median({4, 1, 3, 2}), 3);  // upper middle
    EXPECT_EQ(TouchCalibration::median({}), 0);
}

TEST(TouchCalibrationTest, KindAndIgnoredRawValues) {
    EXPECT_EQ(rawValue(Kind::normalGlide), "normalGlide");
    EXPECT_EQ(fromRawValue<Kind>("lightGlide"), Kind::lightGlide);
    EXPECT_EQ(fromRawValue<Ignored>("movedDuringHold"), Ignored::movedDuringHold);
    EXPECT_FALSE(fromRawValue<Kind>("heavy"));
    EXPECT_TRUE(isHold(Kind::normalHold));
    EXPECT_FALSE(isHold(Kind::lightGlide));
}

}  // namespace
}  // namespace kelvory
