/*
 * Runs the client against the rig's fake helper and connections in virtual time. The tests look at
 * which connection stays cached, how long the blocking calls may wait, and how raw statuses and
 * reply bytes are turned into values. The last two use static functions and need no rig.
 */
#include "fans/tests/FanModelRig.hpp"

namespace kelvory::testing {
namespace {

TEST(FanHelperClient, AnOldConnectionEndingLeavesTheNewerOneCached) {
    FanModelRig rig;
    rig.client->heartbeat(std::nullopt, [](auto) {});
    auto first = rig.connections.back();
    rig.client->dropConnection();
    rig.client->heartbeat(std::nullopt, [](auto) {});
    ASSERT_EQ(rig.connections.size(), 2u);
    // A handler that cleared the cache without checking which connection ended would drop the
    // second one here.
    first->end();  // the old connection's invalidation handler runs late
    EXPECT_TRUE(rig.client->hasConnection());
    rig.connections.back()->end();
    EXPECT_FALSE(rig.client->hasConnection());
}

TEST(FanHelperClient, WaitsAreBoundedByTheirCapAndTheCallersBudget) {
    FanModelRig rig;
    rig.helper->silent = true;
    const auto uptime = [&] { return toSeconds(rig.dispatch.clock().uptime()); };
    double start = uptime();
    EXPECT_FALSE(rig.client->restartAndWait(3));
    EXPECT_NEAR(uptime() - start, 3, 1e-6);
    EXPECT_FALSE(rig.client->hasConnection());

    rig.dispatch.fastForwardBy(10);
    start = uptime();
    // The 10 s budget counts from start - 10, so 10 - 10 = 0 s are left and the cap of 2 s doesn't
    // matter.
    EXPECT_FALSE(rig.client->heartbeatAndWait(2, 10, start - 10));  // the budget is spent: no wait
    EXPECT_NEAR(uptime() - start, 0, 1e-6);

    // With a budget of 0 the call returns without sending anything, hence the count of 0 below.
    EXPECT_EQ(rig.client->giveEveryFanBackAndConfirm(0), HelperReplyReading::HandBackOutcome::noAnswer);
    EXPECT_EQ(rig.helper->count(FanHelperXPC::resetAllFans), 0);
}

TEST(FanHelperClient, ARegistrationIsMappedWithTheBundleInMind) {
    using R = FanHelperClient::Registration;
    EXPECT_EQ(FanHelperClient::registration(FanHelperService::enabledStatus, false), R::enabled);
    EXPECT_EQ(FanHelperClient::registration(FanHelperService::requiresApprovalStatus, false), R::requiresApproval);
    EXPECT_EQ(FanHelperClient::registration(FanHelperService::notFoundStatus, true), R::notRegistered);
    EXPECT_EQ(FanHelperClient::registration(FanHelperService::notFoundStatus, false), R::notFound);
    // A status outside the known ones falls back to notRegistered.
    EXPECT_EQ(FanHelperClient::registration(42, false), R::notRegistered);
}

TEST(FanHelperClient, RepliesThatAreNoRepliesAreNoAnswer) {
    for (const char* bytes : {"", "not json", "[]", R"({"status":5})"})
        EXPECT_FALSE(FanHelperClient::decodeReply(bytes).has_value()) << bytes;
    // An error without a status still counts as a reply.
    EXPECT_TRUE(FanHelperClient::decodeReply(R"({"error":"busy"})").has_value());
}

}  // namespace
}  // namespace kelvory::testing
