/*
 * Runs the haptics object against scripted actuator functions and a dispatch whose clock the test
 * moves. Ticks and cues go through queues, so a test sets the script, asks for a cue or tick, runs
 * or fast-forwards the dispatch, and then reads the recorded calls and counters. The cases cover
 * the fallback route, one retry, a busy drop, a failed open and the grain test.
 */
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

#include "platform/dispatch/TestDispatch.hpp"
#include "platform/oslog/LogCapture.hpp"
#include "tablet/app/TabletHaptics.hpp"
#include "tablet/app/tests/TabletFakes.hpp"

namespace kelvory {
namespace {

// The actuator functions, answering from scripted statuses.
class FakeActuatorAPI : public TabletActuatorAPI {
public:
    std::optional<Handle> create(std::uint64_t) override {
        ++creates;
        // The handle is the running count, so each one differs. With nullAfter at 1000, calls 1 to
        // 1000 give a handle and call 1001 gives none.
        return creates <= nullAfter ? std::optional<Handle>(creates) : std::nullopt;
    }
    std::int32_t open(Handle) override { return openStatus; }
    void close(Handle) override { ++closes; }
    std::int32_t actuate(Handle, std::int32_t actuation, float) override {
        // Recorded before the status is chosen, so failed attempts are in the list too.
        played.push_back(actuation);
        // An unscripted call succeeds: {7, 0} fails the first call and lets the second and later
        // ones through.
        if (statuses.empty()) return 0;
        const auto status = statuses.front();
        statuses.pop_front();
        return status;
    }
    void release(Handle) override {}

    int creates = 0, closes = 0, nullAfter = 1000;
    std::int32_t openStatus = 0;
    std::deque<std::int32_t> statuses;
    std::vector<std::int32_t> played;
};

class TabletHapticsTest : public ::testing::Test {
protected:
    TestDispatch dispatch;
    std::shared_ptr<FakeMultitouchLibrary> library = std::make_shared<FakeMultitouchLibrary>();
    std::shared_ptr<FakeActuatorAPI> api = std::make_shared<FakeActuatorAPI>();
    std::vector<int> fallbacks;

    // The fallback handler records into this fixture, so it must not run once the fixture is gone.
    std::shared_ptr<TabletHaptics> make(bool withActuator = true) {
        return std::make_shared<TabletHaptics>(
            6, 0.008,
            TabletHaptics::Services{&dispatch, dispatch.mainQueue(), library, withActuator ? api : nullptr,
                                    [this](int pattern) { fallbacks.push_back(pattern); }});
    }
};

TEST_F(TabletHapticsTest, WithoutAnActuatorTheCuesFallBack) {
    auto haptics = make(false);
    std::vector<TabletHaptics::Route> routes;
    haptics->play(TabletHaptics::Cue::start, [&](TabletHaptics::Route r) { routes.push_back(r); });
    EXPECT_EQ(routes, (std::vector<TabletHaptics::Route>{TabletHaptics::Route::fallback})) << "at once";
    EXPECT_EQ(haptics->lastRoute(), TabletHaptics::Route::fallback);
    EXPECT_EQ(fallbacks, (std::vector<int>{2}));
    // Brings the clock to the second step of the start cue. The pattern is played twice, but the
    // route was reported once, with the first step.
    dispatch.fastForwardBy(0.09);
    EXPECT_EQ(fallbacks, (std::vector<int>{2, 2})) << "the second step 0.09 s later";
    EXPECT_EQ(routes.size(), 1u);
    EXPECT_TRUE(haptics->actuatorFailed());
    EXPECT_FALSE(haptics->runGrainTest([](auto) {}));
}

TEST_F(TabletHapticsTest, ACueThatFailsOnceIsRetriedAfterReopening) {
    auto haptics = make();
    // The first attempt gets 7 and the retry 0. Both appear in played, and the route reported is
    // that of the attempt that worked.
    api->statuses = {7, 0};
    std::optional<TabletHaptics::Route> route;
    haptics->play(TabletHaptics::Cue::end, [&](TabletHaptics::Route r) { route = r; });
    dispatch.runUntilIdle();
    EXPECT_EQ(route, TabletHaptics::Route::actuator);
    EXPECT_EQ(api->played, (std::vector<std::int32_t>{3, 3}));
    EXPECT_EQ(api->creates, 2) << "closed and made again";
    EXPECT_TRUE(fallbacks.empty());
}

TEST_F(TabletHapticsTest, ATickWhileOneIsInFlightIsABusyDrop) {
    auto haptics = make();
    auto actuator = haptics->usableActuator();
    ASSERT_TRUE(actuator);
    actuator->tick(6, 0);
    // The queue hasn't run since the first tick, so that one is still in flight. Running the queue
    // between the two would let both play.
    actuator->tick(6, 0);
    dispatch.runUntilIdle();
    const auto gate = actuator->state().gate;
    EXPECT_EQ(gate.total.played, 1);
    EXPECT_EQ(gate.total.droppedBusy, 1);
    EXPECT_EQ(gate.timing.droppedBusy, 1);
    EXPECT_EQ(api->played.size(), 1u);
    EXPECT_FALSE(haptics->grainStats().achievedRate) << "one tick has no rate";
}

TEST_F(TabletHapticsTest, AnOpenFailureIsFinalUntilReset) {
    LogCapture log;
    api->openStatus = -3;
    auto haptics = make();
    auto actuator = haptics->usableActuator();
    // Still usable here: the failure of the open isn't known until the queue has run.
    ASSERT_TRUE(actuator);
    actuator->tick(6, 0);
    dispatch.runUntilIdle();
    EXPECT_TRUE(log.contains("Trackpad actuator couldn't be opened: start and end clicks use NSHapticFeedbackManager, paper "
                             "grain is off"));
    EXPECT_FALSE(haptics->usableActuator());
    EXPECT_TRUE(haptics->actuatorFailed());
    actuator->tick(6, 0);
    dispatch.runUntilIdle();
    // Neither tick counts as a call, as the open never succeeded.
    EXPECT_EQ(actuator->state().gate.total.calls, 0);
    api->openStatus = 0;
    // Has the open tried again, now that the script allows it. This too is queued, so the queue
    // must run before usableActuator() is asked.
    actuator->reset();
    dispatch.runUntilIdle();
    EXPECT_TRUE(haptics->usableActuator());
    actuator->tick(6, 0);
    dispatch.runUntilIdle();
    EXPECT_EQ(actuator->state().gate.total.played, 1);
}

TEST_F(TabletHapticsTest, TheGrainTestPlaysTwoSecondsAndReportsTheMedianLateness) {
    auto haptics = make();
    std::optional<TabletHaptics::GrainStats> stats;
    ASSERT_TRUE(haptics->runGrainTest([&](TabletHaptics::GrainStats s) { stats = s; }));
    // Moves the clock until the callback has filled stats. The limit of 10 makes a grain test that
    // never ends fail here instead of hanging.
    ASSERT_TRUE(dispatch.fastForwardUntil([&] { return stats.has_value(); }, 10));
    EXPECT_GT(stats->played, 50);
    EXPECT_TRUE(stats->medianLateness);
    EXPECT_TRUE(stats->achievedRate);
}

}  // namespace
}  // namespace kelvory
