// The reconcile pass and the stop against a helper that answers from its own queue, in
// virtual time.
#include "fans/tests/FanModelRig.hpp"
#include "platform/appkit/Workspace.hpp"

namespace kelvory::testing {
namespace {

// controlFan0() returns once the helper holds the fan and its reply has been handled, so the
// instance checks here see the model's settled state. The claim and the verified build refer to
// the same instance.
TEST(FanModelControl, AConstantSpeedReachesTheHelperAfterItsBuildIsVerifiedAndEveryPassBeats) {
    FanModelRig rig;
    rig.controlFan0(2000);
    EXPECT_EQ(rig.model->buildVerifiedInstance(), "helper-1");
    EXPECT_EQ(rig.helper->status.fans[0].requestedRPM, 2000);
    EXPECT_EQ(rig.model->claimedInstance(), "helper-1");

    // Two more samples: each pass sends nothing new but ends with a heartbeat.
    rig.helper->calls.clear();
    // Four seconds hold two passes. Comparing the whole list of methods, not a count, also proves
    // that no speed was sent again.
    rig.dispatch.fastForwardBy(4);
    EXPECT_EQ(rig.helper->methods(), (std::vector<std::string>{FanHelperXPC::heartbeat, FanHelperXPC::heartbeat}));

    // Quitting gives the fan back and the stop succeeds.
    EXPECT_FALSE(rig.stop().has_value());
    EXPECT_EQ(rig.helper->status.fans[0].control, HelperFanControl::automatic);
    EXPECT_FALSE(rig.model->timerRunning());
    EXPECT_FALSE(rig.client->hasConnection());
}

TEST(FanModelControl, ASpeedIsSentOnlyWhenItDiffersByOneRpmUnlessClaimedOrPicked) {
    FanModelRig rig;
    rig.controlFan0(2000);
    // The gap is measured on the unrounded values: 2000.9 - 2000.4 = 0.5 is not sent, while 2001.4
    // - 2000.4 = 1.0 is. Rounding to whole rpm first would turn the first case into 2000 against
    // 2001 and send it.
    struct Case {
        double reported;
        double wanted;
        bool sent;
    };
    for (const auto& c : {Case{2000.4, 2000.9, false}, Case{2000.4, 2001.4, true}}) {
        rig.helper->calls.clear();
        rig.helper->status.fans[0].requestedRPM = c.reported;
        // requestSpeed() compares with the status the model holds, so the altered one is absorbed
        // first instead of waiting for a heartbeat to bring it.
        rig.model->absorbReply(HelperReply{rig.helper->status, std::nullopt});
        rig.model->requestSpeed(rig.model->fans()[0], rig.model->helperFanStatus(0), false, c.wanted);
        rig.dispatch.runUntilIdle();
        EXPECT_EQ(rig.helper->count(FanHelperXPC::setFanSpeed), c.sent ? 1 : 0) << c.reported << " " << c.wanted;
    }
}

TEST(FanModelControl, OnIntelEveryPassStopsAtItsBlockerAndSendsNothing) {
    FanModelRig rig(false);
    rig.model->activate();
    rig.dispatch.runUntilIdle();
    rig.model->setMode(FanControlMode::constant(3000), 0);
    // Several passes fit into these 10 s. An empty call record means that none of them reached the
    // helper, not even for the build check.
    rig.dispatch.fastForwardBy(10);
    EXPECT_EQ(rig.model->blocker(), "Fan control needs a Mac with Apple silicon.");
    EXPECT_TRUE(rig.helper->calls.empty());
}

TEST(FanModelControl, ANewHelperInstanceIsClaimedOnceAndThenOnlyDifferencesGo) {
    FanModelRig rig;
    rig.controlFan0(2000);
    // The helper restarts on its own: a new instance that adopted the fan.
    rig.helper->status.instance = "helper-2";
    // The fan entry still says manual at 2000, the speed the model wants, so there is no
    // difference to send. The single setFanSpeed expected below therefore comes from claiming the
    // new instance.
    rig.helper->status.callerOwns = std::nullopt;
    rig.helper->calls.clear();
    ASSERT_TRUE(rig.dispatch.fastForwardUntil([&] { return rig.model->buildVerifiedInstance() == "helper-2"; }, 30));
    // A claim repeated on later passes would push the count above 1 here.
    rig.dispatch.fastForwardBy(8);  // within 10 s of the claim
    EXPECT_EQ(rig.helper->count(FanHelperXPC::setFanSpeed), 1);
}

TEST(FanModelControl, AFanSetToAutoIsGivenBackAlone) {
    FanModelRig rig;
    rig.controlFan0(2000);
    // The second fan is held as well, so that a reset of all fans would be noticed: it would put
    // fan 1 back to automatic too.
    rig.model->setMode(FanControlMode::constant(2500), 1);
    rig.dispatch.fastForwardUntil([&] { return rig.helper->status.fans[1].control == HelperFanControl::manual; }, 10);
    rig.helper->calls.clear();
    rig.model->setMode(FanControlMode::automatic(), 0);
    rig.dispatch.fastForwardUntil([&] { return rig.helper->count(FanHelperXPC::setFanAutomatic) > 0; }, 10);
    EXPECT_EQ(rig.helper->count(FanHelperXPC::resetAllFans), 0);
    EXPECT_EQ(rig.helper->status.fans[0].control, HelperFanControl::automatic);
    EXPECT_EQ(rig.helper->status.fans[1].control, HelperFanControl::manual);
}

// Three ownership states are covered with nothing wanted by the settings. Fans owned by this copy
// are given back, fans of another live owner are left alone with a blocker, and fans whose other
// owner is no longer live are given back as well.
TEST(FanModelControl, NothingWantedGivesBackWhatThisCopyOwnsAndLeavesAnotherOwnersFans) {
    struct Case {
        std::optional<bool> callerOwns;
        std::optional<bool> ownerLive;
        bool givesBack;
    };
    for (const auto& c : {Case{true, true, true}, Case{false, true, false}, Case{false, false, true}}) {
        FanModelRig rig;
        rig.helper->setHeld(0, 3000, false);
        rig.helper->status.callerOwns = c.callerOwns;
        rig.helper->status.ownerLive = c.ownerLive;
        rig.model->activate();
        // The status is handed to the model directly because, with nothing wanted, no heartbeat
        // goes out that would fetch it.
        rig.model->absorbReply(HelperReply{rig.helper->status, std::nullopt});
        rig.helper->silent = true;  // no reply: the give-back is asked again 5 s later
        // Three seconds are less than the 5 s before a repeat, so the count is exactly 1. The 6 s
        // added further down bring the total to 9 s, past the first repeat.
        rig.dispatch.fastForwardBy(3);
        if (c.givesBack) {
            EXPECT_EQ(rig.helper->count(FanHelperXPC::resetAllFans), 1);
            EXPECT_FALSE(rig.model->blocker());
            rig.dispatch.fastForwardBy(6);
            EXPECT_GE(rig.helper->count(FanHelperXPC::resetAllFans), 2);
        } else {
            EXPECT_EQ(rig.helper->count(FanHelperXPC::resetAllFans), 0);
            EXPECT_EQ(rig.model->blocker(), "Another copy of Kelvory (another user account) is controlling the fans.");
        }
        EXPECT_EQ(rig.helper->count(FanHelperXPC::heartbeat), 0);
    }
}

// Both fans of the rig range from 1200 to 5800, so 9000 is lowered to 5800, 600 is raised to 1200
// and 3000 passes unchanged.
TEST(FanModelControl, TheLimitAskedIsKeptWithinTheFansCommonRange) {
    struct Case {
        double limit;
        double sent;
    };
    for (const auto& c : {Case{9000, 5800}, Case{600, 1200}, Case{3000, 3000}}) {
        FanModelRig rig;
        rig.model->activate();
        rig.dispatch.runUntilIdle();
        auto settings = rig.model->settings();
        settings.configuration = FanConfiguration::limit(c.limit);  // as stored, before clamping
        // Committing the settings directly leaves the out-of-range limit in them, so the clamping
        // has to happen on the way to the helper.
        rig.model->commitSettings(settings);
        rig.dispatch.fastForwardUntil([&] { return rig.helper->count(FanHelperXPC::setFanLimit) > 0; }, 30);
        EXPECT_EQ(rig.helper->lastLimit, c.sent) << c.limit;
    }
}

TEST(FanModelControl, AnsweringStopsBeingAProblemAndSilenceBecomesOneAfterFifteenSeconds) {
    FanModelRig rig;
    // The first missing answer starts an episode and is not yet a problem. The second comes 15 s
    // later, which is long enough to report.
    rig.model->absorbReply(std::nullopt);
    EXPECT_FALSE(rig.model->helperProblem());
    rig.dispatch.fastForwardBy(15);
    rig.model->absorbReply(std::nullopt);
    EXPECT_EQ(rig.model->helperProblem(), "The fan helper isn't responding.");
    rig.model->absorbReply(HelperReply{rig.helper->status, std::nullopt});
    EXPECT_FALSE(rig.model->helperProblem());
    // A stale episode (older than 60 s) starts again instead of counting on.
    rig.model->absorbReply(std::nullopt);
    rig.dispatch.fastForwardBy(61);
    // This reply carries an error, so its message becomes the problem. The last missing answer
    // comes 61 s after the one before it and opens a new episode, so the silence text does not
    // replace the writeFailed message.
    rig.model->absorbReply(HelperReply{rig.helper->status, HelperError::writeFailed});
    rig.model->absorbReply(std::nullopt);
    rig.dispatch.fastForwardBy(61);
    rig.model->absorbReply(std::nullopt);
    EXPECT_EQ(rig.model->helperProblem(), std::optional<std::string>(std::string(message(HelperError::writeFailed))));
}

TEST(FanModelControl, OnceTheHelperIsStoppedTheFansShowWhatTheSMCReads) {
    FanModelRig rig;
    rig.controlFan0(2500);
    ASSERT_EQ(rig.model->fanState(rig.model->fans()[0]).pill, "Custom");
    // The approval is taken back: launchd stops the helper and macOS has the fan again.
    rig.service->statusValue = FanHelperService::requiresApprovalStatus;
    // Calls now end at once without a value, as they do when there is no process. This differs
    // from silent, where the caller has to wait for its own time-out.
    rig.helper->gone = true;
    // The sampler and the last helper status now disagree. Had the model kept that status, the
    // pill would still say "Custom" although the hardware reports automatic.
    rig.sampler->fans[0] = fanReading(0, 1200);  // automatic
    ASSERT_TRUE(rig.dispatch.fastForwardUntil([&] { return !rig.model->helperStatus(); }, 30));
    rig.dispatch.fastForwardBy(4);
    EXPECT_EQ(rig.model->blocker(),
              "Allow Kelvory in System Settings › General › Login Items & Extensions to control fans.");
    EXPECT_EQ(rig.model->fanState(rig.model->fans()[0]).pill, "Auto");
    EXPECT_FALSE(rig.model->helperFanStatus(0));
    EXPECT_FALSE(rig.client->hasConnection());
    // Forgetting the claim matters for a later start: the helper would have to be claimed again
    // before its fan state could be relied on.
    EXPECT_FALSE(rig.model->claimedInstance());
}

TEST(FanModelControl, TheHeldFansQuestionIsAskedOncePerActivationAndNeverBesideMacsFanControl) {
    FanModelRig rig;
    // The hardware says that fan 0 is manual while no setting asks for it, which gives the model a
    // reason to ask the helper who holds it. One heartbeat in the first second is that question.
    rig.sampler->fans = {fanReading(0, 3000, FanHardwareMode::manual()), fanReading(1)};
    rig.model->activate();
    rig.dispatch.fastForwardBy(1);
    EXPECT_EQ(rig.helper->count(FanHelperXPC::heartbeat), 1);
    rig.stop();
    // The first activation's heartbeat is cleared away, so the zero below belongs to the second
    // activation, with the other fan app running and fan 0 still manual.
    rig.helper->calls.clear();
    rig.runningApps.insert("com.crystalidea.macsfancontrol");
    rig.model->activate();
    rig.dispatch.fastForwardBy(1);
    EXPECT_EQ(rig.helper->count(FanHelperXPC::heartbeat), 0);
}

TEST(FanModelControl, AFullWakeTellsTheHelperUntilItReappliesButNotWhileAnUpdateInstalls) {
    FanModelRig rig;
    rig.controlFan0(2000);
    // Counts the heartbeats whose decoded body reports a full wake; the bool adds 1 or 0. Other
    // methods are skipped because their arguments have other types and std::get would throw on
    // them.
    const auto fullWakes = [&] {
        int n = 0;
        for (const auto& call : rig.helper->calls)
            if (call.method == FanHelperXPC::heartbeat)
                n += HeartbeatRequest::decode(std::get<XPCData>(call.arguments.at(0)).bytes)->reportsFullWake();
        return n;
    };
    // Nothing in the fake clears this flag, so its replies keep saying that it waits and the model
    // has to keep reporting the wake. The notice plus the heartbeats of two passes in 4 s make at
    // least 3.
    rig.helper->status.waitingForFullWake = true;
    rig.helper->calls.clear();
    rig.workspace.post(Workspace::didWakeNotification);
    rig.dispatch.fastForwardBy(4);
    EXPECT_GE(fullWakes(), 3);  // the notice, then every heartbeat while the helper waits
    EXPECT_TRUE(rig.model->wakeNoticePending());
    // Going to sleep withdraws the pending notice, so an old wake is not reported after the next
    // one.
    rig.workspace.post(Workspace::willSleepNotification);
    rig.dispatch.runUntilIdle();
    EXPECT_FALSE(rig.model->wakeNoticePending());

    rig.helper->status.waitingForFullWake = false;
    rig.model->prepareForUpdate();
    rig.helper->calls.clear();
    // The count is taken after prepareForUpdate(), so the one extra sample belongs to the wake:
    // the readings are refreshed while the helper is left alone.
    const int samples = rig.sampler->samples;
    rig.workspace.post(Workspace::didWakeNotification);
    rig.dispatch.runUntilIdle();
    EXPECT_TRUE(rig.helper->calls.empty());
    EXPECT_EQ(rig.sampler->samples, samples + 1);
}

// --- Stop

TEST(FanModelStop, AGiveBackNeverConfirmedFailsTheStopAndTheNextStopTriesAgain) {
    FanModelRig rig;
    rig.controlFan0(2000);
    rig.helper->silent = true;
    const auto start = rig.dispatch.clock().uptime();
    EXPECT_EQ(rig.stop(), FanStopError::notConfirmed);
    EXPECT_LE(toSeconds(rig.dispatch.clock().uptime() - start), 10 + 8 + 0.01);
    EXPECT_TRUE(rig.model->releasePending());
    EXPECT_FALSE(rig.model->isActive());
    rig.helper->silent = false;
    rig.holdRecord = true;  // the helper's record still holds the fan
    // The model is already inactive here. The second stop has to act on the pending release all
    // the same, and clears it once the helper answers.
    EXPECT_FALSE(rig.stop().has_value());
    EXPECT_FALSE(rig.model->releasePending());
    EXPECT_EQ(rig.helper->status.fans[0].control, HelperFanControl::automatic);
}

TEST(FanModelStop, BusyIsRetriedWhileThisCopyOwnsTheFansAndIsNoErrorOtherwise) {
    {
        FanModelRig rig;
        rig.controlFan0(2000);
        // The fake refuses two resets and accepts the next, so 2 + 1 = 3 calls are recorded;
        // refused calls count too.
        rig.helper->busy = 2;
        EXPECT_FALSE(rig.stop().has_value());
        EXPECT_EQ(rig.helper->count(FanHelperXPC::resetAllFans), 3) << ::testing::PrintToString(rig.helper->methods());
        EXPECT_EQ(rig.helper->status.fans[0].control, HelperFanControl::automatic);
    }
    {
        FanModelRig rig;
        rig.holdRecord = true;  // no status: the record says something is held
        rig.model->activate();
        rig.dispatch.runUntilIdle();
        // Five refusals are more than the single reset expected, so the stop ends because it
        // accepts the busy reply and not because the refusals ran out. This copy drove no fan, so
        // there is nothing of its own to insist on.
        rig.helper->busy = 5;
        EXPECT_FALSE(rig.stop().has_value());
        EXPECT_EQ(rig.helper->count(FanHelperXPC::resetAllFans), 1);
    }
}

// An unregistered helper is not contacted even if the record says that a fan is held, and a record
// of false needs no contact either. A record that can't be read, nullopt, counts as possibly held,
// so one reset is sent.
TEST(FanModelStop, NothingHeldOrNotRegisteredMeansNoContact) {
    struct Case {
        std::int64_t status;
        std::optional<bool> record;
        int resets;
    };
    for (const auto& c : {Case{FanHelperService::notRegisteredStatus, true, 0}, Case{FanHelperService::enabledStatus, false, 0},
                          Case{FanHelperService::enabledStatus, std::nullopt, 1}}) {
        FanModelRig rig;
        rig.service->statusValue = c.status;
        rig.holdRecord = c.record;
        rig.model->activate();
        rig.dispatch.runUntilIdle();
        EXPECT_FALSE(rig.stop().has_value());
        EXPECT_EQ(rig.helper->count(FanHelperXPC::resetAllFans), c.resets);
    }
}

// --- Update hand-off

TEST(FanModelUpdate, InstallRetiresTheHelperAndAQuitWithinTheWindowKeepsTheFans) {
    FanModelRig rig;
    rig.controlFan0(2400);
    // No factory is needed because a model exists. The count below is checked without running the
    // dispatch in between, so the call itself has to wait until the helper has received the
    // restart.
    FanModel::updateWillInstall(nullptr);
    EXPECT_EQ(rig.helper->count(FanHelperXPC::restart), 1);
    EXPECT_EQ(rig.model->blocker(), std::string(FanModel::updateBlocker));
    rig.helper->calls.clear();
    rig.dispatch.fastForwardBy(10);
    EXPECT_TRUE(rig.helper->calls.empty());  // the old helper is left alone
    FanModel::updaterWillQuit();
    rig.dispatch.fastForwardBy(10);
    // The stop reports success without sending anything: within the hand-off window, leaving the
    // fan in manual is the intended result, as the last expectation shows.
    EXPECT_FALSE(rig.stop().has_value());
    EXPECT_TRUE(rig.helper->calls.empty());
    EXPECT_EQ(rig.helper->status.fans[0].control, HelperFanControl::manual);
}

TEST(FanModelUpdate, AnUpdateThatDidNotProceedMakesTheQuitGiveTheFansBack) {
    FanModelRig rig;
    rig.controlFan0(2400);
    FanModel::updaterWillQuit();
    // Withdrawing the announced quit clears its time stamp. Otherwise the stop would take the
    // hand-off path and leave fan 0 in manual.
    FanModel::updateDidNotProceed();
    EXPECT_FALSE(rig.model->updateQuitAt());
    EXPECT_FALSE(rig.stop().has_value());
    EXPECT_EQ(rig.helper->status.fans[0].control, HelperFanControl::automatic);
}

TEST(FanModelUpdate, WithoutAModelAnEnabledHelperIsStillAskedToExit) {
    // The second argument keeps the rig from making a client or a model, so the static call has to
    // get a client from the factory. It is called once, and the connection it makes leads to the
    // same fake helper, where the restart is counted.
    FanModelRig rig(true, false);
    int made = 0;
    FanModel::updateWillInstall([&] {
        ++made;
        return FanHelperClient::make({.service = rig.service,
                                      .makeConnection = [&]() -> std::shared_ptr<HelperConnection> {
                                          return std::make_shared<FakeConnection>(rig.helper);
                                      },
                                      .dispatch = &rig.dispatch});
    });
    EXPECT_EQ(made, 1);
    EXPECT_EQ(rig.helper->count(FanHelperXPC::restart), 1);
}

}  // namespace
}  // namespace kelvory::testing
