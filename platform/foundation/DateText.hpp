#pragma once

#include "platform/dispatch/Clock.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kelvory {

// How an ISO 8601 date-time text is written.
struct ISO8601Format {
    enum class Zone {
        utc,           // "2026-12-16T03:05:06Z"
        local,         // "2026-12-16T04:05:06+01:00"; "Z" when the offset is zero
        localCompact,  // "2026-12-16T04:05:06+0100"; "+0000" when the offset is zero
    };
    Zone zone = Zone::utc;
    bool fractionalSeconds = false;  // milliseconds, truncated: "04:05:06.789"
};

// Which fractions of a second a parsed text may carry.
enum class ISO8601Fraction {
    forbidden,  // whole seconds only: "…:06.5Z" does not parse
    required,   // "…:06Z" does not parse
    allowed,
};

enum class RelativeDateStyle {
    named,    // "yesterday", "now", "last week" where the language has a word
    numeric,  // "1 day ago", "in 0 seconds", "1 week ago"
};

enum class RelativeUnitsStyle {
    full,         // "2 hours ago"
    shortened,    // "2 hr. ago"
    abbreviated,  // "2h ago"
};

enum class ClockStyle {
    twentyFourHour,  // "14:05"
    twelveHour,      // "2:05 PM"
};

// Date texts the platform's formatters write.
struct DateText {
    // An ISO 8601 internet date-time text; the local zones use the current (or given) zone's
    // offset at that moment, with its seconds when it has any ("+00:53:28").
    static std::string iso8601(WallTime moment, ISO8601Format format = {}, std::string_view timeZone = {});

    // Reads YYYY-MM-DDTHH:MM:SS, an optional fraction, and "Z" or an offset (+HH:MM, +HHMM,
    // +HH, with optional seconds). Nothing for any other text or for fields out of range.
    static std::optional<WallTime> parseISO8601(std::string_view text,
                                                ISO8601Fraction fraction = ISO8601Fraction::forbidden);

    // `date` relative to `reference` as the platform's relative formatter words it: the
    // largest calendar unit (year, month, week, day, hour, minute, second) whose count is
    // not zero, in the given language ("yesterday", "2 hours ago", "in 5 minutes", "now").
    static std::string relative(WallTime date, WallTime reference, RelativeDateStyle style = RelativeDateStyle::named,
                                RelativeUnitsStyle units = RelativeUnitsStyle::full, std::string_view locale = "en_US",
                                std::string_view timeZone = {});

    // The clock time without a date in a fixed form: "14:05" or "2:05 PM".
    static std::string timeOfDay(WallTime moment, ClockStyle style = ClockStyle::twentyFourHour,
                                 std::string_view timeZone = {});

    // The clock time without a date in the short style of a locale (empty: the current one),
    // as the platform writes it: "18:30" in en_GB, "6:30 PM" (a narrow no-break space before
    // PM) in en_US.
    static std::string shortTime(WallTime moment, std::string_view locale = {}, std::string_view timeZone = {});
    // The same with seconds, in the locale's medium style: "18:30:05" in de_DE, "6:30:05 PM"
    // in en_US.
    static std::string mediumTime(WallTime moment, std::string_view locale = {}, std::string_view timeZone = {});
};

}  // namespace kelvory
