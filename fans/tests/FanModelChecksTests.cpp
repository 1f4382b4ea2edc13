// The helper build check, installation and removal, and the status ask of the reports.
#include "fans/tests/FanModelRig.hpp"

namespace kelvory::testing {
namespace {

// The rig's app build is "100", so a helper reporting "99" is a mismatch. The fake's restart moves
// it to instance "helper-2" with build "100", and that is the instance the model must record as
// verified.
TEST(FanHelperBuildCheck, AnOlderHelperIsRestartedAndTheNewOneVerifiedBeforeAnyFanIsDriven) {
    FanModelRig rig;
    rig.helper->status.build = "99";
    rig.helper->restartBuild = "100";
    rig.controlFan0(2200);
    EXPECT_EQ(rig.helper->count(FanHelperXPC::restart), 1);
    EXPECT_EQ(rig.model->buildVerifiedInstance(), "helper-2");
    EXPECT_FALSE(rig.model->isUpdatingHelper());
    // The first speed went to the new helper only.
    const auto methods = rig.helper->methods();
    const auto restart = std::find(methods.begin(), methods.end(), FanHelperXPC::restart);
    // The search covers the calls before the restart and returns its end, which is restart itself,
    // when no speed was sent among them.
    EXPECT_EQ(std::find(methods.begin(), restart, FanHelperXPC::setFanSpeed), restart);
}

TEST(FanHelperBuildCheck, AMismatchThatNeedsAReinstallIsShownAndNotCheckedOverAndOver) {
    FanModelRig rig;
    rig.helper->status.build = "99";
    // Restarting does give a new instance, but "98" still differs from "100", so another restart
    // would not help. The message names the build seen after the restart, not the "99" from before
    // it.
    rig.helper->restartBuild = "98";  // comes back from yet another version
    rig.model->activate();
    rig.dispatch.runUntilIdle();
    rig.model->setMode(FanControlMode::constant(2200), 0);
    ASSERT_TRUE(rig.dispatch.fastForwardUntil([&] { return rig.model->helperBuildProblem().has_value(); }, 60));
    const auto problem = *rig.model->helperBuildProblem();
    EXPECT_EQ(problem,
              "The fan helper is still running another version of Kelvory (build 98; this Kelvory has build 100). Remove "
              "the helper and install it again.");
    // Emptying the record makes the counts below cover just the 30 s after the problem was shown.
    // Any heartbeat, speed or restart in that time would mean that the check had started again.
    rig.helper->calls.clear();
    rig.dispatch.fastForwardBy(30);
    EXPECT_EQ(rig.model->blocker(), problem);
    EXPECT_EQ(rig.helper->count(FanHelperXPC::heartbeat), 0);
    EXPECT_EQ(rig.helper->count(FanHelperXPC::setFanSpeed), 0);
    EXPECT_EQ(rig.helper->count(FanHelperXPC::restart), 0);
}

// A silent fake records calls without answering them, so the heartbeat count shows how many tries
// were made. The bounds leave room for three or four tries, and the extra 0.01 s allows for
// rounding in the clock arithmetic.
TEST(FanHelperBuildCheck, NoHelperGivesUpWithinFifteenSecondsAndWaitsBeforeTheNextCheck) {
    FanModelRig rig;
    rig.helper->silent = true;
    rig.model->activate();
    rig.dispatch.runUntilIdle();
    rig.model->setMode(FanControlMode::constant(2200), 0);
    const auto start = rig.dispatch.clock().uptime();
    ASSERT_TRUE(rig.dispatch.fastForwardUntil([&] { return rig.model->reachGaveUpAt().has_value(); }, 60));
    const double took = toSeconds(rig.dispatch.clock().uptime() - start);
    EXPECT_GE(took, 11);
    EXPECT_LE(took, 15.01);
    EXPECT_EQ(rig.model->helperProblem(), "The fan helper isn't responding.");
    const int tries = rig.helper->count(FanHelperXPC::heartbeat);
    EXPECT_TRUE(tries == 3 || tries == 4) << tries;
    // These 14 s fall inside the pause after giving up. An unchanged count shows that the passes
    // during it start no new check.
    rig.dispatch.fastForwardBy(14);
    EXPECT_EQ(rig.helper->count(FanHelperXPC::heartbeat), tries);
}

TEST(FanHelperBuildCheck, TurningFansOffDuringTheRestartEndsTheCheckWithoutAProblem) {
    FanModelRig rig;
    // With restartBuild unset, answer() replies to the restart but keeps "helper-1" and build
    // "99", which leaves the model waiting long enough for the test to stop it in the middle.
    rig.helper->status.build = "99";  // restarts into the same instance: the new helper never shows
    rig.model->activate();
    rig.dispatch.runUntilIdle();
    rig.model->setMode(FanControlMode::constant(2200), 0);
    ASSERT_TRUE(rig.dispatch.fastForwardUntil([&] { return rig.model->isUpdatingHelper(); }, 30));
    rig.stop();
    // Time goes on after the stop so that anything the check still had scheduled gets its chance
    // to run. A late step that reported a problem or left a flag set would fail the expectations
    // below.
    rig.dispatch.fastForwardBy(40);
    EXPECT_FALSE(rig.model->isUpdatingHelper());
    EXPECT_FALSE(rig.model->helperBuildProblem());
    EXPECT_FALSE(rig.model->buildCheckInFlight());
}

// The two delays lie on either side of the 3 s limit: at 2.9 s the reply comes first and is
// returned, at 3.1 s the time-out has already ended the ask with no value.
TEST(FanModelAsk, TheFirstOfReplyAndTimeOutWins) {
    for (double delay : {2.9, 3.1}) {
        FanModelRig rig;
        auto queue = rig.dispatch.makeSerialQueue("late helper");
        auto operation = [&](FanHelperClient::Completion done) {
            queue->asyncAfter(delay, [done] { done(HelperReply{}); });
        };
        auto reply = rig.dispatch.run(rig.model->askHelper(3, operation));
        EXPECT_EQ(reply.has_value(), delay < 3) << delay;
    }
}

TEST(FanModelAsk, StatusForReportsFollowsTheConnectionRules) {
    {  // Fans off, no connection: the answer goes to the report only and the connection is dropped.
        FanModelRig rig;
        auto reply = rig.dispatch.run(rig.model->askHelperStatus());
        EXPECT_TRUE(reply.has_value());
        EXPECT_EQ(rig.model->lastHelperQueryWait(), "answered");
        // The model's own status stays empty because the reply is handed to the caller and not
        // absorbed.
        EXPECT_FALSE(rig.model->helperStatus());
        EXPECT_FALSE(rig.client->hasConnection());
    }
    {  // An open connection that stays silent, no fan held: a fresh connection is tried.
        FanModelRig rig;
        rig.helper->silent = true;
        // This opens and caches the connection that the ask below finds. It makes one connection
        // and the fresh one makes the second, hence the count of 2.
        rig.client->heartbeat(std::nullopt, [](auto) {});
        auto reply = rig.dispatch.run(rig.model->askHelperStatus());
        EXPECT_FALSE(reply.has_value());
        EXPECT_EQ(rig.model->lastHelperQueryWait(), "no answer within 3 s on the open one, nor within 5 s on a fresh connection");
        EXPECT_EQ(rig.helper->connectionsMade, 2);
    }
    {  // Awaiting approval: not asked, and the text stays.
        FanModelRig rig;
        rig.service->statusValue = FanHelperService::requiresApprovalStatus;
        EXPECT_FALSE(rig.dispatch.run(rig.model->askHelperStatus()).has_value());
        EXPECT_EQ(rig.model->lastHelperQueryWait(), "not asked yet");
        // An empty record proves that the registration was looked at before anything was sent.
        EXPECT_TRUE(rig.helper->calls.empty());
    }
}

// Each case gives the status the service has after registering, the error it returns, the text the
// user should see and how often Login Items opens. The first case has an error together with
// requiresApproval: the status wins, so no error text is shown and Login Items opens once.
TEST(FanHelperInstall, TheOutcomeOfRegisteringDecidesWhatTheUserSees) {
    struct Case {
        std::int64_t after;
        std::optional<AppServiceError> error;
        std::optional<std::string> text;
        int loginItems;
    };
    const AppServiceError refused{"Operation not permitted", 1, AppServiceError::errorDomain};
    const Case cases[] = {
        {FanHelperService::requiresApprovalStatus, refused, std::nullopt, 1},
        {FanHelperService::enabledStatus, std::nullopt, std::nullopt, 0},
        {FanHelperService::notRegisteredStatus, refused, "Operation not permitted (SMAppServiceErrorDomain 1)", 0},
        {FanHelperService::notRegisteredStatus, std::nullopt, "macOS didn't register the helper.", 0},
    };
    for (const auto& c : cases) {
        FanModelRig rig;
        // The service starts unregistered and switches to statusAfterRegister inside
        // registerService(), even when that call also returns an error.
        rig.service->statusValue = FanHelperService::notRegisteredStatus;
        rig.service->statusAfterRegister = c.after;
        rig.service->registerError = c.error;
        rig.model->installHelper();
        EXPECT_EQ(rig.model->helperInstallError(), c.text);
        EXPECT_EQ(rig.service->loginItemsOpened, c.loginItems);
    }
}

TEST(FanHelperRemoval, GivesEveryFanBackFirstThenUnregistersAndSavesAutomatic) {
    FanModelRig rig;
    rig.controlFan0(2500);
    rig.model->removeHelper();
    // Both calls come back before the removal has finished, so the second one meets the first
    // still running. One unregistration at the end shows that it was ignored.
    rig.model->removeHelper();  // a second removal while one runs does nothing
    EXPECT_TRUE(rig.model->isRemovingHelper());
    ASSERT_TRUE(rig.dispatch.fastForwardUntil([&] { return !rig.model->isRemovingHelper(); }, 30));
    rig.dispatch.runUntilIdle();
    EXPECT_EQ(rig.service->unregistrations, 1);
    EXPECT_EQ(rig.helper->status.fans[0].control, HelperFanControl::automatic);
    EXPECT_EQ(rig.model->settings().configuration, FanConfiguration::allAutomatic());
    EXPECT_EQ(rig.model->settings().selection, PresetSelection::automatic());
    // The fake service changes its status to notRegistered when it is unregistered, so this shows
    // that the model read the registration again afterwards.
    EXPECT_EQ(rig.model->registration(), FanHelperClient::Registration::notRegistered);
    EXPECT_FALSE(rig.model->helperProblem());
}

TEST(FanHelperRemoval, AHelperThatNeverConfirmsIsRemovedAnywayWithTheMessage) {
    FanModelRig rig;
    rig.controlFan0(2500);
    // Silence starts after the fan is held. The helper still owns it when the give-back is asked,
    // and no confirmation can come.
    rig.helper->silent = true;
    rig.model->removeHelper();
    // The wait is for the unregistration itself, which must come although the give-back was never
    // confirmed. The queues are then drained so that the message is in place.
    ASSERT_TRUE(rig.dispatch.fastForwardUntil([&] { return rig.service->unregistrations == 1; }, 60));
    rig.dispatch.runUntilIdle();
    EXPECT_EQ(rig.model->helperProblem(), description(FanStopError::notConfirmed));
}

}  // namespace
}  // namespace kelvory::testing
