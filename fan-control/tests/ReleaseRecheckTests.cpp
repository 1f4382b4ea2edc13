/*
 * Checks pure timing logic with plain numbers: the retry delay and reporting threshold for each
 * attempt, the text for a number of seconds, and the expiry of the heartbeat watchdog. Nothing
 * here sleeps or reads a clock. The watchdog is handed the time by its caller, so the tests can
 * land exactly on its limit.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "fan-control/HeartbeatWatchdog.hpp"
#include "fan-control/ReleaseRecheck.hpp"

namespace kelvory {
namespace {

TEST(ReleaseRecheck, DelaysComeQuickThenSlow) {
    // Negative attempts get the delay of attempt 0 and attempts from 3 on share 30, so the int64
    // extremes must neither overflow nor index past a table.
    struct Case {
        std::int64_t attempt;
        TimeInterval delay;
    } cases[] = {{-1, 1}, {0, 1}, {1, 2}, {2, 5}, {3, 30}, {100, 30}, {std::numeric_limits<std::int64_t>::min(), 1},
                 {std::numeric_limits<std::int64_t>::max(), 30}};
    for (const auto& c : cases) EXPECT_EQ(ReleaseRecheck::delay(c.attempt), c.delay) << c.attempt;
}

TEST(ReleaseRecheck, ReportsFromTheSlowPace) {
    EXPECT_TRUE(ReleaseRecheck::shouldReport(std::nullopt));
    EXPECT_FALSE(ReleaseRecheck::shouldReport(0));
    EXPECT_FALSE(ReleaseRecheck::shouldReport(2));
    EXPECT_TRUE(ReleaseRecheck::shouldReport(3));
    EXPECT_TRUE(ReleaseRecheck::shouldReport(7));
}

TEST(SecondsText, WholeSecondsOrOneDecimal) {
    // The tie 0.25 rounds to the even digit, 0.2. 59.96 becomes "60.0 s", not "60 s", because the
    // value counts as whole only before rounding.
    struct Case {
        TimeInterval seconds;
        const char* text;
    } cases[] = {{2, "2 s"}, {30, "30 s"}, {0, "0 s"}, {0.5, "0.5 s"}, {1.04, "1.0 s"}, {0.25, "0.2 s"},
                 {59.96, "60.0 s"}, {3600, "3600 s"}};
    for (const auto& c : cases) EXPECT_EQ(secondsText(c.seconds), c.text) << c.seconds;
}

TEST(HeartbeatWatchdog, ExpiresAfterTheTimeoutSinceTheLastBeat) {
    HeartbeatWatchdog watchdog;
    EXPECT_EQ(watchdog.timeout, 10);
    EXPECT_FALSE(watchdog.expired(1e12)) << "no beat, never expired";

    watchdog.beat(100);
    EXPECT_FALSE(watchdog.expired(100));
    EXPECT_FALSE(watchdog.expired(109.999));
    // The limit is inclusive: 110 - 100 equals the timeout of 10, while 9.999 seconds is still in
    // time.
    EXPECT_TRUE(watchdog.expired(110));
    EXPECT_TRUE(watchdog.expired(500));
    EXPECT_FALSE(watchdog.expired(50)) << "a clock that stepped back is not expired";
    EXPECT_FALSE(watchdog.expired(std::nan("")));

    watchdog.beat(200);
    EXPECT_FALSE(watchdog.expired(205));
    watchdog.clear();
    EXPECT_FALSE(watchdog.expired(1e6));
    watchdog.beat(300);
    EXPECT_TRUE(watchdog.expired(310));
}

}  // namespace
}  // namespace kelvory
