#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatch/Clock.hpp"

namespace kelvory {

// The platform's log levels, least to most severe. `notice` is the platform's "default".
enum class LogLevel : std::uint8_t { debug, info, notice, error, fault };

// "debug", "info", "default", "error", "fault".
std::string_view logLevelName(LogLevel level);
// Reads those names back ("notice" is accepted for "default").
std::optional<LogLevel> logLevelNamed(std::string_view name);

// One entry of the log store.
struct LogRecord {
    WallTime time;
    std::int32_t pid = 0;
    // When the process started, in microseconds since 1970: with pid it tells a process
    // apart from a later one that reuses its pid.
    std::int64_t processStart = 0;
    std::string process;
    std::string subsystem;
    std::string category;
    LogLevel level = LogLevel::notice;
    std::string message;  // composed, private arguments already redacted

    bool operator==(const LogRecord&) const = default;

    // One JSON object on one line (no newline at the end): time as Unix seconds with
    // microseconds, then pid, processStart, process, subsystem, category, level, message.
    std::string jsonLine() const;
    // None for a line that is not such an object.
    static std::optional<LogRecord> fromJSONLine(std::string_view line);
};

}  // namespace kelvory
