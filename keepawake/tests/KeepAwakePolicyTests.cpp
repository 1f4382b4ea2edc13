/*
 * Exercises the rules that turn a session, the settings and the state of the Mac into a decision:
 * what to hold, when to look again, and whether the session ends or the listed apps pause. The
 * current time is passed in with the state, so results don't depend on the real clock. refusal()
 * is tried beside decide(), since it judges a session before it starts while decide() judges one
 * that runs. The later cases cover how a session's end is computed, extended and cut short by
 * sleep.
 */
#include <gtest/gtest.h>

#include "keepawake/KeepAwakePolicy.hpp"
#include "platform/foundation/CalendarTime.hpp"

namespace kelvory::KeepAwake {
namespace {

using namespace std::chrono_literals;

const WallTime t0 = WallTime(std::chrono::seconds(1'800'000'000));

// The current time defaults to t0, so a session's end lies ahead, exactly now or in the past
// simply by how it compares with t0.
SystemState state(std::set<std::string> apps = {}, PowerState power = {}, bool locked = false, WallTime now = t0) {
    return {now, power, std::move(apps), locked};
}

// The end is given outright and need not match the length: 600 seconds from this start would be t0
// + 9min, yet the first test using it passes t0 + 10min and expects that moment back.
Session timed(WallTime endsAt) { return Session{Length::duration(600), t0 - 1min, endsAt}; }

TEST(KeepAwakePolicy, NothingRunsNothingHeld) {
    EXPECT_EQ(decide(std::nullopt, Settings{}, state(), false), Decision{});
}

TEST(KeepAwakePolicy, SessionsHoldAndAskAgainAtTheirEnd) {
    Settings settings;
    settings.keepDisplayOn = false;
    auto indefinite = decide(Session::make(Length::indefinitely(), t0), settings, state(), false);
    EXPECT_EQ(indefinite.hold, Hold::system);
    // A session without an end gives no moment to wait for, so there is neither a next check nor a
    // deadline.
    EXPECT_FALSE(indefinite.nextCheck);
    EXPECT_FALSE(indefinite.assertionDeadline);

    const auto end = t0 + 10min;
    auto alone = decide(timed(end), Settings{}, state(), false);
    EXPECT_EQ(alone.hold, Hold::display);
    EXPECT_EQ(alone.nextCheck, end);
    EXPECT_EQ(alone.assertionDeadline, end);

    settings.automaticApps = {{"x", "X", false}};
    // The listed app must stay covered after the session ends, so the assertion carries no
    // deadline: one at the session's end would drop the hold for the app as well. The next check
    // still falls at that end.
    auto withApp = decide(timed(end), settings, state({"x"}), false);
    EXPECT_EQ(withApp.nextCheck, end);
    EXPECT_FALSE(withApp.assertionDeadline);
    EXPECT_EQ(withApp.automaticApps.size(), 1u);
}

TEST(KeepAwakePolicy, ASessionIsOverAtItsEndExactlyWhileListedAppsStillHold) {
    Settings settings;
    settings.keepDisplayOn = false;
    settings.automaticApps = {{"x", "X", true}};
    // An end equal to the current time already counts as over. The display hold that remains comes
    // from the app's own flag, as the general setting is off, and with the session gone no timed
    // check is left.
    auto decision = decide(timed(t0), settings, state({"x"}), false);
    EXPECT_EQ(decision.endSession, EndReason::timeUp());
    EXPECT_EQ(decision.hold, Hold::display);
    EXPECT_EQ(decision.automaticApps, settings.automaticApps);
    EXPECT_FALSE(decision.nextCheck);
}

TEST(KeepAwakePolicy, PowerProblems) {
    struct Case {
        bool onlyOnAdapter;
        bool floorOn;
        std::int64_t floor;
        PowerState power;
        std::optional<EndReason> expected;
    };
    // The first row breaks both rules, and being unplugged wins over the low battery. A level
    // equal to the floor is not below it, so 20 at a floor of 20 passes. Floors are kept within 5
    // to 90: a floor of 0 acts as 5 and stops at 4, while 95 acts as 90, stopping at 89 but not at
    // 90. An unknown level, a connected adapter or a disabled floor gives no battery reason.
    const Case cases[] = {
        {true, true, 50, {false, 10}, EndReason::unplugged()},
        {false, true, 20, {false, 20}, std::nullopt},
        {false, true, 0, {false, 4}, EndReason::batteryLow(5)},
        {false, true, 95, {false, 89}, EndReason::batteryLow(90)},
        {false, true, 95, {false, 90}, std::nullopt},
        {false, true, 50, {false, std::nullopt}, std::nullopt},
        {false, true, 50, {true, 1}, std::nullopt},
        {false, false, 50, {false, 1}, std::nullopt},
    };
    for (const auto& c : cases) {
        Settings settings;
        settings.onlyOnPowerAdapter = c.onlyOnAdapter;
        settings.batteryFloorEnabled = c.floorOn;
        settings.batteryFloor = c.floor;
        // Both calls must agree on power, or a session could be accepted and then ended at once
        // for a reason known before it started.
        EXPECT_EQ(refusal(Length::indefinitely(), settings, state({}, c.power)), c.expected);
        EXPECT_EQ(decide(Session::make(Length::indefinitely(), t0), settings, state({}, c.power), false).endSession,
                  c.expected);
    }
}

TEST(KeepAwakePolicy, AnAppSessionEndsByItsAppButIsRefusedByPowerFirst) {
    Settings settings;
    settings.onlyOnPowerAdapter = true;
    const auto length = Length::untilAppQuits({"com.apple.dt.Xcode", "Xcode"});
    const auto unplugged = state({}, {false, 50});
    // Xcode isn't running and the adapter is off, so both reasons apply. A running session reports
    // its app, a new one reports power, and the app is named in a refusal only once power is no
    // obstacle.
    EXPECT_EQ(decide(Session::make(length, t0), settings, unplugged, false).endSession, EndReason::appQuit("Xcode"));
    EXPECT_EQ(refusal(length, settings, unplugged), EndReason::unplugged());
    EXPECT_EQ(refusal(length, Settings{}, state()), EndReason::appQuit("Xcode"));
}

TEST(KeepAwakePolicy, TheLockedScreen) {
    Settings settings;
    const auto session = Session::make(Length::indefinitely(), t0);
    // With default settings a session holds the display, as seen above, but behind a locked screen
    // only the system stays awake.
    EXPECT_EQ(decide(session, settings, state({}, {}, true), false).hold, Hold::system);
    settings.lockBehavior = LockBehavior::keepEverythingOn;
    EXPECT_EQ(decide(session, settings, state({}, {}, true), false).hold, Hold::display);
    settings.lockBehavior = LockBehavior::endSession;
    settings.automaticApps = {{"x", "X", false}};
    // Ending the session alone wouldn't be enough, because the running listed app would go on
    // holding. It is therefore paused for the same reason, which brings the hold down to none.
    auto decision = decide(session, settings, state({"x"}, {}, true), false);
    EXPECT_EQ(decision.endSession, EndReason::screenLocked());
    EXPECT_EQ(decision.automaticPause, AutomaticPause::screenLocked());
    EXPECT_EQ(decision.hold, Hold::none);
}

TEST(KeepAwakePolicy, PausesOfListedApps) {
    Settings settings;
    settings.automaticApps = {{"x", "X", false}};
    // The last argument says the user stopped the listed apps, but with none of them running there
    // is nothing to pause.
    EXPECT_FALSE(decide(std::nullopt, settings, state(), true).automaticPause);
    settings.onlyOnPowerAdapter = true;
    // The adapter rule is broken too, yet the user's own stop is the reason shown.
    auto decision = decide(std::nullopt, settings, state({"x"}, {false, 50}), true);
    EXPECT_EQ(decision.automaticPause, AutomaticPause::stoppedByUser());
    EXPECT_EQ(decision.hold, Hold::none);
    EXPECT_TRUE(decision.automaticApps.empty());

    Settings displayApp;
    displayApp.keepDisplayOn = false;
    displayApp.automaticApps = {{"x", "X", true}};
    EXPECT_EQ(decide(std::nullopt, displayApp, state({"x"}), false).hold, Hold::display);
}

TEST(KeepAwakePolicy, SessionEnds) {
    // Lengths below a minute are raised to 60 seconds. NaN needs its own care, as every ordering
    // comparison with it is false and a plain clamp can let it through.
    EXPECT_EQ(Session::make(Length::duration(10), t0).endsAt, t0 + 60s);
    EXPECT_EQ(Session::make(Length::duration(-5), t0).endsAt, t0 + 60s);
    EXPECT_EQ(Session::make(Length::duration(std::nan("")), t0).endsAt, t0 + 60s);
    // A length near the largest whole number of minutes stays a valid, very late date.
    const auto far = Session::make(Length::duration(9.2e18 * 60), t0);
    ASSERT_TRUE(far.endsAt);
    EXPECT_GT(*far.endsAt, t0 + std::chrono::hours(24 * 365 * 100));
    // Extending by a huge amount must not wrap round into the past, so the end is only required to
    // stay after t0.
    EXPECT_GT(*far.extended(1e300, *far.endsAt).endsAt, t0);
    EXPECT_FALSE(Session::make(Length::indefinitely(), t0).endsAt);
    EXPECT_FALSE(Session::make(Length::untilAppQuits({"a", "A"}), t0).endsAt);
}

TEST(KeepAwakePolicy, UntilAClockTime) {
    const char* zone = "Europe/Berlin";
    const auto at = [&](int h, int m, int s) { return *CalendarTime::moment(2026, 3, 14, h, m, s, zone); };
    // At 18:30:00 sharp the time counts as passed and the end moves to the next day; at 18:29:30
    // it is still today, thirty seconds away. Out-of-range parts are clamped, so 25:70 becomes
    // 23:59, and -1:-1 becomes 0:00, which at ten in the morning means the coming midnight.
    EXPECT_EQ(Session::make(Length::until(18, 30), at(18, 30, 0), zone).endsAt,
              *CalendarTime::moment(2026, 3, 15, 18, 30, 0, zone));
    EXPECT_EQ(Session::make(Length::until(18, 30), at(18, 29, 30), zone).endsAt, at(18, 30, 0));
    EXPECT_EQ(Session::make(Length::until(25, 70), at(10, 0, 0), zone).endsAt, at(23, 59, 0));
    EXPECT_EQ(Session::make(Length::until(-1, -1), at(10, 0, 0), zone).endsAt,
              *CalendarTime::moment(2026, 3, 15, 0, 0, 0, zone));
}

TEST(KeepAwakePolicy, ExtendingCountsFromNowOnceTheEndPassed) {
    const auto session = timed(t0 - 5min);
    // Counted from the old end, 15 more minutes would give only t0 + 10min, so a passed end is
    // replaced by the current time. An end still ahead is kept as the base: 1 + 15 gives t0 +
    // 16min.
    EXPECT_EQ(session.extended(900, t0).endsAt, t0 + 900s);
    EXPECT_EQ(timed(t0 + 1min).extended(900, t0).endsAt, t0 + 16min);
    const auto indefinite = Session::make(Length::indefinitely(), t0);
    EXPECT_EQ(indefinite.extended(900, t0), indefinite);
}

TEST(KeepAwakePolicy, SleepEndsOnlyARunningSessionWhenAsked) {
    Settings settings;
    settings.endWhenMacSleeps = true;
    // Even with the option on, sleep has no reason to report when no session runs.
    EXPECT_FALSE(sleepEndReason(std::nullopt, settings));
    EXPECT_EQ(sleepEndReason(Session::make(Length::indefinitely(), t0), settings), EndReason::macSlept());
    EXPECT_FALSE(sleepEndReason(Session::make(Length::indefinitely(), t0), Settings{}));
}

}  // namespace
}  // namespace kelvory::KeepAwake
