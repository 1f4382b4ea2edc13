/*
 * Drives the sleep service's queue and timer in virtual time. An encoded request goes in through
 * setSleepDisabled, the keeper acts on it, and the tests compare the decoded reply with the
 * setting in memory, the record file, the event log and whether the timer is armed. Queued calls
 * such as start and clientGone show their effect only once the dispatcher has run, so they are
 * followed by a run to idle before anything is checked.
 */
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fan-control/SleepDisableRecordStore.hpp"
#include "fan-control/tests/TempFolder.hpp"
#include "fan-helper/client/tests/SleepFakes.hpp"
#include "fan-helper/power/SleepDisableService.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/oslog/LogCapture.hpp"

namespace kelvory {
namespace {

using namespace kelvory::testing;
using State = SleepDisableState;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kApp = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";

// The helper's sleep service in virtual time, over "SleepDisabled" in memory and the real
// record file and event log in a temporary folder.
class SleepDisableServiceTest : public ::testing::Test {
protected:
    // Each call builds a new service, store and log over the same folder and the same setting, so
    // a second service finds what the first one left behind. The boot time is unknown here, which
    // is why the start line expected below says nothing of a reboot.
    std::shared_ptr<SleepDisableService> makeService() {
        auto store = std::make_shared<FileSleepDisableRecordStore>(temp / "Kelvory", "sleep-helper-state.json", ::geteuid());
        auto events = std::make_shared<FanEventLog>(temp / "Logs", "fan-helper.log", 524288, ::geteuid(),
                                                    [this] { return dispatch.clock().now(); });
        return SleepDisableService::make(dispatch, {setting, store, events, [] { return std::optional<WallTime>(); }});
    }

    // Sends one request and runs the queue until its reply arrives.
    SleepDisableReply ask(SleepDisableService& service, const std::string& body, std::uint64_t client) {
        std::optional<std::string> answer;
        service.setSleepDisabled(body, client, [&](std::string data) {
            EXPECT_TRUE(service.queue()->isCurrent());
            EXPECT_FALSE(answer) << "a second reply";
            answer = std::move(data);
        });
        // The reply lambda writes to a local by reference, so it has to run before this function
        // returns.
        dispatch.runUntilIdle();
        EXPECT_TRUE(answer);
        auto reply = SleepDisableReply::decode(answer.value_or(""));
        EXPECT_TRUE(reply) << answer.value_or("");
        return reply.value_or(SleepDisableReply{});
    }
    // The 5 is the protocol version; a request encoded with 4 is refused in the version test
    // below.
    SleepDisableReply heartbeat(SleepDisableService& service, bool on, std::uint64_t client = 1) {
        return ask(service, SleepDisableRequest::encode(5, on, kApp), client);
    }
    bool recordExists() const { return exists(temp / "Kelvory/sleep-helper-state.json"); }
    std::string eventLog() const { return readFile(temp / "Logs/fan-helper.log"); }

