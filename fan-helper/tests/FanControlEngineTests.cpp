/*
 * Drives the fan engine through its request handlers and checks the reply, the logs, the simulated
 * fans and the retire callback. A test changes the rig's flags or fans first, then calls start(),
 * which builds the engine and lets its queued work finish. After that, ask() sends one request at
 * a time and decodes the answer. Time is virtual, so waits for the engine's timer are made by
 * moving the clock forward.
 */
#include <unistd.h>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "fan-control/tests/FanRig.hpp"
#include "fan-control/tests/TempFolder.hpp"
#include "fan-helper/daemon/FanControlEngine.hpp"
#include "fan-helper/records/HelperReply.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/oslog/LogCapture.hpp"

namespace kelvory {
namespace {

// An engine over the in-process SMC, in virtual time, its files in a temporary folder.
struct EngineRig {
    // Members are destroyed in reverse order, so the rig lets go of the engine before the log of
    // retires, the folder, the fans and the dispatch that it was built on.
    TestDispatch dispatch;
    testing::FanRig fans;
    testing::TempFolder folder;
    // Both flags must be set before start(): the engine's opening of the SMC depends on this one,
    // and the next is copied into the setup.
    bool smcOpens = true;
    bool appleSilicon = true;
    std::vector<FanControlEngine::RetireReason> retired;
    std::shared_ptr<FanControlEngine> engine;

    void start() {
        FanControlEngine::Setup setup;
        // The callbacks keep a pointer to the rig, so it has to stay in place while the engine
        // lives.
        setup.openSMC = [this]() -> std::expected<std::shared_ptr<SMCConnection>, SMCError> {
            if (!smcOpens) return std::unexpected(SMCError::openFailed(0xe00002c0, std::string("no AppleSMC")));
            return fans.connection;
        };
        // The string holds eight characters: the seven of the model and a NUL counted in its
        // length.
        setup.host.hwModel = std::string("Mac16,5") + '\0';
        setup.host.isAppleSilicon = appleSilicon;
        // The temporary folder belongs to whoever runs the tests, so naming that user as the owner
        // lets them run without root.
        setup.owner = ::geteuid();
        setup.eventLogFolder = folder / "Logs";
        setup.holdRecordFolder = folder / "State";
        engine = FanControlEngine::make(dispatch, std::move(setup));
        // Set before start(), so that a retire during the start would be recorded too.
        engine->onRetire = [this](FanControlEngine::RetireReason reason) { retired.push_back(reason); };
        engine->start();
        dispatch.runUntilIdle();
    }

    // One request through its handler; the reply it answered with.
    template <class Call>
    HelperReply ask(Call call) {
        // The callback refers to this local list, so a handler has to answer before the dispatch
        // runs idle. Counting the answers catches a request left unanswered as well as one
        // answered twice.
        std::vector<std::string> replies;
        call([&](std::string bytes) { replies.push_back(std::move(bytes)); });
        dispatch.runUntilIdle();
        EXPECT_EQ(replies.size(), 1u);
        // With no answer an empty text is decoded, so the test reports failures instead of reading
        // the front of an empty list.
        auto reply = HelperReply::decode(replies.empty() ? "" : replies.front());
        EXPECT_TRUE(reply);
        return reply.value_or(HelperReply{});
    }

