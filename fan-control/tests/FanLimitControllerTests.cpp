/*
 * Feeds FanLimitController hand-made samples with explicit times, so nothing here waits or touches
 * a fan. The controller remembers its phase, waits and temperatures between calls, so the steps of
 * a test run in time order on one controller. After a take the test plays the caller: its next
 * samples show the fans as held, as if the returned targets had been written.
 */
#include <gtest/gtest.h>

#include "fan-control/FanLimitController.hpp"

namespace kelvory {
namespace {

using Fan = FanLimitSample::Fan;
using Kind = FanLimitController::Action::Kind;
using Phase = FanLimitController::Phase;

// Leaves the wishes unset: while macOS drives the fans, its targets are its wishes.
FanLimitSample macOS(double now, std::map<int, double> targets, std::optional<double> hottest = std::nullopt) {
    FanLimitSample s;
    s.now = now;
    for (auto [fan, t] : targets) s.fans[fan] = Fan::macOS(t);
    s.hottest = hottest;
    return s;
}

// Passing std::nullopt for the wishes means macOS's wish is unknown, and the controller then has
// to judge by temperature.
FanLimitSample holding(double now, std::map<int, double> held, std::optional<std::map<int, double>> wishes,
                       std::optional<double> hottest = std::nullopt) {
    FanLimitSample s;
    s.now = now;
    for (auto [fan, rpm] : held) s.fans[fan] = Fan::held(rpm);
    s.wishes = std::move(wishes);
    s.hottest = hottest;
    return s;
}

TEST(FanLimitController, TakesAtLimitPlusMarginEachFanAtTheSmallerOfLimitAndWish) {
    FanLimitController c(3000, 0);
    // The margin is 50 rpm: 3049.9 stays with macOS, while exactly 3050 is taken at the end of
    // this test.
    EXPECT_EQ(c.step(macOS(0, {{0, 3049.9}})), std::nullopt);
    auto s = macOS(1, {{0, 3300}, {1, 2800}});
    // A settling fan has no target to compare, so it gets the limit itself. One fan past the
    // margin is enough to take all three.
    s.fans[2] = Fan::settling();
    auto action = c.step(s);
    ASSERT_TRUE(action);
    EXPECT_EQ(action->kind, Kind::take);
    EXPECT_EQ(action->targets, (std::map<int, double>{{0, 3000}, {1, 2800}, {2, 3000}}));
    EXPECT_EQ(action->message, "macOS wants 3300 rpm, above the limit");
    EXPECT_EQ(c.phase, Phase::holding);

    FanLimitController exact(3000, 0);
    EXPECT_TRUE(exact.step(macOS(0, {{0, 3050}})));
}

// 3e38 is far beyond a 64-bit integer, so the text can't be made by converting to one. The digits
// are those of the nearest double.
TEST(FanLimitController, AWishBeyondSixtyFourBitsIsWrittenInFull) {
    FanLimitController c(3000, 0);
    auto action = c.step(macOS(0, {{0, 3e38}}));
    ASSERT_TRUE(action);
    EXPECT_EQ(action->message, "macOS wants 300000000000000012135895401846682943488 rpm, above the limit");
}

TEST(FanLimitController, AnotherAppPausesTheLimit) {
    FanLimitController c(3000, 0);
    auto s = macOS(0, {{0, 4000}});
    // Fan 0 alone would cause a take at 4000 rpm; one fan under another app's control is enough to
    // prevent it.
    s.fans[1] = Fan::otherApp();
    EXPECT_EQ(c.step(s), std::nullopt);
    EXPECT_TRUE(c.otherApp);
}

// Holds and releases by wish: 10 s of stable speeds, then 5 s of low wish.
TEST(FanLimitController, ReleasesWhenTheWishStaysLowAfterStableSpeeds) {
    FanLimitController c(3000, 0);
    c.step(macOS(0, {{0, 3300}}));
    // The take at 0 s starts the 10 s of stable speeds, so the low wish seen from 1 to 9 s doesn't
    // count towards the 5 s.
    for (double t = 1; t < 10; ++t) EXPECT_EQ(c.step(holding(t, {{0, 3000}}, {{{0, 2800}}})), std::nullopt) << t;
    // At 10 s the wait starts; a release comes 5 s later.
    for (double t = 10; t < 15; ++t) EXPECT_EQ(c.step(holding(t, {{0, 3000}}, {{{0, 2900}}})), std::nullopt) << t;
    auto release = c.step(holding(15, {{0, 3000}}, {{{0, 2900}}}));
    ASSERT_TRUE(release);
    EXPECT_EQ(release->kind, Kind::release);
    EXPECT_EQ(release->message, "macOS wants 2900 rpm, below the limit, for 5 s");
    // The release was at 15 s, so 16 s is inside the grace period and 30 s, 15 s after the
    // release, is outside it.
    EXPECT_TRUE(c.inGrace(16));
    EXPECT_FALSE(c.inGrace(30));
}

TEST(FanLimitController, RaiseTowardsTheWishRestartsTheReleaseWait) {
    FanLimitController c(3000, 0);
    c.step(macOS(0, {{0, 3300}, {1, 2000}}));
    // Fan 1 is held at 2000, below its wish of 2600, so it is raised. Fan 0 is held above its wish
    // of 2800 and is left out of the targets: a move doesn't lower it.
    auto move = c.step(holding(12, {{0, 3000}, {1, 2000}}, {{{0, 2800}, {1, 2600}}}));
    ASSERT_TRUE(move);
    EXPECT_EQ(move->kind, Kind::move);
    EXPECT_EQ(move->targets, (std::map<int, double>{{1, 2600}}));
    EXPECT_EQ(move->message, "macOS wants 2800 rpm: raising fans held below it, up to the limit");
    // The move at 12 s restarts both waits: speeds count as stable at 22 s and the release follows
    // 5 s later, at 27 s. Counted from the take, it would have come by 21 s.
    EXPECT_EQ(c.step(holding(21, {{0, 3000}, {1, 2600}}, {{{0, 2800}, {1, 2600}}})), std::nullopt);
    EXPECT_EQ(c.step(holding(22, {{0, 3000}, {1, 2600}}, {{{0, 2800}, {1, 2600}}})), std::nullopt);
    EXPECT_TRUE(c.step(holding(27, {{0, 3000}, {1, 2600}}, {{{0, 2800}, {1, 2600}}})));
}

TEST(FanLimitController, GraceLeavesAFallingTargetAlone) {
    // The targets macOS sets 1 s and 2 s after the release, then a measured speed, where 0 leaves
    // the sample without one. A rise of exactly 1 rpm (3100 to 3101) is tolerated, 1.1 is not.
    struct Case {
        double before, wish, actual;
        bool takes;
        const char* reason;
    } cases[] = {
        {3150, 3150, 0, false, ""},
        {3150, 3150.1, 0, true, "macOS's target is more than 150 rpm above the limit"},
        {3100, 3101, 0, false, ""},
        {3100, 3101.1, 0, true, "macOS's target rose"},
        {3040, 3060, 0, false, ""},  // the earlier target was below limit + 50
        {3100, 3090, 3151, true, "a fan reached 3151 rpm"},
    };
    for (auto c : cases) {
        FanLimitController ctl(3000, 0);
        ctl.step(macOS(0, {{0, 3300}}));
        ctl.step(holding(10, {{0, 3000}}, {{{0, 2800}}}));
        ASSERT_EQ(ctl.step(holding(15, {{0, 3000}}, {{{0, 2800}}}))->kind, Kind::release);
        // This step must not take, even at 3150: it only gives the controller an earlier target to
        // compare the next one with.
        ctl.step(macOS(16, {{0, c.before}}));
        auto s = macOS(17, {{0, c.wish}});
        if (c.actual) s.actual[0] = c.actual;
        auto action = ctl.step(s);
        EXPECT_EQ(action.has_value(), c.takes) << c.wish;
        if (action) {
            EXPECT_EQ(action->message, std::string(c.reason) + " 2 s after the release (macOS wants " +
                                           std::to_string(static_cast<int>(std::round(c.wish))) +
                                           " rpm); again 2 s after a release, so the next release needs 6 °C of cooling");
        }
    }
}

TEST(FanLimitController, TakeWithinAMinuteOfAReleaseRaisesTheLevel) {
    // The release is at 15 s. A take exactly 60 s later still raises the level; at 61 s it stays 0
    // and the message has no cooling note.
    for (double after : {60.0, 61.0}) {
        FanLimitController c(3000, 0);
        c.step(macOS(0, {{0, 3300}}));
        c.step(holding(10, {{0, 3000}}, {{{0, 2800}}}));
        c.step(holding(15, {{0, 3000}}, {{{0, 2800}}}));
        auto take = c.step(macOS(15 + after, {{0, 3300}}));
        ASSERT_TRUE(take);
        EXPECT_EQ(c.level, after == 60 ? 1 : 0);
        EXPECT_EQ(take->message.ends_with("so the next release needs 6 °C of cooling"), after == 60);
    }
}

TEST(FanLimitController, WithoutWishReleasesAfterCoolingAndRaisesOnceOnHeat) {
    FanLimitController c(3000, 0);
    c.step(macOS(0, {{0, 3300}, {1, 2500}}));  // no readings: take temperature unknown
    EXPECT_EQ(c.takeCelsius, std::nullopt);
    // The first reading during the hold stands in for the missing take temperature, and later
    // rises and falls are measured from this 80 °C.
    c.step(holding(1, {{0, 3000}, {1, 2500}}, std::nullopt, 80));
    EXPECT_EQ(c.takeCelsius, 80);
    // Fan 0 is already at the limit, so the move names fan 1 alone.
    auto hot = c.step(holding(12, {{0, 3000}, {1, 2500}}, std::nullopt, 85));
    ASSERT_TRUE(hot);
    EXPECT_EQ(hot->targets, (std::map<int, double>{{1, 3000}}));
    EXPECT_EQ(hot->message, "the hottest die is 85.0 °C, 5.0 °C above the take-over");
    EXPECT_EQ(c.step(holding(13, {{0, 3000}, {1, 3000}}, std::nullopt, 90)), std::nullopt);  // once per hold
    std::optional<FanLimitController::Action> release;
    double t = 30;
    for (; t < 60 && !release; ++t) release = c.step(holding(t, {{0, 3000}, {1, 3000}}, std::nullopt, 76));
    ASSERT_TRUE(release);
    // The loop adds 1 to t after the step that released, so t - 1 is the release time: 30 + 20 =
    // 50.
    EXPECT_EQ(t - 1, 50);  // cool from 30 s on (the hot readings have left the 10 s window)
    EXPECT_EQ(release->message, "the hottest die is 76.0 °C, 4.0 °C below the take-over, for 20 s");
}

TEST(FanLimitController, LimitChangesMoveFansAtOrAboveTheCeiling) {
    FanLimitController c(3000, 0);
    c.step(macOS(0, {{0, 3300}}));
    EXPECT_EQ(c.changeLimit(2500, {{0, 2600}, {1, 3000}, {2, 2400}}), (std::map<int, double>{{0, 2500}, {1, 2500}}));
    // Fan 0 sat at the old ceiling of 2500 and follows it up. Fan 1 was held lower, at 2400, so
    // the higher limit doesn't concern it.
    EXPECT_EQ(c.changeLimit(3000, {{0, 2500}, {1, 2400}}), (std::map<int, double>{{0, 3000}}));
    FanLimitController idle(3000, 0);
    // A controller that holds nothing has no targets to rewrite, even for a fan above the new
    // limit.
    EXPECT_TRUE(idle.changeLimit(2000, {{0, 2500}}).empty());
}

TEST(FanLimitController, StepsAreDueAfterNineHundredFiftyMilliseconds) {
    FanLimitController c(3000, 0);
    EXPECT_TRUE(c.isDue(0));
    c.step(macOS(10, {{0, 1000}}));
    EXPECT_FALSE(c.isDue(10.94));
    EXPECT_TRUE(c.isDue(10.95));
    c.pauseForSleep(11);
    EXPECT_FALSE(c.isDue(20));
    // While paused, a step does nothing even if it is called anyway, far above the limit.
    EXPECT_EQ(c.step(macOS(20, {{0, 5000}})), std::nullopt);
    c.resumeAfterWake(21);
    // The take comes at the very time of the wake, without waiting out a step interval.
    EXPECT_TRUE(c.step(macOS(21, {{0, 5000}})));
}

}  // namespace
}  // namespace kelvory
