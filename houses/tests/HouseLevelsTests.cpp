/*
 * Checks the decisions behind opening and closing houses as plain functions, with no bar and no
 * clock. A level is the number of open houses, from 0 for all closed up to the house count. A
 * change of level is first judged by setLevel, then drawn through the divider states, then
 * followed by repeated checks that either keep it or open everything. The settle check decides in
 * the same repeated way when the houses may be closed after a start. Tables of cases feed in
 * attempts, spans and safety verdicts and compare the answers.
 */
#include <gtest/gtest.h>

#include "houses/HouseLevels.hpp"

namespace kelvory {
namespace {

using Kind = HouseLevels::LevelChange::Kind;
using State = HouseLevels::DividerState;

TEST(HouseLevelsTest, OnlyTheDividerOfTheFirstClosedHouseStretches) {
    // A state is visibility and length. Level 1 of 3 leaves House 1 open, so the second divider
    // stretches and pushes everything left of it off the screen; at level 3 nothing is closed and
    // none stretches.
    const State off{false, 0}, stretched{true, HouseLevels::hidingLength};
    const struct {
        int level, houses;
        std::vector<State> states;
    } cases[] = {
        {0, 3, {stretched, off, off}},
        {1, 3, {off, stretched, off}},
        {2, 3, {off, off, stretched}},
        {3, 3, {off, off, off}},
        {-3, 3, {stretched, off, off}},
        {0, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "level " << c.level << " of " << c.houses);
        EXPECT_EQ(HouseLevels::dividerStates(c.level, c.houses), c.states);
    }
}

TEST(HouseLevelsTest, SetLevelClampsChecksSafetyOnlyWhenHidingAndRespectsArranging) {
    const SafetyVerdict ok = SafetyVerdict::ok();
    // Given to the row that opens everything as well: it must succeed despite this verdict,
    // because opening never asks for one.
    const SafetyVerdict offScreen{SafetyVerdict::Kind::buttonsOffScreen};
    const struct {
        const char* what;
        int wanted;
        std::optional<HouseLevels::ArrangeHoldState> hold;
        SafetyVerdict verdict;
        // After kind and level come three flags. In these rows the first is set only where closing
        // ends a hold, the second wherever the verdict was asked for, and the third where closing
        // went through.
        HouseLevels::LevelChange change;
        bool asked;
    } cases[] = {
        {"below zero closes all", -3, {}, ok, {Kind::applied, 0, false, true, true}, true},
        {"above the count opens all without a check", 8, {}, offScreen, {Kind::applied, 3, false, false, false}, false},
        {"unsafe closing opens everything", 0, {}, offScreen, {Kind::unsafe, 3, false, true, false}, true},
        {"closing while a placement runs is refused", 1, HouseLevels::ArrangeHoldState{true}, ok, {Kind::refused, 1}, false},
        {"closing while arranging ends the hold", 1, HouseLevels::ArrangeHoldState{false}, ok,
         {Kind::applied, 1, true, true, true}, true},
        {"opening keeps the hold", 3, HouseLevels::ArrangeHoldState{true}, ok, {Kind::applied, 3}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bool asked = false;
        // The verdict is passed as a callback so that it is worked out only when needed; asked
        // records whether that happened.
        auto change = HouseLevels::setLevel(c.wanted, 3, c.hold, [&] {
            asked = true;
            return c.verdict;
        });
        EXPECT_EQ(change, c.change);
        EXPECT_EQ(asked, c.asked);
    }
}

// The check after hiding, run as the manager schedules it: every 0.25 s until it decides.
struct HiddenRun {
    int checks = 0;
    HouseLevels::HiddenCheck result = HouseLevels::HiddenCheck::wait;
};
HiddenRun runHiddenChecks(int settlesAtCheck, SafetyVerdict verdict) {
    HiddenRun run;
    // Attempts count from 0 and checks from 1, so check 13 is attempt 12. The loop ends only
    // because checkHidden must stop answering "wait" at some attempt.
    for (int attempt = 0; run.result == HouseLevels::HiddenCheck::wait; ++attempt) {
        ++run.checks;
        run.result = HouseLevels::checkHidden(attempt, run.checks >= settlesAtCheck, verdict);
    }
    return run;
}

TEST(HouseLevelsTest, TheCheckAfterHidingDecidesWithinThirteenChecks) {
    using HouseLevels::HiddenCheck;
    const struct {
        int settlesAt;
        SafetyVerdict verdict;
        int checks;
        HiddenCheck result;
    } cases[] = {
        {1, SafetyVerdict::ok(), 1, HiddenCheck::keep},
        {13, SafetyVerdict::ok(), 13, HiddenCheck::keep},
        {14, SafetyVerdict::ok(), 13, HiddenCheck::openEverything},
        {2, SafetyVerdict{SafetyVerdict::Kind::buttonsBehindNotch}, 2, HiddenCheck::openEverything},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settlesAt);
        auto run = runHiddenChecks(c.settlesAt, c.verdict);
        EXPECT_EQ(run.checks, c.checks);
        EXPECT_EQ(run.result, c.result);
    }
    // Settled means that the divider's left end has passed the left edge of the screen: -9000 has,
    // 0 has not, and a divider without a span can't have.
    EXPECT_TRUE(HouseLevels::dividerSettled(ItemSpan{-9000, 1000}));
    EXPECT_FALSE(HouseLevels::dividerSettled(ItemSpan{0, 10000}));
    EXPECT_FALSE(HouseLevels::dividerSettled(std::nullopt));
}

TEST(HouseLevelsTest, TheSettleCheckClosesOnlyOnTwoEqualSafeReadingsOnScreen) {
    using HouseLevels::SettleCheck;
    using Spans = std::vector<std::optional<ItemSpan>>;
    const Spans placed{ItemSpan{900, 950}, ItemSpan{880, 885}};
    // Holding still at x = 49 is not enough: so near the left edge the item does not count as
    // placed.
    const Spans atFortyNine{ItemSpan{49, 99}};
    const SafetyVerdict ok = SafetyVerdict::ok();

    EXPECT_EQ(HouseLevels::settleCheck(0, placed, {}, ok), SettleCheck::wait);  // the first can never settle
    EXPECT_EQ(HouseLevels::settleCheck(1, placed, placed, ok), SettleCheck::close);
    EXPECT_EQ(HouseLevels::settleCheck(5, placed, placed, SafetyVerdict::dividerRightOfButtons(1)), SettleCheck::wait);
    // Two missing spans are equal to each other, yet they say nothing about a place on screen.
    EXPECT_EQ(HouseLevels::settleCheck(5, Spans{std::nullopt}, Spans{std::nullopt}, ok), SettleCheck::wait);
    EXPECT_EQ(HouseLevels::settleCheck(23, atFortyNine, atFortyNine, ok), SettleCheck::wait);
    // Attempt 24 is the last. It gives up where attempt 23 still waits, but a good pair of
    // readings at that same attempt still closes.
    EXPECT_EQ(HouseLevels::settleCheck(24, atFortyNine, atFortyNine, ok), SettleCheck::giveUp);
    EXPECT_EQ(HouseLevels::settleCheck(24, placed, placed, ok), SettleCheck::close);
}

TEST(HouseLevelsTest, VerdictTexts) {
    // The number in the text is the house number carried by the verdict, counted from 1.
    EXPECT_EQ(HouseLevels::verdictText(SafetyVerdict::dividerRightOfButtons(2)),
              "House 2's divider is to the right of the house buttons, so hiding it could hide the buttons too. "
              "Kelvory kept everything visible.");
    EXPECT_EQ(HouseLevels::verdictText(SafetyVerdict{SafetyVerdict::Kind::buttonsOffScreen}),
              "The house buttons are off screen, so Kelvory kept everything visible.");
}

}  // namespace
}  // namespace kelvory