    std::string eventLog() { return testing::readFile(folder / "Logs/fan-helper.log"); }
};

TEST(FanControlEngine, WithoutAnSMCServesBareStatuses) {
    EngineRig rig;
    rig.smcOpens = false;
    rig.start();
    EXPECT_FALSE(rig.engine->hasCore());
    EXPECT_NE(rig.eventLog().find("start: build unknown; SMC unavailable: "), std::string::npos) << rig.eventLog();
    // A heartbeat still succeeds without an SMC; its status carries the version and instance but
    // no fans, start state or owner. Requests that act on fans are refused instead.
    auto reply = rig.ask([&](auto r) { rig.engine->heartbeat(1, R"({"protocolVersion":5})", r); });
    ASSERT_TRUE(reply.status);
    EXPECT_EQ(reply.error, std::nullopt);
    EXPECT_EQ(reply.status->protocolVersion, 5);
    EXPECT_EQ(reply.status->instance, rig.engine->instance());
    EXPECT_TRUE(reply.status->fans.empty());
    EXPECT_FALSE(reply.status->unlockActive);
    EXPECT_FALSE(reply.status->startState);
    EXPECT_FALSE(reply.status->owner);
    EXPECT_EQ(rig.ask([&](auto r) { rig.engine->setFanAutomatic(1, 0, r); }).error, HelperError::unsupportedHardware);
    EXPECT_EQ(rig.ask([&](auto r) { rig.engine->resetAllFans(1, r); }).error, HelperError::unsupportedHardware);
    // Nothing to mark: every restart request retires.
    rig.ask([&](auto r) { rig.engine->retire(FanControlEngine::RestartRequested{1}, r); });
    rig.ask([&](auto r) { rig.engine->retire(FanControlEngine::RestartRequested{2}, r); });
    EXPECT_EQ(rig.retired.size(), 2u);
    EXPECT_NE(rig.eventLog().find("retire: client 2 asked for a restart; no SMC; exiting 0"), std::string::npos);
}

TEST(FanControlEngine, MalformedBodiesAreRefusedWithAStatus) {
    EngineRig rig;
    rig.start();
    struct Case {
        std::string body;
        HelperError error;
    } cases[] = {{"{}", HelperError::badRequest},
                 {"not json", HelperError::badRequest},
                 {R"({"protocolVersion":4})", HelperError::protocolMismatch}};
    // Version 4 is well formed but not the version spoken here, so it gets protocolMismatch, while
    // a body without a version is a badRequest. Both handlers must agree on this.
    for (const auto& c : cases) {
        auto heartbeat = rig.ask([&](auto r) { rig.engine->heartbeat(1, c.body, r); });
        EXPECT_EQ(heartbeat.error, c.error) << c.body;
        EXPECT_TRUE(heartbeat.status) << c.body;
        EXPECT_EQ(rig.ask([&](auto r) { rig.engine->setFanLimit(1, c.body, r); }).error, c.error) << c.body;
    }
}

TEST(FanControlEngine, OnIntelSpeedsAndLimitsAreRefusedWithoutTouchingTheFans) {
    EngineRig rig;
    rig.appleSilicon = false;
    rig.start();
    LogCapture capture;
    EXPECT_EQ(rig.ask([&](auto r) { rig.engine->setFanSpeed(1, 0, 2000.5, r); }).error, HelperError::unsupportedHardware);
    // A body that names no limit asks for the limit to be lifted, which is why the log says "limit
    // off".
    EXPECT_EQ(rig.ask([&](auto r) { rig.engine->setFanLimit(1, R"({"protocolVersion":5})", r); }).error,
              HelperError::unsupportedHardware);
    EXPECT_TRUE(capture.contains("client 1: set fan 0 to 2001 rpm -> unsupportedHardware"));
    EXPECT_TRUE(capture.contains("client 1: limit off -> unsupportedHardware"));
    // Checked before the fan is given back, so it covers the two refused requests and nothing
    // later.
    EXPECT_EQ(rig.fans.smc->writes.size(), 0u);
    auto giveBack = rig.ask([&](auto r) { rig.engine->setFanAutomatic(1, 0, r); });
    EXPECT_EQ(giveBack.error, std::nullopt);
    EXPECT_TRUE(capture.contains("client 1: give fan 0 back -> ok"));
}

TEST(FanControlEngine, HoldsASpeedOnItsTimerAndRetiresOnce) {
    EngineRig rig;
    rig.start();
    EXPECT_NE(rig.eventLog().find("; nothing taken"), std::string::npos) << rig.eventLog();
    rig.engine->clientConnected(1);
    auto set = rig.ask([&](auto r) { rig.engine->setFanSpeed(1, 0, 3000, r); });
    EXPECT_EQ(set.error, std::nullopt);
    EXPECT_TRUE(rig.engine->timerRunning());
    // The reply only accepts the speed; the fan may go to mode 1 later, on the timer. The clock
    // moves until it does, for at most 30 virtual seconds.
    rig.dispatch.fastForwardUntil([&] { return rig.fans.mode(0) == 1; }, 30);
    EXPECT_EQ(rig.fans.mode(0), 1);

    auto first = rig.ask([&](auto r) { rig.engine->retire(FanControlEngine::RestartRequested{1}, r); });
    EXPECT_EQ(first.error, std::nullopt);
    // A repeated restart request is answered like the first, with a status and no error, but must
    // not call onRetire again: the count stays at 1.
    auto second = rig.ask([&](auto r) { rig.engine->retire(FanControlEngine::RestartRequested{1}, r); });
    EXPECT_EQ(second.error, std::nullopt);
    EXPECT_TRUE(second.status);
    EXPECT_EQ(rig.retired.size(), 1u);
    EXPECT_FALSE(rig.engine->timerRunning());
    EXPECT_EQ(rig.fans.mode(0), 1) << "a retire leaves the fans for the next helper";
}

TEST(FanControlEngine, IndexesNoFanHasAreRefusedWithoutTouchingAFan) {
    EngineRig rig;
    rig.start();
    // The client is connected first, so a refusal comes from the index and not from an unknown
    // client.
    rig.engine->clientConnected(1);
    // 2^32 and 2^32 + 1 once wrapped to fans 0 and 1.
    const std::int64_t indexes[] = {-1, 2, std::int64_t{1} << 32, (std::int64_t{1} << 32) + 1,
                                    std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
    for (const auto index : indexes) {
        EXPECT_EQ(rig.ask([&](auto r) { rig.engine->setFanSpeed(1, index, 2500, r); }).error, HelperError::invalidFan)
            << index;
        EXPECT_EQ(rig.ask([&](auto r) { rig.engine->setFanAutomatic(1, index, r); }).error, HelperError::invalidFan)
            << index;
    }
    // Five virtual seconds give a wrongly accepted request time to show up as a change of mode or
    // a running timer.
    rig.dispatch.fastForwardBy(5);
    EXPECT_EQ(rig.fans.mode(0), 0);
    EXPECT_EQ(rig.fans.mode(1), 0);
    EXPECT_FALSE(rig.engine->timerRunning());
}

TEST(FanControlEngine, NamesFansAnotherAppTookAtStart) {
    EngineRig rig;
    // Fan 1 is taken before the engine exists, and the state folder is still empty, so at start
    // the engine finds a held fan that its record doesn't mention.
    rig.fans.setMode(1, 1);
    rig.fans.setTarget(1, 2500);
    rig.start();
    ASSERT_TRUE(rig.engine->startState());
    EXPECT_NE(rig.engine->startState()->find(": another app is controlling fan 1 at 2500 rpm (not in the record): left alone"),
              std::string::npos)
        << *rig.engine->startState();
}

TEST(FanControlEngine, RpmLogTexts) {
    // Halves round away from zero on both sides: rounding to even would give 2000 and -2 here.
    EXPECT_EQ(FanControlEngine::rpmLogText(2000.5), "2001 rpm");
    EXPECT_EQ(FanControlEngine::rpmLogText(-2.5), "-3 rpm");
    EXPECT_EQ(FanControlEngine::rpmLogText(std::nan("")), "a non-finite speed");
    EXPECT_EQ(FanControlEngine::rpmLogText(-std::numeric_limits<double>::infinity()), "a non-finite speed");
    // 1e300 is finite but far beyond the range of a 64-bit integer, so it must still be printed as
    // a number; only the ending is compared.
    EXPECT_TRUE(FanControlEngine::rpmLogText(1e300).ends_with(" rpm"));
    EXPECT_EQ(FanControlEngine::limitText(std::nullopt), "off");
}

}  // namespace
}  // namespace kelvory
