/*
 * Checks the state machine that decides when the pointer has come to rest. Pointer moves go in
 * with their time, and a command comes back telling the caller to schedule a timer, cancel it or
 * do nothing; when the timer runs, fire says whether to evaluate the point, wait longer or stay
 * idle. Times are passed in as plain numbers, so no test waits. The detectors here use a delay of
 * 0.1 seconds and a jitter of 5 points.
 */
#include <gtest/gtest.h>

#include "focus-agent/RestDetector.hpp"

namespace kelvory {
namespace {

using Command = RestDetector::Command;
using Fire = RestDetector::Fire;

TEST(RestDetector, TheFirstMoveStartsAWait) {
    RestDetector detector(0.1, 5);
    EXPECT_EQ(detector.pointerMoved({10, 10}, 10.0), Command::schedule(10.1));
}

TEST(RestDetector, DriftWithinTheJitterOfTheAnchorStartsNothing) {
    RestDetector detector(0.1, 5);
    EXPECT_EQ(detector.reanchor({100, 100}), Command::none());
    // Offsets of 3 and 4 give a distance of exactly 5, which still counts as jitter. The next move
    // is about 5.66 away and starts a wait.
    EXPECT_EQ(detector.pointerMoved({103, 104}, 1.0), Command::none());
    EXPECT_FALSE(detector.isArmed);
    // Written as a sum because 1.1 + 0.1 is not the same double as 1.2.
    EXPECT_EQ(detector.pointerMoved({104, 104}, 1.1), Command::schedule(1.1 + 0.1));
}

TEST(RestDetector, MovesDuringAWaitMoveTheTimerOnlyAtItsFiring) {
    RestDetector detector(0.1, 5);
    EXPECT_EQ(detector.pointerMoved({0, 0}, 10.0), Command::schedule(10.1));
    // Later moves push the deadline without touching the timer, so a stream of moves causes no
    // stream of rescheduling. The firing at 10.1 finds the last move at 10.06 and asks for 10.16.
    EXPECT_EQ(detector.pointerMoved({20, 0}, 10.03), Command::none());
    EXPECT_EQ(detector.pointerMoved({40, 0}, 10.06), Command::none());
    const auto fired = detector.fire(10.1);
    EXPECT_EQ(fired.kind, Fire::Kind::reschedule);
    EXPECT_DOUBLE_EQ(fired.at, 10.16);
    EXPECT_EQ(detector.fire(10.16), Fire::evaluate({40, 0}));
}

TEST(RestDetector, AFiringUpToOneMillisecondEarlyCountsAsRested) {
    RestDetector early(0.1, 5);
    early.pointerMoved({7, 8}, 10.0);
    // This firing is 0.5 ms early and accepted; the one at 10.098 is 2 ms early and must wait
    // again.
    EXPECT_EQ(early.fire(10.0995), Fire::evaluate({7, 8}));

    RestDetector tooEarly(0.1, 5);
    tooEarly.pointerMoved({7, 8}, 10.0);
    const auto fired = tooEarly.fire(10.098);
    EXPECT_EQ(fired.kind, Fire::Kind::reschedule);
    EXPECT_DOUBLE_EQ(fired.at, 10.1);
}

TEST(RestDetector, ARestIsReportedOncePerVisit) {
    RestDetector detector(0.1, 5);
    detector.pointerMoved({200, 200}, 1.0);
    EXPECT_EQ(detector.fire(1.1), Fire::evaluate({200, 200}));
    // The farthest point is (203, 203), about 4.24 from the reported rest, so none of the fifty
    // moves starts a new wait.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(detector.pointerMoved({200.0 + (i % 4), 203}, 2.0 + i), Command::none());
    EXPECT_FALSE(detector.deadline);
}

TEST(RestDetector, SuppressionCancelsOnceAndLetsTheAnchorFollow) {
    RestDetector detector(0.1, 5);
    detector.pointerMoved({0, 0}, 1.0);
    ASSERT_TRUE(detector.deadline);
    detector.suppressedUntil = 3.0;  // as if suppressed while waiting
    EXPECT_EQ(detector.pointerMoved({50, 0}, 1.5), Command::cancel());
    EXPECT_EQ(detector.pointerMoved({100, 0}, 2.0), Command::none());
    EXPECT_EQ(detector.anchor, (FocusPoint{100, 0}));
    // The distance is measured from (100, 0), where the pointer was last seen during the
    // suppression, not from where it began.
    EXPECT_EQ(detector.pointerMoved({103, 0}, 3.0), Command::none());  // within jitter of the last suppressed point
    EXPECT_EQ(detector.pointerMoved({110, 0}, 3.1), Command::schedule(3.2));
}

TEST(RestDetector, SuppressionIsNeverShortened) {
    RestDetector detector(0.1, 5);
    detector.suppress(20, {0, 0});
    EXPECT_EQ(detector.suppress(15, {0, 0}), Command::none());
    EXPECT_EQ(detector.suppressedUntil, 20);
}

TEST(RestDetector, AFiringWhenNotArmedIsIdle) {
    RestDetector detector(0.1, 5);
    EXPECT_EQ(detector.fire(5), Fire::idle());
    EXPECT_FALSE(detector.isArmed);
    EXPECT_FALSE(detector.deadline);
}

TEST(RestDetector, AFiringDuringASuppressionIsIdleAndReanchors) {
    RestDetector detector(0.1, 5);
    detector.pointerMoved({1, 1}, 1.0);
    detector.suppressedUntil = 2.0;
    EXPECT_EQ(detector.fire(1.1), Fire::idle());
    // The wait is dropped, and the anchor moves to the last known point so that small drift there
    // starts nothing later.
    EXPECT_EQ(detector.anchor, (FocusPoint{1, 1}));
    EXPECT_FALSE(detector.isArmed);
}

TEST(RestDetector, DistanceDoesNotOverflow) {
    EXPECT_EQ(pointDistance({0, 0}, {3, 4}), 5);
    // Squaring 1e300 would overflow to infinity, so the distance can't be a plain square root of
    // summed squares.
    EXPECT_EQ(pointDistance({1e300, 0}, {-1e300, 0}), 2e300);
}

}  // namespace
}  // namespace kelvory
