/*
 * Feeds FrameClockMapping pairs of device time and arrival time, then checks its estimate of the
 * offset between the clocks and how ActuationGate uses it. The offset is device time less host
 * time, so a delayed frame gives a sample that is too small and the largest recent sample is the
 * best estimate. That is why a clearly higher sample replaces the offset at once, while lower ones
 * have to persist, follow a pause or wait for old buckets to expire.
 */
#include <gtest/gtest.h>

#include <limits>

#include "tablet/pipeline/ActuationGate.hpp"
#include "tablet/pipeline/FrameClockMapping.hpp"

namespace kelvory {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Device clock runs 100 s ahead of the host; `late` is the arrival delay of a frame.
constexpr double deviceAhead = 100.0;
// The sample's offset is 100 - late: a delay of 0.02 gives 99.98, and a negative delay gives more
// than 100.
void sample(FrameClockMapping& m, double arrival, double late = 0) {
    m.observe(arrival - late + deviceAhead, arrival);
}

TEST(FrameClockMappingTest, FirstSampleSetsOffsetAndNonFiniteSamplesChangeNothing) {
    FrameClockMapping m;
    m.observe(nan, 1);
    m.observe(5, inf);
    EXPECT_EQ(m.samples, 0);
    EXPECT_FALSE(m.offset);
    sample(m, 1.0);
    EXPECT_EQ(m.samples, 1);
    EXPECT_DOUBLE_EQ(*m.offset, deviceAhead);
    EXPECT_EQ(m.agreeing, 1);
    EXPECT_FALSE(m.isEstablished);
    EXPECT_EQ(m.steps, 0);
    // An offset exists by now, but no time is converted until the mapping is established.
    EXPECT_FALSE(m.uptime(150).has_value());
}

TEST(FrameClockMappingTest, EstablishesOnSixAgreeingSamplesSpanningFortyMilliseconds) {
    // Both conditions must hold. At 8 ms, six samples span 40 ms; at 6 ms they span only 30 ms, so
    // the eighth decides at 42 ms; at 4 ms it takes the eleventh, at 40 ms.
    struct Case {
        double spacing;
        int establishedAt;  // sample index (1-based)
    } cases[] = {{0.008, 6}, {0.006, 8}, {0.004, 11}};
    for (const Case& c : cases) {
        FrameClockMapping m;
        int at = 0;
        for (int i = 0; i < 20 && !at; ++i) {
            // Delays cycle through 0, 3 and 6 ms, close enough together for the samples to agree.
            sample(m, 1.0 + i * c.spacing, (i % 3) * 0.003);
            if (m.isEstablished) at = i + 1;
        }
        EXPECT_EQ(at, c.establishedAt) << c.spacing;
    }
    FrameClockMapping m;
    for (int i = 0; i < 6; ++i) sample(m, 1.0 + i * 0.008);
    ASSERT_TRUE(m.isEstablished);
    EXPECT_DOUBLE_EQ(*m.uptime(deviceAhead + 3), 3);
}

TEST(FrameClockMappingTest, UpwardJumpReplacesAtOnceCountingAStepOnlyWhenEstablished) {
    FrameClockMapping fresh;
    sample(fresh, 1.0);
    sample(fresh, 1.008, -0.015);
    EXPECT_DOUBLE_EQ(*fresh.offset, deviceAhead + 0.015);
    EXPECT_EQ(fresh.steps, 0);

    FrameClockMapping m;
    for (int i = 0; i < 6; ++i) sample(m, 1.0 + i * 0.008);
    ASSERT_TRUE(m.isEstablished);
    sample(m, 1.1, -0.015);
    EXPECT_FALSE(m.isEstablished);
    EXPECT_EQ(m.steps, 1);
    EXPECT_NEAR(*m.offset, deviceAhead + 0.015, 1e-9);
}

TEST(FrameClockMappingTest, LowSamplesNeedAConfirmedRunBeforeReplacingTheOffset) {
    FrameClockMapping m;
    for (int i = 0; i < 6; ++i) sample(m, 1.0 + i * 0.008);
    ASSERT_TRUE(m.isEstablished);
    sample(m, 1.1, 0.02);
    // One low sample is enough to suspend the established state, though the offset itself holds.
    EXPECT_FALSE(m.isEstablished);
    EXPECT_DOUBLE_EQ(*m.offset, deviceAhead);
    EXPECT_EQ(m.lowRun, 1);
    const double lates[] = {0.03, 0.021, 0.025, 0.022};
    for (int i = 0; i < 4; ++i) sample(m, 1.11 + i * 0.01, lates[i]);
    EXPECT_EQ(m.steps, 0);
    // Five low samples over 40 ms are still not enough.
    EXPECT_DOUBLE_EQ(*m.offset, deviceAhead);
    sample(m, 1.15, 0.04);  // sixth low sample, 50 ms after the first
    EXPECT_EQ(m.steps, 1);
    EXPECT_NEAR(*m.offset, deviceAhead - 0.02, 1e-9);  // the largest of the run
    EXPECT_EQ(m.lowRun, 0);
}

TEST(FrameClockMappingTest, AnAgreeingSampleEndsALowRun) {
    FrameClockMapping m;
    sample(m, 1.0);
    sample(m, 1.01, 0.02);
    sample(m, 1.02, 0.02);
    EXPECT_EQ(m.lowRun, 2);
    // A delay of 5 ms is within tolerance, so it clears the run of two, and agreement is counted
    // again from 1.
    sample(m, 1.03, 0.005);
    EXPECT_EQ(m.lowRun, 0);
    EXPECT_EQ(m.agreeing, 1);
}

TEST(FrameClockMappingTest, PauseStartsAfresh) {
    FrameClockMapping m;
    for (int i = 0; i < 6; ++i) sample(m, 1.0 + i * 0.008);
    ASSERT_TRUE(m.isEstablished);
    sample(m, 2.5, 0.005);  // more than 1 s later, within tolerance: no step
    EXPECT_FALSE(m.isEstablished);
    EXPECT_EQ(m.steps, 0);
    EXPECT_EQ(m.buckets().size(), 1u);
    // A single low sample replaces the offset here without a confirmed run, because the pause has
    // discarded the older evidence.
    sample(m, 4.0, 0.05);  // and again, far off: a step
    EXPECT_EQ(m.steps, 1);
    EXPECT_NEAR(*m.offset, deviceAhead - 0.05, 1e-9);
}

TEST(FrameClockMappingTest, OffsetFallsOnlyAsOldBucketsExpire) {
    FrameClockMapping m;
    sample(m, 0.0);
    for (int i = 1; i <= 250; ++i) sample(m, i * 0.008, 0.006);  // 2 s of slower frames
    EXPECT_LE(m.buckets().size(), 10u);
    EXPECT_GE(m.buckets().size(), 8u);
    EXPECT_DOUBLE_EQ(*m.offset, deviceAhead);  // the fast first frame still counts
    // At 2.0 s the first frame still sets the maximum; by 2.4 s its bucket has expired and the
    // offset settles 6 ms lower.
    for (int i = 251; i <= 300; ++i) sample(m, i * 0.008, 0.006);
    EXPECT_NEAR(*m.offset, deviceAhead - 0.006, 1e-9);
}

TEST(ActuationGatePerturbsTest, UsesCaptureTimeWhenEstablishedAndArrivalOtherwise) {
    FrameClockMapping m;
    for (int i = 0; i < 6; ++i) sample(m, 1.0 + i * 0.008);
    ASSERT_TRUE(m.isEstablished);
    ActuationGate gate;
    gate.handOff();
    gate.started(2.0);
    gate.finished(2.01, true);
    struct Case {
        double capture;
        bool perturbed;
    } cases[] = {{1.999, true}, {1.997, false}, {2.015, true}, {2.017, false}};
    // For capture 2.015 the gate receives device time 102.015 and arrival 2.515. The offset of 100
    // brings back 2.015, which is 5 ms after the call ended and therefore perturbed.
    for (const Case& c : cases) {
        // Arrival is late; only the capture time decides.
        EXPECT_EQ(gate.perturbs(c.capture + deviceAhead, c.capture + 0.5, m), c.perturbed) << c.capture;
    }
    FrameClockMapping unestablished;
    sample(unestablished, 1.0);
    // Without an established mapping the device time of 0 plays no part, and a 40 ms tail is
    // applied to the arrival instead.
    EXPECT_TRUE(gate.perturbs(0, 2.01 + 0.039, unestablished));
    EXPECT_FALSE(gate.perturbs(0, 2.01 + 0.041, unestablished));
    gate.handOff();
    EXPECT_TRUE(gate.perturbs(0, 50, unestablished));  // in flight
}

}  // namespace
}  // namespace kelvory
