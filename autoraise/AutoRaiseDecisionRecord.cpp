/*
 * Turns the engine's state and its results into what people read. The status comes from a fixed
 * chain of checks; each inspection result becomes one report, whose list entry, last-decision
 * record and log line are filled in together so that they tell the same story.
 */
#include "autoraise/AutoRaiseDecisionRecord.hpp"

namespace kelvory {

// The first check that fails wins: running but neither trusted nor tracking gives
// needsAccessibility. A conflicting application pauses the engine only while it is raising.
AutoRaiseStatus AutoRaiseStatus::of(bool running, bool trusted, bool tracking, const ConflictStatus& conflict) {
    if (!running) return off();
    if (!trusted) return needsAccessibility();
    if (!tracking) return trackingUnavailable();
    if (conflict.kind == ConflictStatus::Kind::raising) return paused(conflict.name);
    return active();
}

AutoRaiseDecisionReport AutoRaiseDecisionReport::of(const AutoRaiseInspectionResult& result, WallTime now) {
    std::string description;
    if (result.appName) description = *result.appName;
    // App Mail with title Inbox gives Mail “Inbox”; without an app there is just the quoted title,
    // with no space in front.
    if (result.windowTitle) description += (description.empty() ? "" : " ") + ("“" + *result.windowTitle + "”");
    if (description.empty()) description = "a window";
    // The log lines for raise and focus use this label, so the window title appears only in the
    // record's detail.
    const std::string appLabel = result.appName.value_or("an unnamed app");

    AutoRaiseDecisionReport report;
    report.entry.time = now;
    report.entry.app = result.appName;
    report.record.time = now;
    const auto& decision = result.decision;
    switch (decision.kind) {
        case Decision::Kind::raise:
            report.entry.outcome = result.fellBack ? "raised (focus-only fallback)" : "raised";
            report.record.acted = true;
            report.record.detail = result.fellBack ? "Raised " + description + ", because focusing it without raising didn't work."
                                                   : "Raised " + description + ".";
            report.level = LogLevel::info;
            report.logMessage = "raised a window of " + appLabel + (result.fellBack ? " (focus-only fallback)" : "");
            break;
        case Decision::Kind::focus:
            report.entry.outcome = "focus requested";
            report.record.acted = true;
            report.record.detail = "Asked " + description + " to take the focus without coming forward.";
            report.level = LogLevel::info;
            report.logMessage = "asked a window of " + appLabel + " to take the focus without raising it";
            break;
        case Decision::Kind::skip: {
            const auto reason = decision.reason.description();
            report.entry.outcome = "nothing done";
            report.entry.reason = reason;
            report.record.acted = false;
            // Logged at info with its own wording, while the other reasons for skipping go to
            // debug.
            if (decision.reason.kind == SkipReason::Kind::kelvoryInFront) {
                report.record.detail = "Nothing done: Kelvory's own window is in front.";
                report.level = LogLevel::info;
                report.logMessage = "paused: Kelvory's own window is in front";
            } else {
                report.record.detail = "Nothing done: " + reason + ".";
                report.level = LogLevel::debug;
                report.logMessage = "skipped: " + reason;
            }
            break;
        }
    }
    return report;
}

}  // namespace kelvory
