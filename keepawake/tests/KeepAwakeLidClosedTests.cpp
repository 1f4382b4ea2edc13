#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "keepawake/KeepAwakeLidClosed.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "simmac/LocalMachine.hpp"

namespace kelvory {
namespace {

using KeepAwake::LidClosedState;

// The link over a helper that is never reachable: every request goes unanswered at once.
struct LidClosedTest : ::testing::Test {
    TestDispatch dispatch;
    simmac::LocalMachine machine{dispatch.clock()};
    std::unique_ptr<simmac::MachineAccess> tool = machine.connect({.pid = 900, .name = "simmac"});
    std::int64_t daemonStatus = 1;
    int connectionsMade = 0;
    int changes = 0;
    std::shared_ptr<KeepAwakeLidClosed> lid = std::make_shared<KeepAwakeLidClosed>(KeepAwakeLidClosed::Environment{
        .mainQueue = dispatch.mainQueue(),
        .daemonStatus = [this] { return daemonStatus; },
        .makeConnection = [this]() -> std::shared_ptr<XPCConnection> {
            ++connectionsMade;
            return nullptr;
        },
        .activities = std::make_shared<ProcessActivities>(machine.connect({.pid = 4242, .name = "Kelvory"}))});

    LidClosedTest() {
        lid->onChange = [this] { ++changes; };
    }
    nlohmann::json activities() { return tool->request({{"op", "activities"}}).value_or(nlohmann::json(nullptr)); }
};

TEST_F(LidClosedTest, WaitsForASessionAndNeedsAnApprovedHelperBeforeItAsks) {
    lid->setWanted(false, true);
    EXPECT_EQ(lid->state(), LidClosedState::waitingForSession());
    EXPECT_EQ(connectionsMade, 0);

    daemonStatus = 2;
    lid->setWanted(true, true);
    lid->setWanted(true, true);
    EXPECT_EQ(lid->state(), LidClosedState::needsHelper(true));
    dispatch.fastForwardBy(3.1);
    EXPECT_EQ(connectionsMade, 0) << "nothing is sent before the helper is allowed";
    daemonStatus = 0;
    dispatch.fastForwardBy(3);
    EXPECT_EQ(lid->state(), LidClosedState::needsHelper(false));
}

TEST_F(LidClosedTest, AnUnansweredRequestIsRetriedOnceAtOnceThenOncePerHeartbeat) {
    lid->setWanted(true, true);
    dispatch.runUntilIdle();
    EXPECT_EQ(lid->state(), LidClosedState::problem(KeepAwakeLidClosed::notAnswering));
    EXPECT_EQ(connectionsMade, 2) << "the request and one immediate retry";
    dispatch.fastForwardBy(3.1);
    EXPECT_EQ(connectionsMade, 3);
    dispatch.fastForwardBy(3);
    EXPECT_EQ(connectionsMade, 4);

    lid->setWanted(false, false);
    dispatch.runUntilIdle();
    EXPECT_EQ(lid->state(), LidClosedState::off());
    const int afterRelease = connectionsMade;
    dispatch.fastForwardBy(10);
    EXPECT_EQ(connectionsMade, afterRelease) << "no heartbeat once released";

    lid->stop();
    EXPECT_EQ(lid->state(), LidClosedState::off());
    EXPECT_EQ(connectionsMade, afterRelease) << "stop asks nothing when nothing was asked since the release";
}

TEST_F(LidClosedTest, TheHeartbeatRunsUnderOneProcessActivityWhileWanted) {
    lid->setWanted(true, true);
    lid->setWanted(true, true);
    dispatch.fastForwardBy(3.1);
    auto held = activities();
    ASSERT_EQ(held.size(), 1u) << held.dump();
    EXPECT_EQ(held[0]["pid"], 4242);
    EXPECT_EQ(held[0]["reason"], KeepAwakeLidClosed::activityReason);
    EXPECT_EQ(held[0]["options"], nlohmann::json({"userInitiatedAllowingIdleSystemSleep"}));

    lid->setWanted(false, true);
    EXPECT_TRUE(activities().empty()) << "released";
    lid->setWanted(true, true);
    EXPECT_EQ(activities().size(), 1u);
    lid->stop();
    EXPECT_TRUE(activities().empty()) << "stopped";
}

}  // namespace
}  // namespace kelvory
