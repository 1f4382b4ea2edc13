/*
 * Pins the pure rules of cleaning mode with plain values: which event types are swallowed, when a
 * start is refused or a run is ended, how big the keycaps are and how the two-key unlock counts
 * its three seconds. Nothing here needs a simulated Mac or a clock, because times and modifier
 * flags are passed in as arguments. The tests build their own values and share no state, so they
 * can run in any order.
 */
#include <gtest/gtest.h>

#include "cleaning/CleaningCore.hpp"

namespace kelvory {
namespace {

TEST(CleaningEventPolicyTest, TheMaskCoversTheSwallowedTypesAndNothingElse) {
    // Bit n of the mask stands for event type n: the low digit E sets bits 1, 2 and 3, and leaves
    // type 0 out.
    EXPECT_EQ(CleaningEventPolicy::mask, 0x7EFDC5CFEull);
    for (std::uint32_t type : {10u, 34u, 12u, 1u, 22u}) EXPECT_TRUE(CleaningEventPolicy::isBlocked(type)) << type;
    // 64 and the two largest values lie past the width of a 64-bit mask, where a plain shift would
    // be undefined, so they have to be turned down before any bit is looked up.
    for (std::uint32_t type : {0u, 13u, 15u, 16u, 17u, 64u, 0xFFFFFFFEu, 0xFFFFFFFFu})
        EXPECT_FALSE(CleaningEventPolicy::isBlocked(type)) << type;
    EXPECT_TRUE(CleaningEventPolicy::isTapDisabled(0xFFFFFFFE));
    EXPECT_FALSE(CleaningEventPolicy::isTapDisabled(10));
}

TEST(CleaningStartRulesTest, RefusalsAndWatchdogVerdictsTakeTheFirstMatch) {
    using R = CleaningRefusal;
    // The utility being off, trust missing and secure input being on all apply here; the order of
    // the checks decides which one the user is told.
    EXPECT_EQ(CleaningStartRules::refusal(false, false, true), R(R::utilityOff));
    EXPECT_EQ(CleaningStartRules::refusal(true, false, true), R(R::noAccessibility));
    EXPECT_EQ(CleaningStartRules::refusal(true, true, true), R(R::secureInput));
    EXPECT_EQ(CleaningStartRules::refusal(true, true, false), std::nullopt);

    using E = CleaningEndReason;
    EXPECT_EQ(CleaningStartRules::watchdogEnd(false, true, 5), E(E::accessibilityLost));
    EXPECT_EQ(CleaningStartRules::watchdogEnd(true, true, 0), E(E::secureInput));
    // One lost tap is tolerated and the second ends the run, so a single bad check does not cut a
    // cleaning short.
    EXPECT_EQ(CleaningStartRules::watchdogEnd(true, false, 1), std::nullopt);
    EXPECT_EQ(CleaningStartRules::watchdogEnd(true, false, 2), E(E::tapLost));
}

TEST(CleaningCodesTest, OnlyTheEndsTheUserAskedForHaveNoMessage) {
    for (auto kind : {CleaningEndReason::unlocked, CleaningEndReason::utilityStopped, CleaningEndReason::control})
        EXPECT_EQ(CleaningEndReason(kind).message(), std::nullopt);
    EXPECT_EQ(CleaningEndReason(CleaningEndReason::sessionEnded).name(), "session-ended");
    EXPECT_TRUE(CleaningEndReason(CleaningEndReason::tapLost).message().has_value());
    EXPECT_EQ(CleaningRefusal(CleaningRefusal::utilityOff).message(), "Cleaning is off. Turn it on to start cleaning mode.");
    EXPECT_EQ(CleaningRefusal(CleaningRefusal::tapNotCreated).name(), "tap-not-created");
}

TEST(CleaningOverlayLayoutTest, TheKeycapUnitIsBounded) {
    struct Case {
        double w, h, unit;
    };
    // A side of zero or less gives 60, not the lower bound of 40 that a small but real screen of
    // 500 by 300 gets.
    for (auto c : {Case{1440, 900, 100}, Case{3840, 2160, 140}, Case{500, 300, 40}, Case{0, 900, 60}, Case{1440, 0, 60},
                   Case{-5, 900, 60}})
        EXPECT_DOUBLE_EQ(CleaningOverlayLayout::unit(c.w, c.h), c.unit) << c.w << "x" << c.h;
}

TEST(CleaningSessionGateTest, OnlyTheCurrentRunIsAccepted) {
    CleaningSessionGate gate;
    gate.begin();
    // A second begin without an end replaces run 1, so anything still carrying number 1 is stale.
    // Ending clears only the current run and keeps the last number, so a number is not handed out
    // again at the next start.
    EXPECT_EQ(gate.begin(), 2);
    EXPECT_EQ(gate.last, 2);
    EXPECT_FALSE(gate.accepts(1));
    EXPECT_TRUE(gate.accepts(2));
    gate.end();
    EXPECT_FALSE(gate.accepts(2));
    EXPECT_EQ(gate.last, 2);

    // Signed overflow is undefined in C++, so the step from the largest number to the smallest
    // can't be a plain increment.
    CleaningSessionGate full{.last = INT64_MAX, .current = std::nullopt};
    EXPECT_EQ(full.begin(), INT64_MIN) << "wraps, never traps";
}

TEST(CleaningUnlockTest, BothCommandKeysAloneArmTheHold) {
    CleaningUnlock unlock;
    // The result says whether the state changed, not whether a hold is running. 0x8 and 0x10 are
    // the left and right Command keys, and both have to be set.
    EXPECT_TRUE(unlock.flagsChanged(0x100018, 10));
    EXPECT_EQ(unlock.holdStart, 10);
    EXPECT_FALSE(unlock.flagsChanged(0x100018, 11)) << "a hold that keeps running is no change";
    EXPECT_EQ(unlock.holdStart, 10);
    EXPECT_FALSE(unlock.flagsChanged(0x110018, 12)) << "Caps Lock is ignored";
    EXPECT_EQ(unlock.holdStart, 10);
    EXPECT_TRUE(unlock.flagsChanged(0x120018, 13));
    EXPECT_TRUE(unlock.otherModifierDown);
    EXPECT_EQ(unlock.holdStart, std::nullopt);
    EXPECT_TRUE(unlock.flagsChanged(0x100018, 14)) << "letting Shift go restarts the hold";
    EXPECT_EQ(unlock.holdStart, 14);

    CleaningUnlock left;
    EXPECT_TRUE(left.flagsChanged(0x100008, 1));
    EXPECT_EQ(left.holdStart, std::nullopt);
    EXPECT_FALSE(left.keyDown(2)) << "no hold, nothing restarts";
    EXPECT_EQ(left, (CleaningUnlock{.leftDown = true}));
}

TEST(CleaningUnlockTest, TheHoldIsDueAfterThreeSecondsAndAKeyRestartsIt) {
    CleaningUnlock unlock;
    // The two side bits are enough without the general Command bit 0x100000.
    unlock.flagsChanged(0x18, 100);
    EXPECT_EQ(unlock.deadline(), 103);
    struct Case {
        double at, progress;
    };
    // Progress is the time held over three seconds, kept within 0 and 1: 1.5 / 3 gives 0.5, and a
    // time before the start gives 0 instead of a negative value.
    for (auto c : {Case{100, 0}, Case{101.5, 0.5}, Case{103, 1}, Case{110, 1}, Case{99, 0}})
        EXPECT_DOUBLE_EQ(unlock.progress(c.at), c.progress) << c.at;
    EXPECT_FALSE(unlock.isUnlocked(102.999));
    EXPECT_TRUE(unlock.isUnlocked(103));
    // The key at 102 moves the start of the hold, so the deadline goes from 103 to 105.
    EXPECT_TRUE(unlock.keyDown(102));
    EXPECT_FALSE(unlock.isUnlocked(104.5));
    EXPECT_TRUE(unlock.isUnlocked(105));

    // Each copy branches off the same running hold, and letting one key go or adding Shift clears
    // it; even 95 seconds past the old deadline nothing unlocks.
    CleaningUnlock released = unlock;
    released.flagsChanged(0x8, 106);
    EXPECT_FALSE(released.isUnlocked(200));
    CleaningUnlock shifted = unlock;
    shifted.flagsChanged(0x20018, 106);
    EXPECT_FALSE(shifted.isUnlocked(200));
    EXPECT_EQ(CleaningUnlock::Snapshot{}.progress(5), 0);
}

}  // namespace
}  // namespace kelvory
