#pragma once

#include "platform/dispatch/Clock.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kelvory {

// A moment as a wall clock in some time zone reads it (Gregorian calendar).
struct LocalDateTime {
    int year = 1970;
    int month = 1;  // 1...12
    int day = 1;    // 1...31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int nanosecond = 0;
    int utcOffsetSeconds = 0;  // the zone's offset at that moment, daylight saving included
    bool operator==(const LocalDateTime&) const = default;
};

// The calendar components between two moments, largest first, each counted after the larger
// ones have been added (all share one sign). Days keep the wall-clock time; hours and
// smaller units are elapsed time.
struct CalendarDifference {
    int years = 0;
    int months = 0;
    int weeks = 0;
    int days = 0;
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    bool operator==(const CalendarDifference&) const = default;
};

// Calendar arithmetic that follows the time zone's daylight-saving rules, done by ICU.
// Every function takes an optional time-zone identifier ("Europe/Berlin"); empty means the
// current zone, which follows the TZ environment variable (or the system's setting when TZ
// is unset). An identifier ICU doesn't know behaves as UTC.
struct CalendarTime {
    // The identifier of the current time zone.
    static std::string currentTimeZoneID();

    // Re-reads TZ and makes it the zone every ICU user in the process sees as the default.
    // Calls notice a changed TZ by themselves; this forces a fresh look (after the system's
    // zone file changed, say).
    static void refreshTimeZone();

    static LocalDateTime localDateTime(WallTime moment, std::string_view timeZone = {});
    static int utcOffsetSeconds(WallTime moment, std::string_view timeZone = {});

    // The moment a wall clock shows the given date and time. A time skipped by a
    // daylight-saving change gives the first moment after the gap; a time that occurs twice
    // gives the first. Nothing for fields out of range (month 13, day 31 of April, hour 24).
    static std::optional<WallTime> moment(int year, int month, int day, int hour, int minute, int second = 0,
                                          std::string_view timeZone = {});

    // The first moment strictly after `after` at which the clock reads hour:minute:second. A
    // clock time skipped by a daylight-saving change matches the first moment after the gap;
    // one that occurs twice matches only its first occurrence. Nothing for fields out of range.
    static std::optional<WallTime> nextClockTime(WallTime after, int hour, int minute, int second = 0,
                                                 std::string_view timeZone = {});

    // The same wall-clock time `days` calendar days later (or earlier). When that time is
    // skipped on the target day it moves forward by the length of the gap; when it occurs
    // twice the first is taken.
    static WallTime addingDays(WallTime moment, int days, std::string_view timeZone = {});

    // The first moment of the moment's calendar day (after the gap when midnight is skipped).
    static WallTime startOfDay(WallTime moment, std::string_view timeZone = {});

    // The components from `from` to `to` (negative when `to` is earlier); sub-second
    // remainders are dropped.
    static CalendarDifference difference(WallTime from, WallTime to, std::string_view timeZone = {});
};

}  // namespace kelvory
