/*
 * Drives SleepDisableKeeper with a fake setting and a fake record store, passing the uptime in
 * each call so that ten seconds of silence take no real time. The usual path is a request that
 * saves a record and turns the setting on, heartbeats that keep it, and a release, a silence, a
 * lost client or a stop that turns it off and removes the record. Other tests make one step fail,
 * or change the setting from outside, and check what the keeper still holds. Log lines are
 * compared in full in many places, because a heartbeat repeats every few seconds and must not
 * repeat its line.
 */
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fan-helper/client/SleepDisableKeeper.hpp"
#include "fan-helper/client/tests/SleepFakes.hpp"
#include "platform/foundation/DateText.hpp"

namespace kelvory {
namespace {

using namespace kelvory::testing;
using State = SleepDisableState;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// This names the app instance, while the client number names one connection. The keeper treats a
// new number with the same instance as the same Kelvory.
constexpr const char* kApp = "11111111-1111-1111-1111-111111111111";
constexpr const char* kOtherApp = "22222222-2222-2222-2222-222222222222";
constexpr const char* kAnotherCopy = "Another copy of Kelvory is keeping the Mac awake with the lid closed.";

// value() throws on text that doesn't parse, so a mistyped date fails the test instead of giving a
// wrong time.
WallTime at(const char* iso) { return DateText::parseISO8601(iso).value(); }

class SleepDisableKeeperTest : public ::testing::Test {
protected:
    SleepDisableKeeperTest() {
        keeper.record = [this](const std::string& line) { lines.push_back(line); };
        keeper.wallClock = [] { return at("2026-03-02T21:04:11Z"); };
        // The hook reads boot when it is called, so a test can change the boot time after the
        // keeper is made.
        keeper.bootTime = [this] { return boot; };
    }

    SleepDisableReply enable(std::uint64_t client, double now, const char* app = kApp) {
        return keeper.handle(true, app, client, now);
    }
    SleepDisableReply disable(std::uint64_t client, double now, const char* app = kApp) {
        return keeper.handle(false, app, client, now);
    }
    // Taking the lines also empties the list, so each check sees only what was logged since the
    // last take.
    std::vector<std::string> takeLines() { return std::exchange(lines, {}); }