    TempFolder temp;
    TestDispatch dispatch;
    std::shared_ptr<FakeSleepSetting> setting = std::make_shared<FakeSleepSetting>();
};

TEST_F(SleepDisableServiceTest, LidClosedHeartbeatsHoldItAndTenSilentSecondsClearIt) {
    auto service = makeService();
    service->start();
    dispatch.runUntilIdle();
    EXPECT_FALSE(service->timerArmed());
    // Ten beats 3 s apart span 27 s, well over the 10 s limit, so the setting can stay on only if
    // a later beat renews the wish.
    for (int beat = 0; beat < 10; ++beat) {
        EXPECT_EQ(heartbeat(*service, true).state, State::disabledByKelvory);
        EXPECT_TRUE(setting->on);
        EXPECT_TRUE(recordExists());
        dispatch.fastForwardBy(3);
    }
    // The last heartbeat was 3 s ago; the wish lapses 10 s after it, on the next whole tick.
    dispatch.fastForwardBy(6.5);
    // Counted from the first beat, the last one came at 27 s and its wish runs to 37 s. The clock
    // now reads 36.5 s; the next step takes it to 37.5 s, past the tick that clears the setting.
    EXPECT_TRUE(setting->on);
    dispatch.fastForwardBy(1);
    EXPECT_FALSE(setting->on);
    EXPECT_FALSE(recordExists());
    EXPECT_FALSE(service->timerArmed());
    EXPECT_THAT(eventLog(), HasSubstr("sleep: SleepDisabled off (client 1 (owner) sent no heartbeat for 10 s)\n"));
}

TEST_F(SleepDisableServiceTest, OffClearsAtOnceAndNothingPendingMeansNoTimer) {
    auto service = makeService();
    // Turning off what was never on is no error and gives the same reply as a real release further
    // down.
    EXPECT_EQ(heartbeat(*service, false), (SleepDisableReply{5, State::sleepAllowed, false, std::nullopt}));
    EXPECT_FALSE(service->timerArmed());
    heartbeat(*service, true);
    EXPECT_TRUE(service->timerArmed());
    EXPECT_EQ(heartbeat(*service, false), (SleepDisableReply{5, State::sleepAllowed, false, std::nullopt}));
    EXPECT_FALSE(setting->on);
    EXPECT_FALSE(service->timerArmed());
}

TEST_F(SleepDisableServiceTest, OtherVersionsGetTheVersionErrorAndChangeNothing) {
    auto service = makeService();
    // An empty body, an older version number and a body without a version are all refused in the
    // same way.
    for (const std::string& body : {std::string(), SleepDisableRequest::encode(4, true, kApp), std::string("{\"on\":true}")}) {
        // The count starts again for each body because one service handles all three. A refusal
        // still reads the setting once, as its reply carries a state beside the error.
        setting->reads = 0;
        EXPECT_EQ(ask(*service, body, 1), (SleepDisableReply{5, State::sleepAllowed, false, SleepDisableService::versionError}));
        EXPECT_EQ(setting->reads, 1);
        EXPECT_THAT(setting->writes, IsEmpty());
        EXPECT_FALSE(service->timerArmed());
    }
}

TEST_F(SleepDisableServiceTest, OwnersConnectionEndClearsIt) {
    auto service = makeService();
    heartbeat(*service, true, 4);
    // Client 3 has asked for nothing, so the end of its connection must not touch the wish held by
    // client 4.
    service->clientGone(3);
    dispatch.runUntilIdle();
    EXPECT_TRUE(setting->on);
    service->clientGone(4);
    dispatch.runUntilIdle();
    EXPECT_FALSE(setting->on);
    EXPECT_FALSE(service->timerArmed());
}

TEST_F(SleepDisableServiceTest, AHelperKilledWhileHoldingItIsClearedByTheNextOnesStart) {
    auto killed = makeService();
    heartbeat(*killed, true);
    ASSERT_TRUE(recordExists());
    // The timer is armed at this point. If its handler held a strong reference, the service would
    // survive the reset below and go on ticking.
    std::weak_ptr<SleepDisableService> gone = killed;
    killed.reset();  // no stop: as after kill -9
    EXPECT_TRUE(gone.expired()) << "its timer keeps it alive";
    // Far more than the 10 s limit passes, yet the setting stays on: destroying the service
    // doesn't clear it. The record left on disk is what tells the next start whose setting it is.
    dispatch.fastForwardBy(30);
    EXPECT_TRUE(setting->on) << "nothing is left to clear it";

    auto next = makeService();
    next->start();
    dispatch.runUntilIdle();
    EXPECT_FALSE(setting->on);
    EXPECT_FALSE(recordExists());
    EXPECT_THAT(eventLog(), HasSubstr("sleep: SleepDisabled off (start: the record says an earlier helper set it)\n"));
}

TEST_F(SleepDisableServiceTest, StopClearsAndNoTimerComesBack) {
    auto service = makeService();
    heartbeat(*service, true);
    // stop does its work before it returns, so the checks below need no run of the dispatcher.
    EXPECT_TRUE(service->stop("SIGTERM (helper removed or Mac shutting down)"));
    EXPECT_FALSE(setting->on);
    EXPECT_FALSE(service->timerArmed());
    // A late request still gets its reply, but it must not turn the setting on again or arm the
    // timer in a helper that is about to exit.
    EXPECT_EQ(heartbeat(*service, true).error, "The helper is stopping.");
    EXPECT_FALSE(service->timerArmed());
}

TEST_F(SleepDisableServiceTest, LinesReachTheUnifiedLogEvenWhenTheEventLogFails) {
    LogCapture capture;
    auto service = makeService();
    // A plain file where the folder should be makes the event log's writes fail for every user,
    // root included, which changed permissions would not.
    writeFile(temp / "Logs", "not a folder");
    heartbeat(*service, true);
    EXPECT_TRUE(capture.contains("event: sleep: client 1: SleepDisabled on (the Mac stays awake with the lid closed)"));
    EXPECT_TRUE(capture.contains("event log: " + (temp / "Logs/fan-helper.log") + " (not writing: "));
}

}  // namespace
}  // namespace kelvory
