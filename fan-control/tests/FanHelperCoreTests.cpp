/*
 * Drives FanHelperCore through the calls a client, the system and a timer would make, with the
 * current time passed in as seconds, so no test waits. Each request passes from the core through a
 * FanKeeper and a FanWriter to the SMC of a FanRig. Tests judge the outcome by the returned error,
 * the lines sent to the record callback and the modes and targets left in the rig. In those modes
 * 0 is automatic and 1 is held by a program. The fixtures cover ownership and wake, give-back with
 * its re-checks, the periodic step with the speed limit, and the status report.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "fan-control/FanHelperCore.hpp"
#include "fan-control/tests/FanRig.hpp"

namespace kelvory {
namespace {

using namespace kelvory::testing;

// The members are built in declaration order and each takes a reference to the one before, so rig,
// writer, keeper and core must stay in this order. The keeper gets no record store, and its wall
// clock stands still; the times that matter here are the ones the tests pass in.
class FanHelperCoreTest : public ::testing::Test {
protected:
    FanRig rig;
    FanWriter writer{*rig.smc};
    FanKeeper keeper{writer, nullptr, [] { return WallTime{}; }};
    FanHelperCore core{keeper};
    std::vector<std::string> lines;

    void SetUp() override {
        // Tests mostly compare lines.back(), so an extra line logged after the expected one makes
        // them fail too.
        core.record = [this](const std::string& line) { lines.push_back(line); };
    }
};

TEST(FanHelperCoreTexts, RpmAndSpeeds) {
    // Halves round away from zero. Rounding to the even neighbour would give 2 and -2 here.
    EXPECT_EQ(FanHelperCore::rpmText(2.5), "3");
    EXPECT_EQ(FanHelperCore::rpmText(-2.5), "-3");
    EXPECT_EQ(FanHelperCore::rpmText(INFINITY), "?");
    EXPECT_EQ(FanHelperCore::rpmText(NAN), "?");
    // A target read from the SMC can be any float: beyond 64 bits its digits are written whole.
    EXPECT_EQ(FanHelperCore::rpmText(3e38), "300000000000000012135895401846682943488");  // the double nearest 3e38, digit for digit
    // The smallest 64-bit integer is about -9.22e18, so this value already lies outside that range
    // and can't pass through such an integer.
    EXPECT_EQ(FanHelperCore::rpmText(-9.3e18), "-9300000000000000000");
    EXPECT_EQ(FanHelperCore::speedsText({}), "no fan");
    // The pairs are given with fan 1 first, and the text still lists them by fan index.
    EXPECT_EQ(FanHelperCore::speedsText({{1, 3200}, {0, 3000}}), "fan 0 at 3000 rpm, fan 1 at 3200 rpm");
}

TEST_F(FanHelperCoreTest, SetSpeedCountsAsABeatAndADisconnectedOwnerIsNotLive) {
    core.clientConnected(1);
    core.clientConnected(2);
    // The arguments are fan, rpm, time and client. No heartbeat is sent in this test, so the
    // refusal below can only come from this call having counted as one.
    ASSERT_EQ(core.setSpeed(0, 3000, 0, 1), std::nullopt);
    EXPECT_EQ(core.setSpeed(0, 2000, 9.9, 2), HelperError::busy);
    EXPECT_EQ(keeper.speed(0), 3000);
    // The next request uses the same time, 9.9 s, as the refused one. Disconnecting alone ends the
    // owner's protection, without waiting for the ten seconds to run out.
    core.clientDisconnected(1);
    EXPECT_EQ(core.setSpeed(0, 2000, 9.9, 2), std::nullopt);
    EXPECT_EQ(core.owner(), 2u);
}

TEST_F(FanHelperCoreTest, AnotherClientTakesOverAfterTenSilentSeconds) {
    core.clientConnected(1);
    core.clientConnected(2);
    core.setSpeed(0, 3000, 90, 1);
    // This moves the start of the owner's silence from 90 to 100, so the takeover becomes possible
    // at 110 rather than at 100.
    core.heartbeat(1, std::nullopt, 100);
    core.heartbeat(2, std::nullopt, 105);  // not the owner's: no refresh
    // At 109.9 the owner has been silent for 9.9 s and is still live; at 110 it is exactly 10 s
    // and the request goes through. The limit itself therefore counts as silent.
    EXPECT_EQ(core.setSpeed(0, 2000, 109.9, 2), HelperError::busy);
    EXPECT_EQ(core.setSpeed(0, 2000, 110, 2), std::nullopt);
    EXPECT_EQ(core.owner(), 2u);
    EXPECT_EQ(lines.back(), "client 2: fan 0 at 2000 rpm");
    // The takeover is logged before the new speed, so the log reads in the order of cause and
    // effect.
    EXPECT_EQ(lines[lines.size() - 2], "client 2 takes over from client 1, which left or stopped responding");
    EXPECT_EQ(keeper.speed(0), 2000);
}

// A departing owner doesn't hand the fans to macOS: ownership becomes empty while the fan stays in
// manual mode at its speed. The next client to set a speed becomes the owner and inherits what is
// held.
TEST_F(FanHelperCoreTest, OwnerLeavingKeepsSpeedsForTheNextClient) {
    core.clientConnected(1);
    core.setSpeed(0, 3000, 0, 1);
    core.clientDisconnected(1);
    EXPECT_EQ(lines.back(), "client 1 (owner) disconnected; keeping fan 0 at 3000 rpm");
    EXPECT_EQ(core.owner(), std::nullopt);
    EXPECT_EQ(rig.mode(0), 1);
    core.clientConnected(2);
    core.setSpeed(1, 2500, 5, 2);
    // The adoption line already names fan 1 at 2500 rpm, although the line for that request
    // follows it. The list of kept speeds thus includes the speed just set.
    EXPECT_EQ(lines[lines.size() - 2],
              "client 2 adopts the speeds the helper keeps: fan 0 at 3000 rpm, fan 1 at 2500 rpm");
    core.clientDisconnected(9);  // never connected: nothing
    EXPECT_EQ(lines.back(), "client 2: fan 1 at 2500 rpm");
}

TEST_F(FanHelperCoreTest, RepeatedRequestsCloseToTheLoggedSpeedWriteNoLine) {
    core.clientConnected(1);
    // The comparison is with the last logged speed. 3100 is 100 rpm from the logged 3000 and stays
    // silent; 3300 is 300 rpm from it and gets a line, although it is only 200 above the request
    // before.
    for (double rpm : {3000.0, 3000.0, 3100.0, 3300.0}) core.setSpeed(0, rpm, 0, 1);
    std::vector<std::string> speedLines;
    for (const auto& l : lines)
        if (l.starts_with("client 1: fan")) speedLines.push_back(l);
    EXPECT_EQ(speedLines, (std::vector<std::string>{"client 1: fan 0 at 3000 rpm", "client 1: fan 0 at 3300 rpm"}));
}

TEST_F(FanHelperCoreTest, PickingASpeedTurnsTheLimitOffEvenWhenRefused) {
    core.clientConnected(1);
    core.setLimitController(FanLimitController(3000, 0));
    // The rig has fans 0 and 1, so fan 7 is refused. The limit has been switched off by then,
    // which shows that this step comes before the check of the fan index.
    EXPECT_EQ(core.setSpeed(7, 3000, 0, 1), HelperError::invalidFan);
    EXPECT_FALSE(core.limit());
    EXPECT_EQ(lines.back(), "client 1: the limit is off (a speed was picked)");
}

TEST_F(FanHelperCoreTest, UnreadableSMCRefusesTheFirstSpeed) {
    // The failing key belongs to fan 1 while the request is for fan 0. One unreadable mode is
    // enough to refuse the first speed, and fan 0 must not have been touched.
    rig.failRead(FanKey::mode(1));
    EXPECT_EQ(core.setSpeed(0, 3000, 0, 1), HelperError::smcUnreadable);
    EXPECT_EQ(rig.mode(0), 0);
    core.setStopping();
    // The same request now gets busy instead of smcUnreadable: once the helper is stopping, that
    // answer comes first.
    EXPECT_EQ(core.setSpeed(0, 3000, 0, 1), HelperError::busy);
}

TEST_F(FanHelperCoreTest, ParkedFanTakenBackAlwaysWritesItsLine) {
    core.clientConnected(1);
    core.setSpeed(0, 3000, 0, 1);
    // A target of 4000 on a fan held at 3000 means another program wrote it, so the tick parks the
    // fan instead of fighting over it.
    rig.setTarget(0, 4000);
    keeper.tick(2);
    ASSERT_EQ(keeper.parked().size(), 1u);
    // The speed equals the one already logged, which would normally write no line. Taking a parked
    // fan back is a change of control, so it is logged regardless.
    core.setSpeed(0, 3000, 3, 1);
    EXPECT_EQ(lines.back(),
              "client 1: fan 0 at 3000 rpm (the user picked a speed again; taking it back from the other app)");
    EXPECT_EQ(rig.target(0), 3000);
}

TEST_F(FanHelperCoreTest, FullWakeHeartbeatReappliesAfterADarkWake) {
    core.clientConnected(1);
    core.setSpeed(0, 3000, 0, 1);
    // The two halves of going to sleep are done by hand: the keeper releases the fans and the wake
    // gate closes. Powering on by itself then leaves the fan automatic.
    keeper.willSleep();
    core.wakeGate().sleep();
    core.poweredOn();
    EXPECT_EQ(lines.back(),
              "wake: the system powered on (a dark wake until the display comes on); waiting for a full wake before "
              "re-applying fan 0 at 3000 rpm");
    EXPECT_EQ(rig.mode(0), 0);
    // Client 2 doesn't own the fans and never connected here. A heartbeat that reports a full wake
    // is still enough to re-apply the speeds, whoever sends it.
    core.heartbeat(2, true, 50);
    EXPECT_EQ(lines.back(), "full wake (Kelvory (client 2)): re-applying fan 0 at 3000 rpm");
    EXPECT_EQ(rig.mode(0), 1);
    // The last line still names the heartbeat as the source, so the later notice neither
    // re-applies nor logs anything.
    core.fullWake("the display powered on", 51);  // a second notice of the same wake
    EXPECT_EQ(lines.back(), "full wake (Kelvory (client 2)): re-applying fan 0 at 3000 rpm");
}

// Give-back, re-checks, retire and stop, with the engine's re-check scheduling captured.
class FanHelperCoreGiveBackTest : public FanHelperCoreTest {
protected:
    // The delay and generation of each requested re-check, in order. Nothing fires by itself; a
    // test runs a re-check by passing its generation back to the core.
    std::vector<std::pair<double, std::int64_t>> scheduled;

    // The base SetUp must run too, because it installs the record callback that fills lines.
    void SetUp() override {
        FanHelperCoreTest::SetUp();
        core.scheduleRecheck = [this](double delay, std::int64_t generation) {
            scheduled.push_back({delay, generation});
        };
        core.clientConnected(1);
        core.clientConnected(2);
    }
    // Runs the re-check the engine would run next.
    void runScheduled() { core.recheckRelease(scheduled.back().second); }
};

TEST_F(FanHelperCoreGiveBackTest, OneFanBackWhileTheLimitIsOnHandsEveryFanBack) {
    core.setSpeed(0, 3000, 0, 1);
    core.setSpeed(1, 3000, 0, 1);
    core.setLimitController(FanLimitController(4000, 0));
    // The setup has logged its own lines; clearing them lets the indexes below count just what the
    // give-back writes.
    lines.clear();
    // Here the client comes before the time, the reverse of setSpeed: fan 0, client 1, at 1 s.
    // Mixing the two up compiles without an error.
    EXPECT_EQ(core.giveBack(0, 1, 1), std::nullopt);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "client 1: fan 0 set to Auto: the limit is off");
    EXPECT_EQ(lines[1], "client 1: the limit is off");
    EXPECT_EQ(lines[2], "client 1: give every fan back -> clean: F0Md=0 F1Md=0 Ftst=0");
    // Fan 1 was not named in the request, yet it goes back as well. With the limit on, setting one
    // fan to Auto is taken as ending the helper's control of them all.
    EXPECT_EQ(rig.mode(1), 0);
    EXPECT_EQ(core.lastReset(), (ResetEvent{1, ResetReason::clientRequest(), true}));
}

TEST_F(FanHelperCoreGiveBackTest, GivingBackTheLastFanFreesOwnership) {
    core.setSpeed(0, 3000, 0, 1);
    EXPECT_EQ(core.giveBack(0, 1, 1), std::nullopt);
    EXPECT_EQ(lines.back(), "client 1: give fan 0 back (Auto) -> ok: F0Md=0 F1Md=0 Ftst=0");
    EXPECT_EQ(core.owner(), std::nullopt);
    // Client 1 was active one second earlier and is still connected, so a live owner would have
    // blocked this. It succeeds because giving back the last held fan cleared the owner.
    EXPECT_EQ(core.setSpeed(1, 2000, 2, 2), std::nullopt);
    EXPECT_EQ(core.giveBack(7, 2, 3), HelperError::invalidFan);
    // A refused give-back is logged too, with the modes as they stand: F1Md=1 is the fan client 2
    // has just taken.
    EXPECT_EQ(lines.back(), "client 2: give fan 7 back (Auto) -> invalidFan: F0Md=0 F1Md=1 Ftst=0");
    // A re-check is for releases that couldn't be confirmed. The first give-back was confirmed and
    // the second refused, so neither asks for one.
    EXPECT_TRUE(scheduled.empty());
}

TEST_F(FanHelperCoreGiveBackTest, RefusedGiveBacksDoNotCount) {
    core.setSpeed(0, 3000, 0, 1);
    EXPECT_EQ(core.giveEveryFanBack(2, false, 1).error, HelperError::busy);
    EXPECT_EQ(lines.back(), "client 2: give every fan back -> refused: client 1 owns the fans and is live");
    EXPECT_EQ(core.giveBack(0, 2, 1), HelperError::busy);
    // Refused requests, whether for one fan or for all, leave no reset event and use up no
    // sequence number. The first accepted give-back below therefore gets sequence 1.
    EXPECT_EQ(core.lastReset(), std::nullopt);
    EXPECT_EQ(rig.mode(0), 1);
    EXPECT_EQ(core.giveEveryFanBack(1, false, 2).state, FanWriter::ReleaseState::clean());
    EXPECT_EQ(core.lastReset()->sequence, 1);
}

TEST_F(FanHelperCoreGiveBackTest, StuckFanIsRecheckedOnScheduleAndReportedSparingly) {
    core.setSpeed(0, 3000, 0, 1);
    // Writes to this key no longer take effect, so the fan stays manual and its release can't be
    // confirmed.
    rig.smc->stuckKeys.insert(FanKey::mode(0).code());
    auto result = core.giveEveryFanBack(1, false, 1);
    EXPECT_EQ(result.error, HelperError::writeFailed);
    // The reset event is recorded even though the release failed, marked as not verified. A later
    // successful re-check turns the mark to true.
    EXPECT_FALSE(core.lastReset()->verified);
    ASSERT_EQ(scheduled.size(), 1u);
    EXPECT_EQ(scheduled[0].first, 1);
    std::vector<std::int64_t> reported;
    for (int check = 1; check <= 20; ++check) {
        // The line count before and after a check shows whether it logged anything. This loop
        // collects the numbers of the checks that did.
        auto before = lines.size();
        runScheduled();
        if (lines.size() > before) reported.push_back(check);
    }
    EXPECT_EQ(reported, (std::vector<std::int64_t>{3, 4, 10, 20}));
    // The give-back asked for the first check after 1 s. Check 1 then asks for 2 s, check 2 for 5
    // s and check 3 for 30 s, so entry n is the delay requested by check n.
    EXPECT_EQ(scheduled[1].first, 2);
    EXPECT_EQ(scheduled[2].first, 5);
    EXPECT_EQ(scheduled[3].first, 30);
    // Later re-checks have replaced this generation, so a call carrying it must be ignored.
    // Otherwise a late timer could add checks to the schedule.
    auto stale = scheduled[0].second;
    rig.smc->stuckKeys.clear();
    lines.clear();
    core.recheckRelease(stale);  // an old call does nothing
    EXPECT_TRUE(lines.empty());
    runScheduled();
    // The loop ran 20 checks and the valid call just made is the 21st; the stale one isn't
    // counted.
    EXPECT_EQ(lines.back(), "give-back confirmed after 21 more checks: F0Md=0 F1Md=0 Ftst=0");
    EXPECT_TRUE(core.lastReset()->verified);
    EXPECT_EQ(core.recheckAttempt(), std::nullopt);
}

TEST_F(FanHelperCoreGiveBackTest, StillUnconfirmedLineNamesTheState) {
    core.setSpeed(0, 3000, 0, 1);
    rig.smc->stuckKeys.insert(FanKey::mode(0).code());
    core.giveEveryFanBack(1, false, 1);
    // Three runs are needed, since checks 1 and 2 log nothing while the release is unconfirmed.
    for (int i = 0; i < 3; ++i) runScheduled();
    EXPECT_EQ(lines.back(), "give-back still unconfirmed (check 3): taken; next check in 30 s");
}

TEST_F(FanHelperCoreGiveBackTest, SettingTheOnlyUnconfirmedFanCancelsTheRecheck) {
    core.setSpeed(0, 3000, 0, 1);
    rig.smc->stuckKeys.insert(FanKey::mode(0).code());
    core.giveBack(0, 1, 1);
    ASSERT_TRUE(core.recheckAttempt());
    rig.smc->stuckKeys.clear();
    // The client now wants the fan held again, so a pending check of its release has lost its
    // purpose. Fan 0 was the only one waiting, which leaves no fans and no attempt.
    core.setSpeed(0, 2500, 2, 1);
    EXPECT_EQ(core.recheckAttempt(), std::nullopt);
    EXPECT_TRUE(core.recheckFans().empty());
}

TEST_F(FanHelperCoreGiveBackTest, RecordEntryForAFanTheWriterLacksIsNotRechecked) {
    // The record names fan 7, which the rig doesn't have. The give-back reports an error because
    // it can't confirm that fan, but repeating the check couldn't change the answer, so none is
    // scheduled.
    keeper.writeRecord(FanHoldRecord({{7, FanHoldRecord::Entry{3000, {}, {}}}}, std::nullopt));
    auto result = core.giveEveryFanBack(1, false, 0);
    EXPECT_EQ(result.error, HelperError::smcUnreadable);
    EXPECT_EQ(core.recheckAttempt(), std::nullopt);
    EXPECT_TRUE(scheduled.empty());
}

TEST_F(FanHelperCoreGiveBackTest, SigtermWithNothingHeldOnlySaysSo) {
    core.stop(0);
    EXPECT_EQ(lines.back(), "SIGTERM (helper removed or Mac shutting down): nothing held");
    // With nothing held there was no release, so no reset event is made. Stopping still takes
    // effect: the next request for a speed is refused as busy.
    EXPECT_EQ(core.lastReset(), std::nullopt);
    EXPECT_EQ(core.setSpeed(0, 3000, 1, 1), HelperError::busy);
}

TEST_F(FanHelperCoreGiveBackTest, SigtermGivesEverythingBack) {
    core.setSpeed(0, 3000, 0, 1);
    core.stop(1);
    EXPECT_EQ(lines.back(), "SIGTERM (helper removed or Mac shutting down): give every fan back -> clean: F0Md=0 F1Md=0 Ftst=0");
    // A release made while stopping gets a sequence number like one a client asks for; only the
    // reason differs.
    EXPECT_EQ(core.lastReset(), (ResetEvent{1, ResetReason::helperStopping(), true}));
}

TEST_F(FanHelperCoreGiveBackTest, RetireKeepsEverything) {
    core.setSpeed(0, 3000, 0, 1);
    EXPECT_TRUE(core.markRetired());
    // Only the first call returns true, so a caller can tell whether retirement had already begun.
    EXPECT_FALSE(core.markRetired());
    int pauses = 0;
    // The callback is the wait between checks of a pending release. Retiring releases nothing, so
    // there is nothing to wait for and it is not called.
    core.awaitRelease([&](double) { ++pauses; });
    EXPECT_EQ(pauses, 0);
    EXPECT_EQ(core.retireSummary("a newer helper was installed", std::nullopt),
              "retire: a newer helper was installed (build unknown); keeping fan 0 at 3000 rpm for the next helper; "
              "exiting 0");
    // The fan stays manual after retirement, which is what lets the next helper find it at the
    // speed it has in hand.
    EXPECT_EQ(rig.mode(0), 1);
}

TEST_F(FanHelperCoreGiveBackTest, GiveBackLineSaysWhenMacOSWantedMuchMore) {
    // With the fan held at 2000 rpm, a wish of 3600 is 1600 above it and adds the ending. A wish
    // of 3500, exactly 1500 above, doesn't.
    for (double wish : {3600.0, 3500.0}) {
        core.controllerWish = [wish] { return wish; };
        core.setSpeed(0, 2000, 0, 1);
        core.giveBack(0, 1, 1);
        // One comparison serves both rounds: the ending must be present for 3600 and absent for
        // 3500.
        EXPECT_EQ(lines.back().ends_with("; macOS takes fan 0 at 3600 rpm back (it wanted that much)"), wish == 3600)
            << lines.back();
    }
}

}  // namespace
}  // namespace kelvory

namespace kelvory {
namespace {

using namespace kelvory::testing;

// Sleep, wake, the periodic step and the speed limit.
class FanHelperCoreStepTest : public ::testing::Test {
protected:
    FanRig rig;
    // These are pointers so that a test can replace the helper while the rig keeps its state, as
    // when one helper follows another on the same Mac.
    std::unique_ptr<FanWriter> writer;
    std::unique_ptr<FanKeeper> keeper;
    std::unique_ptr<FanHelperCore> core;
    std::vector<std::string> lines;

    void SetUp() override { build(); }
    // Makes a new writer, keeper and core over the same rig. A keeper made here has no store and
    // so knows nothing of earlier speeds, while the fans' modes and targets stay as they were.
    void build() {
        writer = std::make_unique<FanWriter>(*rig.smc);
        keeper = std::make_unique<FanKeeper>(*writer, nullptr, [] { return WallTime{}; });
        core = std::make_unique<FanHelperCore>(*keeper);
        core->record = [this](const std::string& line) { lines.push_back(line); };
        core->clientConnected(7);
        // Connecting the client may write lines. Dropping them lets a test treat an empty list as
        // nothing logged.
        lines.clear();
    }
    // The engine's timer: every 0.25 s while active.
    void run(double from, double to) {
        // The end is included, so run(16, 16) makes exactly one tick at 16.
        for (double t = from; t <= to + 1e-9; t += 0.25) core->tick(t);
    }
    // Looks through every line rather than the last, for events that other lines may follow.
    bool saw(const std::string& prefix) const {
        return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(prefix); });
    }
};

TEST_F(FanHelperCoreStepTest, SleepDarkWakeAndDisplayOn) {
    core->setSpeed(0, 3000, 0, 7);
    core->willSleep(1);
    EXPECT_EQ(lines.back(), "sleep: macOS has the fans until a full wake (clean); remembering fan 0 at 3000 rpm");
    EXPECT_EQ(rig.mode(0), 0);
    EXPECT_FALSE(core->isActive());
    core->poweredOn();
    EXPECT_EQ(lines.back(), "wake: the system powered on (a dark wake until the display comes on); waiting for a full "
                            "wake before re-applying fan 0 at 3000 rpm");
    // A tick during the dark wake must not re-apply the speed; only the full wake below may do so.
    core->tick(5);
    EXPECT_EQ(rig.mode(0), 0);
    core->fullWake("the display powered on", 6);
    EXPECT_EQ(lines.back(), "full wake (the display powered on): re-applying fan 0 at 3000 rpm");
    EXPECT_EQ(rig.mode(0), 1);
    // Once the full wake is handled, neither a heartbeat that reports it again nor another
    // power-on notice may log or re-apply anything.
    auto count = lines.size();
    core->heartbeat(7, true, 7);
    core->poweredOn();
    EXPECT_EQ(lines.size(), count);
}

TEST_F(FanHelperCoreStepTest, SleepWithNothingHeldWritesNothing) {
    core->willSleep(0);
    EXPECT_TRUE(lines.empty());
}

TEST_F(FanHelperCoreStepTest, EventLines) {
    using E = FanKeeper::Event;
    using K = E::Kind;
    // The values of an event are, in order, kind, fan, cause, seconds until the retry, losses in
    // the recent window, and attempt. A loss count of 1 leaves the bracketed part out, while 3
    // shows it; one attempt is written in the singular.
    struct Case {
        E event;
        const char* line;
    } cases[] = {
        {{K::lost, 1, FanLossCause::reclaimedBySystem, 2, 1, 0},
         "fan 1: macOS took it back; re-taking in 2 s; other fans untouched"},
        {{K::lost, 1, FanLossCause::reclaimedBySystem, 15, 3, 0},
         "fan 1: macOS took it back (3 times in the last 10 min); re-taking in 15 s; other fans untouched"},
        {{K::retaking, 0, {}, 0, 0, 2}, "fan 0: re-taking (attempt 2)"},
        {{K::retakeFailed, 0, FanLossCause::unlockTimedOut, 5, 0, 1},
         "fan 0: attempt 1 failed (macOS didn't hand it over); next in 5 s"},
        {{K::retaken, 0, {}, 0, 0, 1}, "fan 0: re-taken after 1 attempt"},
        {{K::retaken, 0, {}, 0, 0, 3}, "fan 0: re-taken after 3 attempts"},
        {{K::parkedForOtherApp, 0, {}, 0, 0, 0},
         "fan 0: another app is controlling it; nothing written to it until a speed is picked again"},
    };
    for (const auto& c : cases) EXPECT_EQ(FanHelperCore::eventText(c.event), c.line);
}

TEST_F(FanHelperCoreStepTest, LossAndRetakeAreLogged) {
    core->setSpeed(0, 3000, 0, 7);
    // Sets the fan to automatic behind the helper's back, as macOS does when it takes a fan. The
    // run to 5 s leaves room for the 2 s wait and the retake after it.
    rig.setMode(0, 0);
    run(0.25, 5);
    EXPECT_TRUE(saw("fan 0: macOS took it back; re-taking in 2 s"));
    EXPECT_TRUE(saw("fan 0: re-taking (attempt 1)"));
    EXPECT_TRUE(saw("fan 0: re-taken after 1 attempt"));
}

TEST_F(FanHelperCoreStepTest, SilentOwnerIsLoggedOnceAndHoldingLinesComeEveryMinute) {
    core->setSpeed(0, 3000, 0, 7);
    lines.clear();
    // The owner's last sign of life is the request at 0, so it counts as silent from 10 s on. The
    // ticks go on for two more minutes to show that the line isn't repeated.
    run(0.25, 130);
    std::vector<std::string> silent, holding;
    for (const auto& l : lines) {
        if (l.find("sent no heartbeat") != std::string::npos) silent.push_back(l);
        if (l.starts_with("holding: ")) holding.push_back(l);
    }
    EXPECT_EQ(silent, (std::vector<std::string>{"client 7 (owner) sent no heartbeat for 10 s; keeping fan 0 at 3000 rpm"}));
    // A third line would be due at 180.25, after the run has ended.
    ASSERT_EQ(holding.size(), 2u);  // at 60.25 and 120.25
    // The rig supplies no actual speeds and no temperatures here, and the line says so rather than
    // leaving them out. Fan 1 isn't held, so it is shown as auto with the target it reads.
    EXPECT_EQ(holding[0],
              "holding: fan 0 target 3000 (reads 3000) actual unreadable manual; fan 1 auto (reads 1500) actual "
              "unreadable automatic; temperatures unknown");
    core->heartbeat(7, std::nullopt, 131);
    EXPECT_EQ(lines.back(), "client 7 (owner) responds again");
}

TEST_F(FanHelperCoreStepTest, CheckedLimitClampsIntoTheFansRanges) {
    rig.fake->setNumber(FanKey::maximum(0), SMCDataType::flt, 4, 5000);
    rig.fake->setNumber(FanKey::minimum(1), SMCDataType::flt, 4, 1000);
    rig.fake->setNumber(FanKey::maximum(1), SMCDataType::flt, 4, 4800);
    // Builds a new helper so that its writer works with the ranges just changed in the rig.
    build();
    EXPECT_EQ(core->checkedLimit(2500), 2500);
    // The lower bound is the greater of the two minimums, 1200 for fan 0 and 1000 for fan 1, so
    // 800 becomes 1200. The upper bound is likewise the greater maximum: 9000 becomes 5000, not
    // 4800.
    EXPECT_EQ(core->checkedLimit(800), 1200);
    EXPECT_EQ(core->checkedLimit(9000), 5000);
    EXPECT_EQ(core->setLimit(2500, 7, 0), std::nullopt);
    EXPECT_EQ(lines.back(), "client 7: limit on: never above 2500 rpm; macOS controls the fans below it");
    EXPECT_EQ(keeper->record().limit, 2500);
    // NaN can't be clamped into a range, so it is refused instead of adjusted.
    EXPECT_EQ(core->setLimit(NAN, 7, 0), HelperError::badRequest);
}

TEST_F(FanHelperCoreStepTest, LimitReplacesFixedSpeeds) {
    core->setSpeed(0, 3000, 0, 7);
    // The arguments are rpm, client and time. A limit and fixed speeds don't coexist, so the held
    // fan is released first and the limit starts out with macOS in control.
    core->setLimit(4000, 7, 1);
    // The controller comes after the give-back; the line names the limit it makes way for.
    EXPECT_TRUE(saw("limit 4000 rpm: the fans go back to macOS; for 15 s a falling target above the limit is let be "
                    "(the limit replaces the fixed speeds) -> clean"));
    EXPECT_EQ(rig.mode(0), 0);
    EXPECT_FALSE(keeper->holdsAny());
    EXPECT_EQ(core->limit()->phase, FanLimitController::Phase::macOS);
}

TEST_F(FanHelperCoreStepTest, LimitTakesHoldsAndReleasesWithGrace) {
    core->setLimit(3000, 7, 0);
    // The two targets lie on either side of the limit. Fan 0 is cut from 3300 to 3000, while fan 1
    // is held at its own 2800, since the limit never raises a fan.
    rig.setTarget(0, 3300);
    rig.setTarget(1, 2800);
    core->controllerWish = [] { return 3300.0; };
    core->tick(1);
    EXPECT_EQ(lines.back(), "limit 3000 rpm: macOS wants 3300 rpm, above the limit; holding fan 0 at 3000 rpm, fan 1 at 2800 rpm");
    EXPECT_EQ(rig.mode(0), 1);
    EXPECT_EQ(rig.target(0), 3000);
    EXPECT_EQ(rig.target(1), 2800);
    EXPECT_TRUE(core->limitHoldingSince());
    EXPECT_EQ(keeper->record().limit, 3000);

    core->controllerWish = [] { return 2800.0; };  // macOS wants less: after 10 s stable, 5 s below
    // Stops one tick before the release is due. The last tick was at 1 s, and 10 s of stability
    // plus 5 s below the limit lead to 16.
    run(1.25, 15.75);
    EXPECT_EQ(rig.mode(0), 1);
    run(16, 16);
    EXPECT_TRUE(saw("limit 3000 rpm: the fans go back to macOS; for 15 s a falling target above the limit is let be "
                    "(macOS wants 2800 rpm, below the limit, for 5 s) -> clean"));
    EXPECT_EQ(rig.mode(0), 0);
    EXPECT_EQ(rig.mode(1), 0);
    EXPECT_FALSE(core->limitHoldingSince());
    // The release happened at 16, so the tick at 17 is the one that logs the follow-up one second
    // later.
    run(16.25, 17);
    EXPECT_TRUE(saw("limit 3000 rpm: +1 s after the release: fan 0 target 3000 actual ?; fan 1 target 2800 actual ?"));
    EXPECT_EQ(rig.mode(0), 0);  // a macOS target at the limit in grace is let be
}

TEST_F(FanHelperCoreStepTest, MovingTheLimitMovesFansAtIt) {
    core->setLimit(2500, 7, 0);
    rig.setTarget(0, 3000);
    rig.setTarget(1, 3000);
    core->tick(1);
    ASSERT_EQ(keeper->speed(0), 2500);
    // A move of 0.4 rpm is too small to count: the recorded limit stays 2500, and the next line
    // says "was 2500".
    core->setLimit(2500.4, 7, 2);
    EXPECT_EQ(keeper->record().limit, 2500);
    core->setLimit(2600, 7, 3);
    EXPECT_TRUE(saw("client 7: limit 2600 rpm (was 2500)"));
    EXPECT_EQ(lines.back(), "limit 2600 rpm: the limit moved; holding fan 0 at 2600 rpm, fan 1 at 2600 rpm");
    // Both fans were held at the old limit because macOS wanted 3000, so raising the limit raises
    // them with it, by writing the new target.
    EXPECT_EQ(rig.target(0), 2600);
}

TEST_F(FanHelperCoreStepTest, LimitResumesFromTheRecordHoldingAdoptedFans) {
    core->setLimit(3000, 7, 0);
    rig.setTarget(0, 3300);
    core->tick(1);
    ASSERT_TRUE(keeper->holdsAny());
    // Taken before build() replaces the keeper that holds it.
    auto record = keeper->record();
    // The next helper: adopts the fans, then resumes the limit in its holding phase.
    build();
    struct Memory final : FanHoldRecordStore {
        FanHoldRecord r;
        std::expected<FanHoldRecord, Failure> load() override { return r; }
        std::expected<void, Failure> save(const FanHoldRecord& x) override {
            r = x;
            return {};
        }
        std::string statusText() const override { return "m"; }
    };
    auto store = std::make_shared<Memory>();
    store->r = record;
    // Replaces the keeper from build(), which had no store, with one that loads the saved record.
    // The core must be made anew as well, because the other one refers to the replaced keeper.
    keeper = std::make_unique<FanKeeper>(*writer, store, [] { return WallTime{}; });
    core = std::make_unique<FanHelperCore>(*keeper);
    core->record = [this](const std::string& line) { lines.push_back(line); };
    // Adoption has to come first. Resuming looks at which fans are held, and it is the adopted
    // fans that put the limit in its holding phase.
    keeper->adoptRecord(0);
    core->resumeLimitFromRecord(0);
    // Fan 1 is at 1500 because that was its target when the limit took hold, well below 3000.
    EXPECT_EQ(lines.back(), "limit 3000 rpm resumed from the record: holding fan 0 at 3000 rpm, fan 1 at 1500 rpm; they "
                            "go back once the Mac cools from here");
    EXPECT_EQ(core->limit()->phase, FanLimitController::Phase::holding);
}

}  // namespace
}  // namespace kelvory

namespace kelvory {
namespace {

using namespace kelvory::testing;

// Checks the status report a client asks for. The members depend on each other in declaration
// order; re-checks are captured in scheduled and run by hand.
class FanHelperCoreStatusTest : public ::testing::Test {
protected:
    FanRig rig;
    FanWriter writer{*rig.smc};
    FanKeeper keeper{writer, nullptr, [] { return WallTime{}; }};
    FanHelperCore core{keeper};
    std::vector<std::pair<double, std::int64_t>> scheduled;

    void SetUp() override {
        core.scheduleRecheck = [this](double d, std::int64_t g) { scheduled.push_back({d, g}); };
        core.clientConnected(1);
    }
    // Without a caller the report can't say whether the caller owns the fans, so that field stays
    // empty. With one it is true or false.
    HelperStatus status(std::optional<std::uint64_t> caller, double now) {
        return core.status({caller, "run-1", std::nullopt, "42", std::nullopt, std::nullopt, "/state.json"}, now);
    }
};

TEST_F(FanHelperCoreStatusTest, OwnershipFields) {
    auto s = status(std::nullopt, 0);
    EXPECT_EQ(s.protocolVersion, 5);
    EXPECT_EQ(s.callerOwns, std::nullopt);
    EXPECT_EQ(status(1, 0).callerOwns, false);
    EXPECT_EQ(s.owner, "none");
    EXPECT_EQ(s.releaseUnconfirmed, false);
    EXPECT_EQ(s.releaseChecks, std::nullopt);
    EXPECT_EQ(s.holdRecord, "/state.json");
    EXPECT_EQ(s.recordUsable, true);
    EXPECT_EQ(s.smcState, "F0Md=0 F1Md=0 Ftst=0");

    core.setSpeed(0, 3000, 0, 1);
    EXPECT_EQ(status(1, 5).callerOwns, true);
    EXPECT_EQ(status(1, 5).owner, "client 1");
    // The speed was set at 0, so the owner is live at 5 s and no longer at exactly 10 s. It stays
    // the named owner until someone takes over or it disconnects.
    EXPECT_EQ(status(1, 10).owner, "client 1, gone or not responding; the helper keeps the speeds");
    EXPECT_EQ(status(1, 10).ownerLive, false);
    core.clientDisconnected(1);
    EXPECT_EQ(status(1, 11).owner, "none: the helper keeps the speeds by itself");
}

TEST_F(FanHelperCoreStatusTest, PendingRecheckAndOtherApp) {
    core.setSpeed(0, 3000, 0, 1);
    rig.smc->stuckKeys.insert(FanKey::mode(0).code());
    core.giveEveryFanBack(1, false, 1);
    // Each run asks for another re-check, so calling this twice runs two successive checks, the 2
    // that the status reports.
    core.recheckRelease(scheduled.back().second);
    core.recheckRelease(scheduled.back().second);
    auto s = status(1, 2);
    EXPECT_EQ(s.releaseUnconfirmed, true);
    EXPECT_EQ(s.releaseChecks, 2);
    // The fan is still manual after the helper let go of it, and the status attributes such a fan
    // to another app.
    EXPECT_EQ(s.otherApp, "another app is controlling fan 0; the helper neither writes nor releases them");
}

TEST_F(FanHelperCoreStatusTest, WishesAndLimitWhileAsleep) {
    core.controllerWish = [] { return 2000.0; };
    auto s = status(1, 0);
    EXPECT_EQ(s.fans[0].macOSWishRPM, 2000);
    EXPECT_EQ(s.fans[1].macOSWishRPM, 2000);  // both targets 1500: ratio 1
    core.controllerWish = [] { return 16000.0; };
    // A wish of 16000 rpm is not believed and is reported as no wish at all.
    EXPECT_EQ(status(1, 0).fans[0].macOSWishRPM, std::nullopt);
    core.setLimit(3000, 1, 0);
    // No fan is held at this point, yet the limit alone makes the core wait for a full wake. The
    // limit stays set and reports that state, with no holding time.
    core.willSleep(1);
    s = status(1, 2);
    EXPECT_EQ(s.limit->state, HelperLimitStatus::State::waitingForWake);
    EXPECT_EQ(s.limit->holdingSince, std::nullopt);
    EXPECT_EQ(s.waitingForFullWake, true);
}

}  // namespace
}  // namespace kelvory
