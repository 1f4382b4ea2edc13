/*
 * Checks how one inspection result is turned into three accounts of it: a record with a full
 * sentence, a short entry for the list of recent decisions, and a log message with its level. A
 * table drives the first test through raises, focus requests and skips, with one fixed time passed
 * in so that the times can be compared exactly. The second test checks which condition wins when
 * several could set the status.
 */
#include <gtest/gtest.h>

#include "autoraise/AutoRaiseDecisionRecord.hpp"

namespace kelvory {
namespace {

const WallTime kNow{std::chrono::seconds(1800000000)};

AutoRaiseInspectionResult result(Decision decision, std::optional<std::string> app, std::optional<std::string> title,
                                 bool fellBack = false) {
    return {std::move(decision), std::move(app), std::move(title), fellBack};
}

TEST(DecisionRecordTest, EachResultIsToldAsTheRecordTheEntryAndTheLogSay) {
    struct Case {
        AutoRaiseInspectionResult result;
        const char* outcome;
        std::optional<std::string> reason;
        bool acted;
        // Null here or in log means the text is a fixed prefix followed by the reason, which the
        // loop puts together.
        const char* detail;
        LogLevel level;
        const char* log;
    };
    // The window title appears in the detail sentence but not in the log message, which names just
    // the app, or "an unnamed app" when there is none. Without an app name the detail uses the
    // title, and without either it says "a window". The flag given to Decision::focus changes none
    // of the texts. Skips differ in level: Kelvory being in front is logged at info as a pause, an
    // open menu at debug as a plain skip.
    const Case cases[] = {
        {result(Decision::raise(true), "Notes", "Todo"), "raised", std::nullopt, true, "Raised Notes “Todo”.", LogLevel::info,
         "raised a window of Notes"},
        {result(Decision::raise(false), "Notes", std::nullopt, true), "raised (focus-only fallback)", std::nullopt, true,
         "Raised Notes, because focusing it without raising didn't work.", LogLevel::info,
         "raised a window of Notes (focus-only fallback)"},
        {result(Decision::focus(false), std::nullopt, "Todo"), "focus requested", std::nullopt, true,
         "Asked “Todo” to take the focus without coming forward.", LogLevel::info,
         "asked a window of an unnamed app to take the focus without raising it"},
        {result(Decision::focus(true), std::nullopt, std::nullopt), "focus requested", std::nullopt, true,
         "Asked a window to take the focus without coming forward.", LogLevel::info,
         "asked a window of an unnamed app to take the focus without raising it"},
        {result(Decision::skip(SkipReason::Kind::kelvoryInFront), std::nullopt, std::nullopt), "nothing done",
         SkipReason(SkipReason::Kind::kelvoryInFront).description(), false, "Nothing done: Kelvory's own window is in front.",
         LogLevel::info, "paused: Kelvory's own window is in front"},
        {result(Decision::skip(SkipReason::Kind::menuOpen, "Finder"), "Finder", std::nullopt), "nothing done",
         SkipReason(SkipReason::Kind::menuOpen, "Finder").description(), false,
         nullptr, LogLevel::debug, nullptr},
    };
    for (const auto& c : cases) {
        const auto report = AutoRaiseDecisionReport::of(c.result, kNow);
        EXPECT_EQ(report.entry.outcome, c.outcome);
        EXPECT_EQ(report.entry.app, c.result.appName);
        EXPECT_EQ(report.entry.reason, c.reason);
        EXPECT_EQ(report.entry.time, kNow);
        EXPECT_EQ(report.record.acted, c.acted);
        EXPECT_EQ(report.record.time, kNow);
        EXPECT_EQ(report.level, c.level) << c.outcome;
        // For the open menu this gives "Nothing done: ", the reason and a full stop; the log
        // message has no full stop. Dereferencing the reason is fine because the row with null
        // texts has one.
        const std::string detail = c.detail ? c.detail : "Nothing done: " + *c.reason + ".";
        const std::string log = c.log ? c.log : "skipped: " + *c.reason;
        EXPECT_EQ(report.record.detail, detail);
        EXPECT_EQ(report.logMessage, log);
    }
}

TEST(DecisionRecordTest, TheStatusFollowsRunningTrustTrackingAndConflictInThatOrder) {
    const auto raising = ConflictStatus::raising("AutoRaise");
    // In these first three checks a later condition would also give a status of its own, so they
    // prove the order and not just the mapping. Here nothing is running, and the missing trust,
    // missing tracking and conflict are all ignored.
    EXPECT_EQ(AutoRaiseStatus::of(false, false, false, raising), AutoRaiseStatus::off());
    EXPECT_EQ(AutoRaiseStatus::of(true, false, true, raising), AutoRaiseStatus::needsAccessibility());
    EXPECT_EQ(AutoRaiseStatus::of(true, true, false, raising), AutoRaiseStatus::trackingUnavailable());
    EXPECT_EQ(AutoRaiseStatus::of(true, true, true, raising), AutoRaiseStatus::paused("AutoRaise"));
    // An idle launcher does not pause the engine; only a conflict that is raising windows does.
    EXPECT_EQ(AutoRaiseStatus::of(true, true, true, ConflictStatus::launcherIdle()), AutoRaiseStatus::active());
    // The name of the conflicting app is part of the comparison, so a change of app counts as a
    // change of status.
    EXPECT_NE(AutoRaiseStatus::paused("A"), AutoRaiseStatus::paused("B"));
}

}  // namespace
}  // namespace kelvory