    std::shared_ptr<FakeSleepSetting> setting = std::make_shared<FakeSleepSetting>();
    std::shared_ptr<FakeSleepStore> store = std::make_shared<FakeSleepStore>();
    // The setting and the store must be declared above this line, because members are initialized
    // in that order and the keeper takes both.
    SleepDisableKeeper keeper{setting, store};
    std::optional<WallTime> boot = at("2026-03-01T08:00:00Z");
    std::vector<std::string> lines;
};

// The ten seconds run from the last heartbeat, not from the first request: after the one at 103
// the setting is still on at 112.9 and is cleared at exactly 113.
TEST_F(SleepDisableKeeperTest, HeartbeatsKeepItAndTenSecondsOfSilenceClearIt) {
    auto first = enable(1, 100);
    EXPECT_EQ(first, (SleepDisableReply{5, State::disabledByKelvory, true, std::nullopt}));
    EXPECT_TRUE(setting->on);
    ASSERT_TRUE(store->file);
    // The third field, the cleared mark, is empty while the setting is held; it is filled in only
    // when a clear is done but the record stays.
    EXPECT_EQ(*store->file, (SleepDisableRecord{1, true, std::nullopt, at("2026-03-02T21:04:11Z"), boot}));
    EXPECT_EQ(enable(1, 103), first);
    EXPECT_THAT(setting->writes, ElementsAre(true));  // the heartbeat writes nothing
    keeper.tick(112.9);
    EXPECT_TRUE(setting->on);
    takeLines();
    keeper.tick(113);
    EXPECT_FALSE(setting->on);
    EXPECT_FALSE(store->file);
    EXPECT_THAT(takeLines(), ElementsAre("sleep: SleepDisabled off (client 1 (owner) sent no heartbeat for 10 s)"));
    EXPECT_FALSE(keeper.hasPendingWork());
}

// Without a record a later helper couldn't tell that the setting is Kelvory's, so a failed write
// must stop the request before the setting is touched. Each heartbeat tries the write again and
// gets the error, but the log line appears once.
TEST_F(SleepDisableKeeperTest, RecordIsWrittenBeforeTheSettingAndItsFailureKeepsSleepAllowed) {
    store->writesFail = true;
    const std::string error = "The helper can't keep its record (" + store->statusText() + "), so it won't disable sleep.";
    EXPECT_EQ(enable(1, 0), (SleepDisableReply{5, State::sleepAllowed, false, error}));
    EXPECT_EQ(enable(1, 3), (SleepDisableReply{5, State::sleepAllowed, false, error}));
    EXPECT_THAT(setting->writes, IsEmpty());
    EXPECT_THAT(takeLines(), ElementsAre("sleep: client 1: can't write the record (" + store->statusText() +
                                         "); not disabling sleep"));
    // A refused request leaves no owner, so nothing is due to be cleared, and the next heartbeat
    // after the store recovers succeeds by itself.
    EXPECT_FALSE(keeper.owner());
    store->writesFail = false;
    EXPECT_EQ(enable(1, 6).state, State::disabledByKelvory);
}

// Client 1 was last heard at 0, so it is live at 5 and 6 and expired at 10. Both of client 2's
// early requests are refused, but only the one to allow sleep is logged.
TEST_F(SleepDisableKeeperTest, AnotherInstanceIsRefusedWhileTheOwnerLivesAndTakesOverAfter) {
    enable(1, 0);
    takeLines();
    EXPECT_EQ(enable(2, 5, kOtherApp), (SleepDisableReply{5, State::disabledByKelvory, false, kAnotherCopy}));
    EXPECT_EQ(disable(2, 6, kOtherApp).error, kAnotherCopy);
    EXPECT_THAT(takeLines(), ElementsAre("sleep: client 2 asked to allow sleep -> refused: client 1 keeps it and is live"));
    EXPECT_TRUE(setting->on);
    // No tick ran in between, so the takeover finds the setting still on and passes it over
    // without a clear.
    EXPECT_EQ(enable(2, 10, kOtherApp), (SleepDisableReply{5, State::disabledByKelvory, true, std::nullopt}));
    EXPECT_THAT(takeLines(), ElementsAre("sleep: client 2 takes over from client 1, which left or stopped responding"));
}

// Client 1 is still within its ten seconds here; the equal instance is what lets client 2 in.
TEST_F(SleepDisableKeeperTest, SameInstanceOnANewConnectionTakesOverAndTheOldEndClearsNothing) {
    enable(1, 0);
    takeLines();
    EXPECT_TRUE(enable(2, 1).callerOwns);
    EXPECT_THAT(takeLines(), ElementsAre("sleep: client 2 takes over from client 1 (the same Kelvory, on a new "
                                         "connection); nothing cleared"));
    // The old connection's end can arrive after the new one took over. It no longer names the
    // owner, so it must not turn the setting off.
    keeper.clientGone(1);
    EXPECT_TRUE(setting->on);
    EXPECT_THAT(takeLines(), IsEmpty());
}

// A lost connection clears at once, without waiting for the heartbeat to run out. The next client
// then starts afresh and needs a new record.
TEST_F(SleepDisableKeeperTest, OwnerGoneClearsAndTheSuccessorSetsItAgain) {
    enable(1, 0);
    takeLines();
    keeper.clientGone(1);
    EXPECT_FALSE(setting->on);
    EXPECT_FALSE(store->file);
    EXPECT_THAT(takeLines(), ElementsAre("sleep: SleepDisabled off (client 1 (owner) disconnected)"));
    EXPECT_EQ(enable(2, 1).state, State::disabledByKelvory);
    EXPECT_TRUE(store->file);
}

// The setting was on before the first request, so the keeper never becomes its owner. Heartbeats,
// a release and a late tick must all leave it on, and the three heartbeats share one log line.
TEST_F(SleepDisableKeeperTest, SetOutsideIsNeverTouched) {
    setting->on = true;
    for (double now : {0.0, 3.0, 6.0})
        EXPECT_EQ(enable(1, now), (SleepDisableReply{5, State::disabledElsewhere, false, std::nullopt}));
    EXPECT_EQ(disable(1, 7).state, State::disabledElsewhere);
    keeper.tick(30);
    EXPECT_TRUE(setting->on);
    EXPECT_THAT(setting->writes, IsEmpty());
    EXPECT_FALSE(store->file);
    EXPECT_THAT(takeLines(), ElementsAre("sleep: client 1 asked to keep the Mac awake with the lid closed; SleepDisabled "
                                         "is already on, set outside Kelvory; touching nothing"));
}

// Someone turned the setting off on purpose or by another tool, so the keeper gives up its record
// and remembers the instance instead of fighting over the setting.
TEST_F(SleepDisableKeeperTest, TurnedOffOutsideIsNotSetAgainUntilThatInstanceLetsGo) {
    enable(1, 0);
    setting->on = false;
    takeLines();
    EXPECT_EQ(enable(1, 3), (SleepDisableReply{5, State::turnedOffElsewhere, false, std::nullopt}));
    EXPECT_FALSE(store->file);
    EXPECT_THAT(takeLines(), ElementsAre("sleep: client 1: SleepDisabled was turned off outside Kelvory while Kelvory "
                                         "held it; not setting it again until this session ends"));
    // Counting reads shows that the next heartbeat is answered from that memory, without asking
    // the system again.
    const int reads = setting->reads;
    EXPECT_EQ(enable(1, 6).state, State::turnedOffElsewhere);
    EXPECT_EQ(setting->reads, reads);
    EXPECT_FALSE(setting->on);
    // A release by the same instance ends the refusal, so the request at 8 turns the setting on
    // again.
    EXPECT_EQ(disable(1, 7).error, std::nullopt);
    EXPECT_EQ(enable(1, 8).state, State::disabledByKelvory);
    EXPECT_TRUE(setting->on);
}

// The two faults differ in where they show: a refused write fails at once, while an ignored write
// is noticed only because the keeper reads the setting back.
TEST_F(SleepDisableKeeperTest, SettingFaultsClearAtOnceAndAreLoggedOncePerSeries) {
    struct Case {
        const char* name;
        std::function<void(FakeSleepSetting&)> fault;
        std::string error;
        std::string line;
    } cases[] = {
        {"set refused", [](FakeSleepSetting& s) { s.setFailure = "IOPMSetSystemPowerSetting returned 0xE00002C1"; },
         "macOS refused to disable sleep: IOPMSetSystemPowerSetting returned 0xE00002C1",
         "sleep: client 1: setting SleepDisabled failed (IOPMSetSystemPowerSetting returned 0xE00002C1); clearing"},
        {"no read-back", [](FakeSleepSetting& s) { s.ignoresWrites = true; }, "macOS didn't keep sleep disabled.",
         "sleep: client 1: SleepDisabled didn't read on after setting it; clearing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // These locals hide the fixture's members, so each row starts with its own keeper and no
        // fault or remembered failure from the row before.
        auto setting = std::make_shared<FakeSleepSetting>();
        auto store = std::make_shared<FakeSleepStore>();
        SleepDisableKeeper keeper(setting, store);
        std::vector<std::string> lines;
        keeper.record = [&](const std::string& line) { lines.push_back(line); };
        c.fault(*setting);
        auto reply = keeper.handle(true, kApp, 1, 0);
        EXPECT_EQ(reply.error, c.error);
        EXPECT_FALSE(reply.callerOwns);
        EXPECT_FALSE(setting->on);
        ASSERT_FALSE(lines.empty());
        // Only the first line is compared, since the clear that follows may log lines of its own.
        EXPECT_EQ(lines.front(), c.line);
        lines.clear();
        // The same fault on the next heartbeat: no new line, and a clean clear says nothing either.
        EXPECT_EQ(keeper.handle(true, kApp, 1, 3).error, c.error);
        EXPECT_THAT(lines, IsEmpty());
    }
}

// The setting is read before the record is saved or the setting written, so a failed read leaves
// nothing to undo.
TEST_F(SleepDisableKeeperTest, ReadFailureAnswersUnknownAndChangesNothing) {
    setting->readFailure = "IOPMCopySystemPowerSettings isn't available";
    EXPECT_EQ(enable(1, 0), (SleepDisableReply{5, State::unknown, false,
                                               "Can't read the sleep setting: IOPMCopySystemPowerSettings isn't available"}));
    EXPECT_THAT(setting->writes, IsEmpty());
    EXPECT_FALSE(store->file);
}

// The clear counts as done only when the setting reads off. While reading fails, the keeper holds
// on to the record and tries again on each tick, adding no lines until the tick at 4 succeeds.
TEST_F(SleepDisableKeeperTest, ClearThatCannotBeConfirmedStaysPendingAndIsRetriedQuietly) {
    enable(1, 0);
    takeLines();
    setting->readFailure = "IOPMCopySystemPowerSettings returned nothing";
    EXPECT_EQ(disable(1, 1).error, "Sleep couldn't be re-enabled yet; the helper keeps trying.");
    EXPECT_TRUE(keeper.clearPending());
    EXPECT_TRUE(store->file);  // kept, so a later helper still clears it
    EXPECT_THAT(takeLines(), ElementsAre(HasSubstr("): it still reads on; keeping the record and trying again")));
    keeper.tick(2);
    keeper.tick(3);
    EXPECT_THAT(takeLines(), IsEmpty());
    setting->readFailure.reset();
    keeper.tick(4);
    EXPECT_FALSE(keeper.hasPendingWork());
    EXPECT_FALSE(store->file);
    EXPECT_THAT(takeLines(), ElementsAre("sleep: SleepDisabled off (retrying the earlier clear)"));
}

// The setting is off, but its record can't be deleted. The cleared mark keeps a later start from
// turning off a setting that someone else has turned on since.
TEST_F(SleepDisableKeeperTest, UnremovableRecordIsMarkedClearedAndRetriedOnTheBackoff) {
    enable(1, 0);
    takeLines();
    store->failingRemovals = 5;  // the first removal and four retries fail
    disable(1, 100);
    ASSERT_TRUE(store->file);
    EXPECT_EQ(store->file->cleared, true);
    EXPECT_THAT(takeLines(), ElementsAre("sleep: the record couldn't be removed; marked it cleared, so no helper acts on it",
                                         HasSubstr("; the record couldn't be removed (")));
    std::vector<double> attempts;
    // The delays of 1, 2, 5, 15 and 60 s add up from 100 to 101, 103, 108, 123 and 183. The first
    // removal and the first four retries use up the five failures, so the fifth retry succeeds.
    // Steps of 0.5 land exactly on each due time.
    for (double now = 100; now <= 300 && keeper.removalPending(); now += 0.5) {
        const int before = store->saves;
        keeper.tick(now);
        // Each removal try goes through the store's save count, failed or not, so a change in it
        // marks an attempt.
        if (store->saves != before) attempts.push_back(now);
    }
    EXPECT_THAT(attempts, ElementsAre(101, 103, 108, 123, 183));
    EXPECT_FALSE(store->file);
    EXPECT_THAT(takeLines(), ElementsAre("sleep: the record is removed now (after 5 attempts)"));
}

// The boot time changes only the wording, since every row is cleared. A recorded boot 500 ms off
// falls within the tolerance of 1 s and counts as the same boot, and a missing one makes no claim
// about it.
TEST_F(SleepDisableKeeperTest, StartClearsAnEarlierHelpersSettingNamingAnEarlierBoot) {
    struct Case {
        std::optional<WallTime> recordedBoot;
        std::string line;
    } cases[] = {
        {at("2026-02-20T08:00:00Z"),
         "sleep: SleepDisabled off (start: the record says an earlier helper set it, set before the last boot)"},
        {at("2026-03-01T08:00:00Z"), "sleep: SleepDisabled off (start: the record says an earlier helper set it)"},
        {at("2026-03-01T08:00:00Z") - std::chrono::milliseconds(500), "sleep: SleepDisabled off (start: the record says an earlier helper set it)"},
        {std::nullopt, "sleep: SleepDisabled off (start: the record says an earlier helper set it)"},
    };
    for (const auto& c : cases) {
        setting->on = true;
        store->file = SleepDisableRecord{1, true, std::nullopt, at("2026-02-28T08:00:00Z"), c.recordedBoot};
        // A second keeper on the same store plays the next helper process. Its hooks must be set
        // before start(), which already logs and compares boot times.
        SleepDisableKeeper fresh(setting, store);
        fresh.bootTime = [this] { return boot; };
        std::vector<std::string> seen;
        fresh.record = [&](const std::string& line) { seen.push_back(line); };
        fresh.start();
        EXPECT_FALSE(setting->on);
        EXPECT_FALSE(store->file);
        EXPECT_THAT(seen, ElementsAre(c.line));
    }
}

// An unreadable record can't show whose setting it is, so the keeper leaves the setting on and
// keeps the error for recordError().
TEST_F(SleepDisableKeeperTest, StartLeavesTheSettingAloneWithoutAUsableRecordOfItsOwn) {
    setting->on = true;
    store->loadFailure = "can't decode it: bad";
    keeper.start();
    EXPECT_TRUE(setting->on);
    EXPECT_EQ(keeper.recordError(), "can't decode it: bad");
    EXPECT_FALSE(keeper.hasPendingWork());
    EXPECT_THAT(takeLines(), ElementsAre("sleep: start: record unusable (" + store->statusText() +
                                         "); SleepDisabled reads on; not touching it, and not setting it until the record works"));

    SleepDisableKeeper other(setting, store);
    other.record = keeper.record;
    store->loadFailure.reset();
    // A record whose second field is false makes no claim on the setting, so start() treats it
    // like no record and leaves the file in place.
    store->file = SleepDisableRecord{1, false, std::nullopt, std::nullopt, std::nullopt};
    other.start();
    EXPECT_TRUE(setting->on);
    EXPECT_TRUE(store->file);
    EXPECT_THAT(takeLines(), ElementsAre("sleep: start: no record; SleepDisabled reads on (not Kelvory's; left alone)"));
}

// The record is already marked cleared, so the setting that reads on now belongs to someone else,
// and only the record may go.
TEST_F(SleepDisableKeeperTest, StartRemovesAConfirmedClearsRecordWithoutTouchingTheSetting) {
    setting->on = true;
    store->file = SleepDisableRecord{1, true, true, std::nullopt, std::nullopt};
    // This makes the removal in start() fail. That call gets no uptime, so the retry is counted
    // from the keeper's initial 0, and a first tick at 30 is already past it.
    store->failingRemovals = 1;
    keeper.start();
    EXPECT_TRUE(keeper.removalPending());
    keeper.tick(30);  // the first tick, at the helper's uptime
    EXPECT_FALSE(store->file);
    EXPECT_TRUE(setting->on);
    EXPECT_THAT(setting->writes, IsEmpty());
}

// With nothing held, stop() succeeds at once, and the keeper refuses requests from then on.
TEST_F(SleepDisableKeeperTest, StopClearsWhatItHoldsAndRefusesLaterRequests) {
    EXPECT_TRUE(keeper.stop("retire (an update or a restart)"));
    EXPECT_THAT(takeLines(), ElementsAre("sleep: retire (an update or a restart); nothing set"));
    EXPECT_EQ(enable(1, 0).error, "The helper is stopping.");

    // The fixture's keeper stays stopped, so the failing case needs another one.
    SleepDisableKeeper held(setting, store);
    held.handle(true, kApp, 1, 0);
    // The fault is planted after the setting is on, so only the clear inside stop() meets it and
    // stop() returns false.
    setting->setFailure = "IOPMSetSystemPowerSetting returned 0x00000001";
    EXPECT_FALSE(held.stop("SIGTERM (helper removed or Mac shutting down)"));
    EXPECT_TRUE(store->file);  // the next helper's start clears it
}

}  // namespace
}  // namespace kelvory
