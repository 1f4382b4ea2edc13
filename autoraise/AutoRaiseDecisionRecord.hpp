#pragma once

#include <optional>
#include <string>

#include "autoraise/AutoRaiseInspection.hpp"
#include "focus-agent/ConflictClassifier.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/oslog/LogRecord.hpp"

namespace kelvory {

// The engine's last decision, as the page shows it.
struct AutoRaiseDecisionRecord {
    WallTime time;
    bool acted = false;
    std::string detail;
    bool operator==(const AutoRaiseDecisionRecord&) const = default;
};

// One line of the recent decisions.
struct AutoRaiseDecisionEntry {
    WallTime time;
    std::string outcome;
    std::optional<std::string> app;
    std::optional<std::string> reason;
    bool operator==(const AutoRaiseDecisionEntry&) const = default;
};

// What the engine shows of itself.
struct AutoRaiseStatus {
    enum class Kind { paused, off, needsAccessibility, trackingUnavailable, active };
    Kind kind = Kind::off;
    std::string pausedFor;  // paused: the conflicting application's name

    static AutoRaiseStatus paused(std::string name) { return {Kind::paused, std::move(name)}; }
    static AutoRaiseStatus off() { return {Kind::off, {}}; }
    static AutoRaiseStatus needsAccessibility() { return {Kind::needsAccessibility, {}}; }
    static AutoRaiseStatus trackingUnavailable() { return {Kind::trackingUnavailable, {}}; }
    static AutoRaiseStatus active() { return {Kind::active, {}}; }
    bool operator==(const AutoRaiseStatus&) const = default;

    // The status that follows from the engine's state, in order of precedence.
    static AutoRaiseStatus of(bool running, bool trusted, bool tracking, const ConflictStatus& conflict);
};

// How one result is told: the list entry, the last-decision record and the log line.
struct AutoRaiseDecisionReport {
    AutoRaiseDecisionEntry entry;
    AutoRaiseDecisionRecord record;
    LogLevel level = LogLevel::info;
    std::string logMessage;

    static AutoRaiseDecisionReport of(const AutoRaiseInspectionResult& result, WallTime now);
};

}  // namespace kelvory
