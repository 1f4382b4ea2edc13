/*
 * Runs FanWriter against the in-memory SMC of FanRig and checks its states as well as the keys it
 * read and wrote. Constructing a writer discovers the fans, setTarget takes one, sometimes by way
 * of the unlock key, and verify, called with later times, finishes takes and notices lost fans.
 * giveBack returns fans to macOS, while resume and adopt pick up fans already in manual mode.
 * Tests change keys directly in the rig to play macOS or another program, and clear the log so
 * that counts cover just the calls that follow.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "fan-control/FanWriter.hpp"
#include "fan-control/tests/FanRig.hpp"

namespace kelvory {
namespace {

using namespace kelvory::testing;
using Kind = FanWriter::State::Kind;
using Event = FanWriter::Event;
using RS = FanWriter::ReleaseState;

constexpr double inf = std::numeric_limits<double>::infinity();
const SMCKey Ftst = SMCKey::fanUnlock;

class FanWriterTest : public ::testing::Test {
protected:
    FanRig rig;
    // Declared after rig because it refers into it. Tests create the writer themselves, since
    // discovery runs in its constructor and some keys must be set up before that.
    MacSMC& smc = *rig.smc;
};

// Discovery

TEST(FanWriterDiscovery, ExaminesAtMostTenFans) {
    FanRig rig(12);
    FanWriter writer(*rig.smc);
    // The count key says 12, but a fan's number is a single character in its key, so 9 is the
    // highest index.
    ASSERT_EQ(writer.fans().size(), 10u);
    EXPECT_EQ(writer.fans().back().index, 9);
    EXPECT_TRUE(writer.hasUnlockKey());
    EXPECT_EQ(rig.smc->writes.size(), 0u);
}

TEST(FanWriterDiscovery, PicksReadableModeKeyAndKeepsNumberingAroundGaps) {
    FanRig rig(3);
    // Fan 0 now has both spellings of the mode key, and the lowercase one is preferred. Fan 1
    // loses its target key and drops out.
    rig.fake->set(FanKey::modeLowercase(0), SMCDataType::ui8, {0});
    rig.fake->remove(FanKey::target(1));
    FanWriter writer(*rig.smc);
    ASSERT_EQ(writer.fans().size(), 2u);
    EXPECT_EQ(writer.fans()[0].modeKey, FanKey::modeLowercase(0));
    // Position and fan number differ after a gap: the second entry is fan 2. Code that needs a
    // fan's number must use index.
    EXPECT_EQ(writer.fans()[1].index, 2);
    EXPECT_EQ(writer.fans()[1].modeKey, FanKey::mode(2));
    EXPECT_EQ(writer.fans()[1].targetType, SMCDataType::flt);
    EXPECT_EQ(writer.fans()[1].targetSize, 4);
    EXPECT_EQ(writer.fans()[1].limits, (FanLimits{1200, 6000}));
}

TEST(FanWriterDiscovery, UnreadableCountMeansNoFansAndNoUnlockKeyMeansNoFtst) {
    FanRig rig(2, false);
    rig.failRead(SMCKey::fanCount);
    FanWriter writer(*rig.smc);
    EXPECT_TRUE(writer.fans().empty());
    EXPECT_FALSE(writer.hasUnlockKey());
    // Without a readable count even fan 0 is unknown, though its keys exist. With no fans and no
    // unlock key there is nothing to find taken, so the release state is clean.
    EXPECT_EQ(writer.setTarget(0, 2000, 0).error(), HelperError::invalidFan);
    EXPECT_EQ(writer.releaseState(), RS::clean());
}

// Taking and targets

TEST_F(FanWriterTest, SetTargetClampsIntoLimits) {
    // NaN has no place in a range and goes to the minimum, the infinities to the nearest end. The
    // call returns the clamped speed, which is also what reaches the SMC.
    struct Case {
        double rpm, expected;
    } cases[] = {{NAN, 1200}, {inf, 6000}, {-inf, 1200}, {20000, 6000}, {100, 1200}, {3000, 3000}};
    FanWriter writer(smc);
    for (auto c : cases) {
        EXPECT_EQ(writer.setTarget(0, c.rpm, 0).value(), c.expected) << c.rpm;
        EXPECT_EQ(rig.target(0), c.expected);
    }
}

TEST_F(FanWriterTest, UnbelievableLimitsAreRefusedBeforeAnythingChanges) {
    // A range of 0 to 0 gives nothing to clamp into, so the request is refused instead of clamped.
    rig.fake->setNumber(FanKey::minimum(1), SMCDataType::flt, 4, 0);
    rig.fake->setNumber(FanKey::maximum(1), SMCDataType::flt, 4, 0);
    FanWriter writer(smc);
    smc.clearLog();
    EXPECT_EQ(writer.setTarget(1, 2000, 0).error(), HelperError::unsafeFanLimits);
    EXPECT_EQ(writer.setTarget(7, 2000, 0).error(), HelperError::invalidFan);
    EXPECT_TRUE(smc.writes.empty());
    // A refused request must not leave the writer thinking that it has something to give back.
    EXPECT_FALSE(writer.mayHoldFans());
}

TEST_F(FanWriterTest, FanThatGoesManualAtOnceIsHeldWithoutTouchingFtst) {
    FanWriter writer(smc);
    smc.clearLog();
    ASSERT_TRUE(writer.setTarget(0, 2500, 10));
    EXPECT_EQ(writer.state(0), FanWriter::State::manual(2500, 10));
    EXPECT_EQ(rig.mode(0), 1);
    EXPECT_EQ(rig.target(0), 2500);
    EXPECT_TRUE(writer.targetConfirmed(0));
    // The first mode write already sticks here, so the unlock key isn't even read.
    EXPECT_EQ(smc.readsOf(Ftst), 0);
    EXPECT_EQ(smc.writesTo(Ftst), 0);
    EXPECT_TRUE(writer.mayHoldFans());
}

TEST_F(FanWriterTest, LockedFanIsUnlockedThenTakenAfterTheSettleTime) {
    smc.macOSHoldsFans = true;
    FanWriter writer(smc);
    // The rig ignores the mode write while Ftst is 0, so the writer sets Ftst to 1 and leaves the
    // fan unlocking. The call still succeeds: the take is finished later by verify.
    ASSERT_TRUE(writer.setTarget(0, 3000, 0));
    EXPECT_EQ(writer.state(0).kind, Kind::unlocking);
    EXPECT_EQ(rig.unlock(), 1);
    EXPECT_EQ(writer.unlockWrittenAt(), 0.0);
    smc.clearLog();
    EXPECT_TRUE(writer.verify(0.5).empty());  // still settling: nothing touched
    EXPECT_TRUE(smc.writes.empty());
    EXPECT_TRUE(writer.verify(1.0).empty());
    // The state carries the time at which the fan went manual, 1.0, not that of the request.
    EXPECT_EQ(writer.state(0), FanWriter::State::manual(3000, 1.0));
    EXPECT_EQ(rig.target(0), 3000);
}

TEST_F(FanWriterTest, AskingAgainWhileUnlockingTouchesNoKeyAndKeepsTheTimeout) {
    FanRig bare(2, false);
    bare.smc->macOSHoldsFans = true;
    FanWriter writer(*bare.smc);
    writer.setTarget(0, 3000, 0);
    bare.smc->clearLog();
    writer.setTarget(0, 4000, 5);
    EXPECT_TRUE(bare.smc->writes.empty());
    EXPECT_TRUE(bare.smc->reads.empty());
    // The new speed replaces the old one, but the start stays at 0. If it moved to 5, a caller
    // that keeps asking would put off the timeout for ever.
    EXPECT_EQ(writer.state(0), FanWriter::State::unlocking(4000, 0, 0));
}

TEST_F(FanWriterTest, FtstAlreadyOneIsLeftAloneAndTheNextAttemptWaitsASecond) {
    smc.macOSHoldsFans = true;
    smc.stuckKeys.insert(FanKey::mode(0).code());  // never goes manual
    rig.setUnlock(1);
    FanWriter writer(smc);
    writer.setTarget(0, 3000, 0);
    EXPECT_EQ(smc.writesTo(Ftst), 0);
    // The time is recorded although nothing was written, because the wait before the next attempt
    // is counted from it: none at 0.75 s, one at 1.0 s.
    EXPECT_EQ(writer.unlockWrittenAt(), 0.0);
    smc.clearLog();
    writer.verify(0.75);
    EXPECT_EQ(smc.writesTo(FanKey::mode(0)), 0);
    writer.verify(1.0);
    EXPECT_EQ(smc.writesTo(FanKey::mode(0)), 1);
}

TEST(FanWriterTake, WithoutUnlockKeyRetriesUntilTheTimeoutThenLosesTheFan) {
    FanRig rig(1, false);
    rig.smc->stuckKeys.insert(FanKey::mode(0).code());
    FanWriter writer(*rig.smc);
    writer.setTarget(0, 3000, 0);
    rig.smc->clearLog();
    std::vector<Event> events;
    double t = 0;
    // Steps of 0.25 are exact in a double, so t doesn't drift. The last pass has t = 11.75 and
    // verifies at 12 s, where the writer gives up instead of trying again; that leaves 11.75 /
    // 0.25 = 47 attempts.
    for (; t < 11.99; t += 0.25) {
        events = writer.verify(t + 0.25);
        if (t + 0.25 < 12) {
            EXPECT_TRUE(events.empty()) << t;
        }
    }
    EXPECT_EQ(rig.smc->writesTo(FanKey::mode(0)), 47);  // 0.25 ... 11.75
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (Event{Event::Kind::unlockTimedOut, 0, 0}));
    EXPECT_EQ(writer.lastError(0), "macOS didn't hand over the fan");
    EXPECT_EQ(writer.state(0).kind, Kind::automatic);
}

TEST_F(FanWriterTest, TargetWithinOneRpmIsConfirmedFurtherOffMissesTwiceToFail) {
    FanWriter writer(smc);
    // The SMC stores 3000.9, which is within 1 rpm and counts as the writer's own target.
    smc.targetOffset[0] = 0.9;
    writer.setTarget(0, 3000, 0);
    EXPECT_TRUE(writer.targetConfirmed(0));

    smc.targetOffset[1] = 1.5;
    writer.setTarget(1, 3000, 0);
    EXPECT_FALSE(writer.targetConfirmed(1));
    smc.clearLog();
    // This target was never confirmed, so a wrong value counts as a miss and is written again. On
    // a confirmed fan the same reading would mean that another program had stepped in.
    writer.verify(2);  // first miss: written again, no text yet
    EXPECT_EQ(smc.writesTo(FanKey::target(1)), 1);
    EXPECT_EQ(writer.lastError(1), std::nullopt);
    writer.verify(4);
    EXPECT_EQ(smc.writesTo(FanKey::target(1)), 2);
    EXPECT_EQ(writer.lastError(1), "target didn't stick");
    smc.targetOffset.erase(1);
    // The SMC still holds 3001.5 from the last write. This call writes 3000, finds it in place,
    // and so clears the text and confirms the target at once.
    writer.verify(6);
    EXPECT_EQ(writer.lastError(1), std::nullopt);
    EXPECT_TRUE(writer.targetConfirmed(1));
}

TEST_F(FanWriterTest, AnotherProgramsTargetOnAConfirmedFanLosesItWithoutWriting) {
    FanWriter writer(smc);
    writer.setTarget(0, 3000, 0);
    // Goes straight into the fake SMC, past the write log, as another program's write would.
    rig.setTarget(0, 3200);
    smc.clearLog();
    auto events = writer.verify(2);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (Event{Event::Kind::overriddenByAnotherWriter, 0, 3200}));
    EXPECT_EQ(writer.state(0).kind, Kind::automatic);
    EXPECT_EQ(writer.lastError(0), "another app set its own speed");
    // Writing the target or the mode now would fight the program that has just set its own speed.
    EXPECT_EQ(smc.writesTo(FanKey::target(0)), 0);
    EXPECT_EQ(smc.writesTo(FanKey::mode(0)), 0);
}

TEST_F(FanWriterTest, ThreeFailedModeReadsInARowLoseTheFanTwoDoNot) {
    FanWriter writer(smc);
    writer.setTarget(0, 3000, 0);
    rig.failRead(FanKey::mode(0));
    EXPECT_TRUE(writer.verify(2).empty());
    EXPECT_TRUE(writer.verify(2.25).empty());  // lastVerify unchanged: read again at once
    rig.failRead(FanKey::mode(0), false);
    EXPECT_TRUE(writer.verify(2.5).empty());
    // One good read sets the count back to zero. The failures at 4.5 and 4.75 s are therefore the
    // first and second again, and the fan is lost only at the third, at 5.0 s.
    EXPECT_EQ(writer.state(0), FanWriter::State::manual(3000, 2.5));

    rig.failRead(FanKey::mode(0));
    EXPECT_TRUE(writer.verify(4.5).empty());
    EXPECT_TRUE(writer.verify(4.75).empty());
    auto events = writer.verify(5.0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Event::Kind::stateUnreadable);
    EXPECT_EQ(writer.lastError(0), "the fan's mode can't be read");
    EXPECT_EQ(writer.modeReadback(0), std::nullopt);
}

TEST_F(FanWriterTest, LosingTheLastFanClearsTheUnlockInTheSameStep) {
    smc.macOSHoldsFans = true;
    FanWriter writer(smc);
    writer.setTarget(0, 3000, 0);
    writer.verify(1);
    ASSERT_EQ(writer.state(0).kind, Kind::manual);
    // Plays macOS taking the fan back. Fan 1 was never taken, so no held fan is left that needs
    // the unlock.
    rig.setMode(0, 0);
    auto events = writer.verify(3);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Event::Kind::reclaimedBySystem);
    EXPECT_EQ(writer.lastError(0), "macOS took the fan back");
    EXPECT_EQ(rig.unlock(), 0);
    EXPECT_EQ(writer.unlockWrittenAt(), std::nullopt);
}

TEST_F(FanWriterTest, ResumeNeedsManualModeAndTheTargetWithinOneRpm) {
    FanWriter writer(smc);
    rig.setMode(0, 1);
    rig.setTarget(0, 3001);
    // 3001 is exactly 1 rpm off and still accepted; 3001.5 on fan 1 is not. Resuming only reads:
    // it claims a fan that is already manual at the right speed.
    EXPECT_TRUE(writer.resume(0, 3000, 5));
    EXPECT_EQ(writer.state(0), FanWriter::State::manual(3000, 5));
    EXPECT_TRUE(writer.mayHoldFans());

    rig.setMode(1, 1);
    rig.setTarget(1, 3001.5);
    EXPECT_FALSE(writer.resume(1, 3000, 5));
    EXPECT_TRUE(smc.writes.empty());

    smc.macOSHoldsFans = true;
    rig.setMode(1, 0);
    writer.setTarget(1, 3000, 5);
    smc.clearLog();
    // Fan 1 is unlocking, a take already under way, so resume refuses it before reading any key.
    EXPECT_FALSE(writer.resume(1, 3000, 5));
    EXPECT_TRUE(smc.reads.empty());
}

TEST_F(FanWriterTest, FanStatusesReadBackWithoutTouchingLastReadError) {
    FanWriter writer(smc);
    writer.setTarget(0, 2500, 0);
    rig.failRead(FanKey::mode(1));
    auto statuses = writer.fanStatuses();
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0].control, HelperFanControl::manual);
    EXPECT_EQ(statuses[0].requestedRPM, 2500);
    EXPECT_EQ(statuses[0].targetReadback, 2500);
    EXPECT_EQ(statuses[0].modeReadback, 1);
    EXPECT_EQ(statuses[1].control, HelperFanControl::automatic);
    EXPECT_EQ(statuses[1].modeReadback, std::nullopt);
    // The failed read shows as a missing mode in the status. It isn't recorded as the last read
    // error, so asking for statuses doesn't disturb what a release check left there.
    EXPECT_EQ(writer.lastReadError(), std::nullopt);
}

TEST(FanWriterTargets, UnencodableSpeedLeavesATextAndWritesNothing) {
    FanRig rig(1);
    // The fan is still discovered with a data type that can't be encoded; the trouble shows only
    // when a speed is to be written. The text cuts 2500.7 to 2500 and drops the type's trailing
    // space.
    rig.fake->set(FanKey::target(0), SMCDataType("xyz "), {0, 0});
    FanWriter writer(*rig.smc);
    rig.smc->clearLog();
    writer.setTarget(0, 2500.7, 0);
    EXPECT_EQ(writer.lastError(0), "can't encode 2500 rpm as xyz");
    EXPECT_EQ(rig.smc->writesTo(FanKey::target(0)), 0);
}

// Release state and giving back

TEST_F(FanWriterTest, ReleaseStateReadsEveryFanAndTheUnlock) {
    FanWriter writer(smc);
    rig.setMode(0, 1);
    rig.failRead(FanKey::mode(1));
    // Fan 0 is manual and fan 1 can't be read: a fan known to be taken outweighs one that is
    // unknown.
    EXPECT_EQ(writer.releaseState(), RS::taken());
    EXPECT_EQ(writer.modeReadback(0), 1);
    EXPECT_EQ(writer.modeReadback(1), std::nullopt);

    rig.setMode(0, 0);
    auto state = writer.releaseState();
    EXPECT_EQ(state.kind, RS::Kind::unreadable);
    EXPECT_EQ(state.reason, "reading F1Md: SMC key F1Md not found");
    rig.failRead(FanKey::mode(1), false);
    // Ftst counts as taken at 2 as well, not just at the 1 that the writer itself sets.
    rig.setUnlock(2);
    EXPECT_EQ(writer.releaseState(), RS::taken());
    rig.setUnlock(0);
    EXPECT_EQ(writer.releaseState(), RS::clean());
    // A complete check that comes out clean also clears the error left by the earlier one.
    EXPECT_EQ(writer.lastReadError(), std::nullopt);
}

TEST_F(FanWriterTest, EmptyValueNamesTheKeyAndPartialCleanKeepsTheError) {
    FanWriter writer(smc);
    // The read succeeds but brings no bytes, which must count as unreadable and not as automatic.
    smc.emptyKeys.insert(FanKey::mode(1).code());
    EXPECT_EQ(writer.releaseState(), RS::unreadable("reading F1Md: empty value"));
    EXPECT_EQ(writer.releaseStateOf({writer.fans()[0]}, true), RS::clean());
    // The check of fan 0 alone says nothing about F1Md, so it may not clear that key's error.
    EXPECT_EQ(writer.lastReadError(), "reading F1Md: empty value");
}

TEST_F(FanWriterTest, GiveBackWritesAStuckFanTwiceThenReportsTaken) {
    FanWriter writer(smc);
    writer.setTarget(0, 3000, 0);
    smc.stuckKeys.insert(FanKey::mode(0).code());
    smc.clearLog();
    EXPECT_EQ(writer.giveBack({0}), RS::taken());
    // The write is made, found without effect and made once more in a second pass. The writer then
    // drops its own claim on the fan, although the SMC still reports it as taken.
    EXPECT_EQ(smc.writesTo(FanKey::mode(0)), 2);
    EXPECT_EQ(writer.state(0).kind, Kind::automatic);
}

TEST_F(FanWriterTest, GiveBackLeavesFtstAloneWhileAnotherFanIsTaken) {
    FanWriter writer(smc);
    writer.setTarget(0, 3000, 0);
    rig.setMode(1, 1);  // another program's fan
    rig.setUnlock(1);
    smc.clearLog();
    // The result covers just the fans given back, so fan 1 doesn't spoil it. Ftst stays at 1
    // because fan 1 is still manual, and mayHoldFans stays true because the unlock wasn't cleared.
    EXPECT_EQ(writer.giveBack({0}), RS::clean());
    EXPECT_EQ(smc.readsOf(Ftst), 0);
    EXPECT_EQ(rig.unlock(), 1);
    EXPECT_TRUE(writer.mayHoldFans());

    // Fan 1 is now automatic and would no longer keep Ftst set; retaining the unlock does so by
    // itself.
    writer.setRetainsUnlock(true);
    rig.setMode(1, 0);
    smc.clearLog();
    EXPECT_EQ(writer.giveBack({0}), RS::clean());
    EXPECT_EQ(smc.readsOf(Ftst), 0);
    EXPECT_TRUE(writer.mayHoldFans());
}

TEST_F(FanWriterTest, GiveBackOfTheEmptySetOnlyClearsTheUnlock) {
    FanWriter writer(smc);
    // Makes the writer treat the SMC as possibly holding fans without having taken one. The clean
    // result below removes that again.
    writer.assumeHeldFans();
    rig.setUnlock(1);
    smc.clearLog();
    EXPECT_EQ(writer.giveBack({}), RS::clean());
    EXPECT_EQ(rig.unlock(), 0);
    EXPECT_FALSE(writer.mayHoldFans());
    EXPECT_EQ(smc.writesTo(FanKey::mode(0)), 0);
}

TEST_F(FanWriterTest, NoBlindWriteUnlessTheSMCMayHoldFans) {
    FanWriter writer(smc);
    rig.failRead(FanKey::mode(0));
    // This writer took nothing, so a fan whose mode can't be read may be another program's and
    // isn't written. giveBackFan keeps to the same rule.
    EXPECT_EQ(writer.giveBack({0}).kind, RS::Kind::unreadable);
    EXPECT_EQ(smc.writesTo(FanKey::mode(0)), 0);
    EXPECT_EQ(writer.giveBackFan(0).value().kind, RS::Kind::unreadable);
    EXPECT_EQ(smc.writesTo(FanKey::mode(0)), 0);
}

TEST_F(FanWriterTest, BlindWritesStopAfterThreeUnconfirmedGiveBacksUntilATake) {
    FanWriter writer(smc);
    writer.setTarget(0, 3000, 0);
    // Only reading fails. Fan 0 was taken by this writer, so it may write automatic mode without
    // seeing the current one, and the result stays unreadable because nothing confirms it.
    rig.failRead(FanKey::mode(0));
    for (int i = 1; i <= 3; ++i) {
        smc.clearLog();
        EXPECT_EQ(writer.giveBack({0}).kind, RS::Kind::unreadable);
        EXPECT_EQ(smc.writesTo(FanKey::mode(0)), 2);  // one blind write per pass
        EXPECT_EQ(writer.blindReleases(), i);
    }
    smc.clearLog();
    // The fourth attempt writes nothing and leaves the count at 3, so a key that never reads back
    // isn't written for ever.
    writer.giveBack({0});
    EXPECT_EQ(smc.writesTo(FanKey::mode(0)), 0);
    EXPECT_EQ(writer.blindReleases(), 3);

    // The take is of fan 1, yet it resets the count for fan 0's blind writes too.
    writer.setTarget(1, 3000, 1);  // a take allows blind writes again
    EXPECT_EQ(writer.blindReleases(), 0);
    smc.clearLog();
    writer.giveBack({0});
    EXPECT_EQ(smc.writesTo(FanKey::mode(0)), 2);
}

TEST_F(FanWriterTest, GiveBackFanRefusesUnknownFansAndConfirmsRelease) {
    FanWriter writer(smc);
    EXPECT_EQ(writer.giveBackFan(4).error(), HelperError::invalidFan);
    smc.macOSHoldsFans = true;
    writer.setTarget(0, 3000, 0);
    // The first request only unlocks the fan. It goes manual here, so there is a held fan and a
    // set Ftst to undo.
    writer.verify(1);
    ASSERT_EQ(rig.unlock(), 1);
    EXPECT_EQ(writer.giveBackFan(0).value(), RS::clean());
    EXPECT_EQ(rig.mode(0), 0);
    EXPECT_EQ(rig.unlock(), 0);
}

TEST_F(FanWriterTest, SMCStateTextShowsModesThenUnlock) {
    FanWriter writer(smc);
    rig.setMode(1, 1);
    EXPECT_EQ(writer.smcStateText(), "F0Md=0 F1Md=1 Ftst=0");
    // An empty value and a failed read get different words, and only the failed read brings its
    // error text.
    smc.emptyKeys.insert(FanKey::mode(0).code());
    rig.failRead(Ftst);
    auto text = writer.smcStateText();
    EXPECT_TRUE(text.starts_with("F0Md=empty F1Md=1 Ftst=unreadable (SMC key Ftst not found)")) << text;
    EXPECT_EQ(writer.lastReadError(), std::nullopt);
    EXPECT_TRUE(smc.writes.empty());
}

// Adoption

TEST_F(FanWriterTest, AdoptionClampsATargetAboveTheMaximumAndLeavesItUnconfirmed) {
    FanWriter writer(smc);
    rig.setMode(0, 1);
    rig.setTarget(0, 7000);
    rig.setMode(1, 1);
    rig.setTarget(1, 2000);
    // The callback gets a fan and its target and decides whether to adopt it. Fan 1 is manual too,
    // but turned down, and is reported with the 2000 rpm found there.
    auto adoption = writer.adopt(true, [](int fan, double) { return fan == 0; }, 3);
    EXPECT_EQ(adoption.adopted, (std::map<int, double>{{0, 6000}}));
    EXPECT_EQ(adoption.refused, (std::map<int, std::optional<double>>{{1, 2000}}));
    EXPECT_FALSE(adoption.unreadable);
    EXPECT_EQ(writer.state(0), FanWriter::State::manual(6000, 3));
    // The SMC still says 7000 while the writer wants 6000. Were the target marked as confirmed,
    // the next verify would take the difference for another program's speed and give up the fan.
    EXPECT_FALSE(writer.targetConfirmed(0));
    EXPECT_TRUE(writer.mayHoldFans());
    EXPECT_TRUE(smc.writes.empty());
    writer.verify(5);  // the first verification counts a miss and writes the clamped target
    EXPECT_EQ(rig.target(0), 6000);
}

TEST_F(FanWriterTest, AdoptionMeetingOnlyAnUnreadableKeySetsMayHoldFansOnlyWhenExpecting) {
    // Two writers on the same SMC, so that the first adoption can't influence the second.
    FanWriter a(smc);
    FanWriter b(smc);
    rig.failRead(FanKey::mode(1));
    EXPECT_TRUE(a.adopt(false, [](int, double) { return true; }, 0).unreadable);
    EXPECT_FALSE(a.mayHoldFans());
    EXPECT_TRUE(b.adopt(true, [](int, double) { return true; }, 0).unreadable);
    // Having expected held fans, the writer must assume that the unreadable one may be among them.
    // That lets a later giveBack write it blindly.
    EXPECT_TRUE(b.mayHoldFans());
}

}  // namespace
}  // namespace kelvory
