/*
 * Checks clock-time and calendar arithmetic around daylight saving changes, in the process's time
 * zone and in zones given by name. Moments go in as ISO 8601 texts with an offset, and results are
 * mostly turned back into local text, so an expected value shows both the clock reading and the
 * offset. ScopedTZ sets the process's zone for a test and puts the old one back at its end. The
 * expected offsets come from the system's time zone data, which must know the zones used here.
 */
#include "platform/foundation/CalendarTime.hpp"

#include "CalendarTimeTestZone.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace kelvory {
namespace {

// Writes the local time with milliseconds and offset, so the two passes of a repeated hour read
// differently. An empty zone means the process's own, and "none" stands for a missing result,
// which then shows up in the failure message.
std::string local(std::optional<WallTime> moment, std::string_view zone = {}) {
    if (!moment) return "none";
    return DateText::iso8601(*moment, {ISO8601Format::Zone::local, true}, zone);
}

struct NextCase {
    const char* after;
    int hour;
    int minute;
    const char* expected;
};

TEST(CalendarTime, NextClockTimeFollowsDaylightSavingInBerlin) {
    ScopedTZ zone("Europe/Berlin");
    // In the repeated hour only the first pass counts. 02:10+01:00 is already the second pass: it
    // is 01:10 UTC, while the day's 02:30+02:00 was 00:30 UTC, so the answer is the next day. In
    // the spring gap the answer is the gap's end, 03:00, and not 03:30.
    const NextCase cases[] = {
        {"2026-12-16T10:00:00+01:00", 14, 30, "2026-12-16T14:30:00.000+01:00"},
        {"2026-12-16T15:00:00+01:00", 14, 30, "2026-12-17T14:30:00.000+01:00"},  // passed: tomorrow
        {"2026-12-16T14:30:00+01:00", 14, 30, "2026-12-17T14:30:00.000+01:00"},  // strictly after
        {"2026-12-16T14:29:59.999+01:00", 14, 30, "2026-12-16T14:30:00.000+01:00"},
        {"2026-12-16T14:30:00.001+01:00", 14, 30, "2026-12-17T14:30:00.000+01:00"},
        {"2026-12-31T23:00:00+01:00", 8, 0, "2027-01-01T08:00:00.000+01:00"},
        {"2026-12-16T23:59:00+01:00", 0, 0, "2026-12-17T00:00:00.000+01:00"},
        // Spring: 02:00 jumps to 03:00, so 02:30 does not exist that day.
        {"2026-03-28T12:00:00+01:00", 2, 30, "2026-03-29T03:00:00.000+02:00"},
        {"2026-03-29T01:59:00+01:00", 2, 0, "2026-03-29T03:00:00.000+02:00"},
        {"2026-03-29T03:00:00+02:00", 2, 30, "2026-03-30T02:30:00.000+02:00"},
        {"2026-03-28T12:00:00+01:00", 12, 0, "2026-03-29T12:00:00.000+02:00"},  // 23 hours later
        // Autumn: 03:00 falls back to 02:00, so 02:30 happens twice; the first counts.
        {"2026-10-24T12:00:00+02:00", 2, 30, "2026-10-25T02:30:00.000+02:00"},
        {"2026-10-25T02:10:00+02:00", 2, 30, "2026-10-25T02:30:00.000+02:00"},
        {"2026-10-25T02:45:00+02:00", 2, 30, "2026-10-26T02:30:00.000+01:00"},
        {"2026-10-25T02:10:00+01:00", 2, 30, "2026-10-26T02:30:00.000+01:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(local(CalendarTime::nextClockTime(at(c.after), c.hour, c.minute)), c.expected)
            << c.after << " → " << c.hour << ":" << c.minute;
    }
}

TEST(CalendarTime, NextClockTimeInNewYorkAndInAGivenZone) {
    const NextCase cases[] = {
        {"2026-03-07T20:00:00-05:00", 2, 15, "2026-03-08T03:00:00.000-04:00"},  // gap
        {"2026-10-31T20:00:00-04:00", 1, 30, "2026-11-01T01:30:00.000-04:00"},  // first of two
        {"2026-11-01T01:45:00-04:00", 1, 30, "2026-11-02T01:30:00.000-05:00"},
        {"2026-07-04T09:00:00-04:00", 9, 0, "2026-07-05T09:00:00.000-04:00"},
    };
    {
        // The block ends this zone before Tokyo is set, so the same cases run first with New York
        // as the process's zone and then with it only passed by name.
        ScopedTZ zone("America/New_York");
        for (const auto& c : cases) {
            EXPECT_EQ(local(CalendarTime::nextClockTime(at(c.after), c.hour, c.minute)), c.expected) << c.after;
        }
    }
    ScopedTZ zone("Asia/Tokyo");
    for (const auto& c : cases) {
        auto next = CalendarTime::nextClockTime(at(c.after), c.hour, c.minute, 0, "America/New_York");
        // The zone is needed here as well, or the right moment would be written in Tokyo time.
        EXPECT_EQ(local(next, "America/New_York"), c.expected) << c.after;
    }
}

TEST(CalendarTime, NextClockTimeSurvivesASkippedDay) {
    // Samoa moved across the date line and had no 30 December 2011.
    auto next = CalendarTime::nextClockTime(at("2011-12-29T12:00:00-10:00"), 10, 0, 0, "Pacific/Apia");
    // 10:00 on the 29th has passed and the whole 30th is a gap, so the answer is the gap's end,
    // midnight on the 31st, and not 10:00 that day.
    EXPECT_EQ(local(next, "Pacific/Apia"), "2011-12-31T00:00:00.000+14:00");
}

TEST(CalendarTime, NextClockTimeRefusesFieldsOutOfRange) {
    WallTime now = at("2026-12-16T10:00:00Z");
    EXPECT_EQ(CalendarTime::nextClockTime(now, 24, 0), std::nullopt);
    EXPECT_EQ(CalendarTime::nextClockTime(now, -1, 0), std::nullopt);
    EXPECT_EQ(CalendarTime::nextClockTime(now, 12, 60), std::nullopt);
    // The fourth argument is the second, and a leap second's 60 is refused as well.
    EXPECT_EQ(CalendarTime::nextClockTime(now, 12, 0, 60), std::nullopt);
}

TEST(CalendarTime, AddingDaysKeepsTheWallClock) {
    ScopedTZ zone("Europe/Berlin");
    struct Case {
        const char* moment;
        int days;
        const char* expected;
    };
    // Days are calendar days, so the clock reading stays and the elapsed time may be 23 or 25
    // hours. A reading that falls in the gap moves on by the gap's length, 02:30 to 03:30, where
    // nextClockTime would give 03:00.
    const Case cases[] = {
        {"2026-03-28T12:00:00.250+01:00", 1, "2026-03-29T12:00:00.250+02:00"},
        {"2026-03-30T12:00:00+02:00", -2, "2026-03-28T12:00:00.000+01:00"},
        {"2026-03-28T02:30:00+01:00", 1, "2026-03-29T03:30:00.000+02:00"},  // moved on by the gap
        {"2026-10-24T02:30:00+02:00", 1, "2026-10-25T02:30:00.000+02:00"},  // first of two
        {"2026-10-25T02:30:00+01:00", 1, "2026-10-26T02:30:00.000+01:00"},
        {"2026-12-16T09:00:00+01:00", 30, "2027-01-15T09:00:00.000+01:00"},
        {"2024-02-28T09:00:00+01:00", 1, "2024-02-29T09:00:00.000+01:00"},
        {"2026-12-16T09:00:00+01:00", 0, "2026-12-16T09:00:00.000+01:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(local(CalendarTime::addingDays(at(c.moment), c.days)), c.expected) << c.moment << " + " << c.days;
    }
    WallTime precise = at("2026-12-16T09:00:00.123456789+01:00");
    // Compares the moments themselves, because the text form stops at milliseconds and would hide
    // a loss below that.
    EXPECT_EQ(CalendarTime::addingDays(precise, 1) - precise, std::chrono::hours(24));
}

TEST(CalendarTime, StartOfDay) {
    ScopedTZ zone("Europe/Berlin");
    // The day began before the clocks changed, so its start has +01:00 although the moment asked
    // about has +02:00.
    EXPECT_EQ(local(CalendarTime::startOfDay(at("2026-03-29T15:00:00+02:00"))), "2026-03-29T00:00:00.000+01:00");
    EXPECT_EQ(local(CalendarTime::startOfDay(at("2026-12-16T00:00:00+01:00"))), "2026-12-16T00:00:00.000+01:00");
    EXPECT_EQ(local(CalendarTime::startOfDay(at("2026-12-15T23:59:59.999+01:00"))), "2026-12-15T00:00:00.000+01:00");
    // Brazil began daylight saving at midnight: that day starts at 01:00.
    EXPECT_EQ(local(CalendarTime::startOfDay(at("2018-11-04T12:00:00-02:00"), "America/Sao_Paulo"),
                    "America/Sao_Paulo"),
              "2018-11-04T01:00:00.000-02:00");
}

TEST(CalendarTime, LocalFieldsAndMoments) {
    ScopedTZ zone("America/New_York");
    LocalDateTime fields = CalendarTime::localDateTime(at("2026-07-04T16:05:06.5Z"));
    // 16:05:06.5 UTC less four hours of summer time is 12:05:06, with the half second kept as
    // nanoseconds and the offset in seconds.
    EXPECT_EQ(fields, (LocalDateTime{2026, 7, 4, 12, 5, 6, 500'000'000, -4 * 3600}));
    EXPECT_EQ(CalendarTime::utcOffsetSeconds(at("2026-01-04T16:05:06Z")), -5 * 3600);
    EXPECT_EQ(CalendarTime::utcOffsetSeconds(at("2026-01-04T16:05:06Z"), "Asia/Kolkata"), 5 * 3600 + 1800);

    EXPECT_EQ(local(CalendarTime::moment(2026, 7, 4, 12, 5, 6)), "2026-07-04T12:05:06.000-04:00");
    // A reading in the gap gives the gap's end, as nextClockTime does, and not 03:30 as addingDays
    // would.
    EXPECT_EQ(local(CalendarTime::moment(2026, 3, 8, 2, 30)), "2026-03-08T03:00:00.000-04:00");
    EXPECT_EQ(local(CalendarTime::moment(2026, 11, 1, 1, 30)), "2026-11-01T01:30:00.000-04:00");
    // 2026 is not a leap year. A date that doesn't exist gives none and does not roll over to 1
    // March.
    EXPECT_EQ(CalendarTime::moment(2026, 2, 29, 0, 0), std::nullopt);
    EXPECT_EQ(CalendarTime::moment(2026, 13, 1, 0, 0), std::nullopt);
    EXPECT_EQ(CalendarTime::moment(2026, 4, 31, 0, 0), std::nullopt);
    EXPECT_EQ(CalendarTime::moment(2026, 4, 1, 24, 0), std::nullopt);
}

TEST(CalendarTime, DifferenceCountsLargestUnitsFirst) {
    ScopedTZ zone("Europe/Berlin");
    struct Case {
        const char* from;
        const char* to;
        CalendarDifference expected;
    };
    // Fields run from years, months, weeks and days to seconds. From 16 December two months lead
    // to 16 February; the 11 days left are one week and four days, then 3:04:05. Going back, every
    // nonzero field is negative: ten days and an hour are -1 week, -3 days, -1 hour. Parts of a
    // second are dropped, and 29 February to 28 February of the next year counts as a full year.
    const Case cases[] = {
        {"2026-12-16T12:00:00+01:00", "2026-12-16T12:00:00.900+01:00", {}},
        {"2026-12-16T12:00:00+01:00", "2027-02-27T15:04:05+01:00", {0, 2, 1, 4, 3, 4, 5}},
        {"2026-12-16T12:00:00+01:00", "2026-12-06T11:00:00+01:00", {0, 0, -1, -3, -1, 0, 0}},
        {"2026-03-28T12:00:00+01:00", "2026-03-29T12:00:00+02:00", {0, 0, 0, 1, 0, 0, 0}},  // 23 hours
        {"2024-02-29T00:00:00+01:00", "2025-02-28T00:00:00+01:00", {1, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CalendarTime::difference(at(c.from), at(c.to)), c.expected) << c.from << " → " << c.to;
    }
}

TEST(CalendarTime, FollowsTheTZVariable) {
    ScopedTZ zone("Asia/Tokyo");
    EXPECT_EQ(CalendarTime::currentTimeZoneID(), "Asia/Tokyo");
    // A change made without asking for a refresh is noticed too.
    setenv("TZ", "Europe/Berlin", 1);
    // No refresh was asked for, so the variable has to be compared again when the zone is used.
    EXPECT_EQ(CalendarTime::currentTimeZoneID(), "Europe/Berlin");
    EXPECT_EQ(CalendarTime::utcOffsetSeconds(at("2026-12-16T12:00:00Z")), 3600);
    ScopedTZ::set(":America/New_York");
    // The leading colon that TZ allows is not part of the zone's name.
    EXPECT_EQ(CalendarTime::currentTimeZoneID(), "America/New_York");
    ScopedTZ::set("/usr/share/zoneinfo/Asia/Kolkata");
    // A full path into the zoneinfo folder is cut down to the name below it.
    EXPECT_EQ(CalendarTime::currentTimeZoneID(), "Asia/Kolkata");
    ScopedTZ::set("");
    // A TZ that is set but empty means UTC, which is not the same as an unset one.
    EXPECT_EQ(CalendarTime::utcOffsetSeconds(at("2026-12-16T12:00:00Z")), 0);
}

}  // namespace
}  // namespace kelvory
