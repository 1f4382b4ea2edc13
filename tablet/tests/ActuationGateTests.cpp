/*
 * Drives ActuationGate through its cycle of handOff, started and finished with hand-picked times
 * in seconds. The tests check which hand-offs are refused, what the counters record and which
 * moments count as perturbed. Two sets of figures are compared: total, which survives resetTiming,
 * and timing, which it clears.
 */
#include <gtest/gtest.h>

#include "tablet/pipeline/ActuationGate.hpp"

namespace kelvory {
namespace {

TEST(ActuationGateTest, SingleFlightDropsTheRestAsBusy) {
    ActuationGate gate;
    EXPECT_TRUE(gate.handOff());
    EXPECT_FALSE(gate.handOff());
    EXPECT_EQ(gate.total.droppedBusy, 1);
    EXPECT_EQ(gate.timing.droppedBusy, 1);
    gate.started(1.0);
    EXPECT_FALSE(gate.handOff());
    gate.finished(1.003, false);  // a failed call still ends the flight
    EXPECT_EQ(gate.total.failed, 1);
    EXPECT_EQ(gate.total.calls, 1);
    // The failed call was counted, yet it leaves no lastStart.
    EXPECT_FALSE(gate.total.lastStart);
    EXPECT_TRUE(gate.handOff());
    // Abandoning frees the gate without counting a call.
    gate.abandoned();
    EXPECT_FALSE(gate.inFlight);
    EXPECT_EQ(gate.total.calls, 1);
    EXPECT_TRUE(gate.handOff());
}

TEST(ActuationGateTest, FinishedWithoutStartIsAZeroCall) {
    ActuationGate gate;
    gate.handOff();
    gate.finished(5.0, true);
    EXPECT_EQ(gate.total.calls, 1);
    EXPECT_EQ(gate.total.played, 1);
    EXPECT_EQ(gate.total.totalCallTime, 0);
    EXPECT_FALSE(gate.total.firstStart);
    // The finishing time stands in for the start that was never reported.
    EXPECT_EQ(gate.total.lastStart, 5.0);
    EXPECT_EQ(gate.lastCallEnd, 5.0);
}

TEST(ActuationGateTest, StatisticsAndTheirWindow) {
    ActuationGate gate;
    for (int i = 0; i < 2; ++i) {
        gate.handOff();
        gate.started(1.0 + i * 0.01);
        // The calls run from 1.000 to 1.002 and from 1.010 to 1.014: 2 ms and 4 ms long, 3 ms on
        // average, with starts 10 ms apart, hence 100 per second.
        gate.finished(1.002 + i * 0.01 + i * 0.002, true);
        // One start gives no interval to derive a rate from.
        if (i == 0) {
            EXPECT_FALSE(gate.timing.achievedRate());
        }
    }
    EXPECT_NEAR(*gate.timing.achievedRate(), 100, 1e-9);
    EXPECT_NEAR(gate.timing.longestCall, 0.004, 1e-12);
    EXPECT_NEAR(*gate.timing.averageCall(), 0.003, 1e-12);
    EXPECT_EQ(gate.timing.firstStart, 1.0);
    gate.resetTiming();
    EXPECT_EQ(gate.timing, ActuationGate::Timing());
    EXPECT_FALSE(gate.timing.averageCall());
    EXPECT_EQ(gate.total.played, 2);
    EXPECT_EQ(gate.total.firstStart, 1.0);
    gate.handOff();
    gate.started(3.0);
    EXPECT_EQ(gate.timing.firstStart, 3.0);
    EXPECT_EQ(gate.total.firstStart, 1.0);
}

TEST(ActuationGateTest, PerturbationWindow) {
    ActuationGate gate;
    EXPECT_FALSE(gate.perturbs(0));
    gate.handOff();
    gate.started(2.0);
    struct Case {
        double t;
        bool perturbed;
    } running[] = {{1.999, true}, {1.997, false}, {50, true}};
    // While the call runs, the window opens between 1 and 3 ms before its start and has no end.
    for (const Case& c : running) EXPECT_EQ(gate.perturbs(c.t), c.perturbed) << c.t;
    gate.finished(2.01, true);
    const Case finished[] = {{1.999, true}, {1.997, false}, {2.015, true}, {2.017, false}};
    // Once the call has ended at 2.01, the window closes between 5 and 7 ms later.
    for (const Case& c : finished) EXPECT_EQ(gate.perturbs(c.t), c.perturbed) << c.t;
}

TEST(ActuationGateTest, FailSafeTailCoversFortyMillisecondsAfterTheLastCall) {
    ActuationGate gate;
    EXPECT_FALSE(gate.perturbsFailSafe(1));
    gate.handOff();
    EXPECT_TRUE(gate.perturbsFailSafe(1));  // admitted, not started yet
    gate.started(2.0);
    gate.finished(2.01, true);
    EXPECT_TRUE(gate.perturbsFailSafe(2.049));
    EXPECT_FALSE(gate.perturbsFailSafe(2.051));
}

}  // namespace
}  // namespace kelvory
