/*
 * Checks the texts DateText writes and reads: ISO 8601 moments, wording relative to a reference
 * moment, and times of day. Expected moments are built apart from the code under test where
 * arithmetic on a UTC calendar is enough, and written texts are compared whole. The local zone is
 * process-wide state, so tests that depend on it first create a ScopedTZ and keep it alive until
 * their last check. Other calls name a zone outright, which has to win over that state. The case
 * tables pair one moment with its text in each style, so a single row shows how the styles differ.
 */
#include "platform/foundation/DateText.hpp"

#include "CalendarTimeTestZone.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace kelvory {
namespace {

using namespace std::chrono;
using Zone = ISO8601Format::Zone;

// Counts from sys_days, so the result doesn't depend on TZ and can be used inside or outside a
// ScopedTZ. The parts are added as given, without a range check: an hour of 25 would simply land
// on the next day.
WallTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
    return WallTime(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + std::chrono::seconds(s) + milliseconds(ms));
}

TEST(DateText, WritesUTCWithAndWithoutFraction) {
    WallTime t = utc(2026, 12, 16, 3, 5, 6, 789);
    EXPECT_EQ(DateText::iso8601(t), "2026-12-16T03:05:06Z");
    // The second member of the format turns the fraction on. It is three digits wide, so 789 ms
    // gives ".789", while the default format above drops it.
    EXPECT_EQ(DateText::iso8601(t, {Zone::utc, true}), "2026-12-16T03:05:06.789Z");
    // Fractions are cut, not rounded, so a text never names a later second than the moment.
    EXPECT_EQ(DateText::iso8601(utc(2026, 12, 31, 23, 59, 59) + microseconds(999'999), {Zone::utc, true}),
              "2026-12-31T23:59:59.999Z");
    // Half a second before the epoch is a negative count, -500 ms. Splitting it has to go down to
    // the earlier second and leave +500 ms. Cutting toward zero would give 00:00:00 of the next
    // day and a negative fraction.
    EXPECT_EQ(DateText::iso8601(utc(1969, 12, 31, 23, 59, 59, 500), {Zone::utc, true}), "1969-12-31T23:59:59.500Z");
    EXPECT_EQ(DateText::iso8601(WallTime{}), "1970-01-01T00:00:00Z");
}

// One moment with its text under Zone::local (colon) and Zone::localCompact (compact). The two
// differ in more than the colon: at offset zero the first ends in "Z" and the second in "+0000".
struct LocalCase {
    const char* zone;
    WallTime moment;
    const char* colon;
    const char* compact;
};

// The offset is the one in force at the moment itself, not today's: Berlin gives +01:00 in
// December and +02:00 in July. The date moves with it, as 03:05:06 UTC on the 16th is 22:05:06 on
// the 15th in New York.
TEST(DateText, WritesTheOffsetOfTheZoneInEffect) {
    const LocalCase cases[] = {
        {"Europe/Berlin", utc(2026, 12, 16, 3, 5, 6), "2026-12-16T04:05:06+01:00", "2026-12-16T04:05:06+0100"},
        {"Europe/Berlin", utc(2026, 7, 1, 12, 0, 0), "2026-07-01T14:00:00+02:00", "2026-07-01T14:00:00+0200"},
        {"America/New_York", utc(2026, 12, 16, 3, 5, 6), "2026-12-15T22:05:06-05:00", "2026-12-15T22:05:06-0500"},
        {"America/New_York", utc(2026, 7, 1, 12, 0, 0), "2026-07-01T08:00:00-04:00", "2026-07-01T08:00:00-0400"},
        {"Asia/Kathmandu", utc(2026, 1, 1, 0, 0, 0), "2026-01-01T05:45:00+05:45", "2026-01-01T05:45:00+0545"},
        {"UTC", utc(2026, 1, 1, 0, 0, 0), "2026-01-01T00:00:00Z", "2026-01-01T00:00:00+0000"},
        // Liberia kept an offset with seconds until 1972.
        {"Africa/Monrovia", utc(1971, 1, 1, 0, 0, 0), "1970-12-31T23:15:30-00:44:30", "1970-12-31T23:15:30-004430"},
    };
    for (const auto& c : cases) {
        // Made anew in each pass, so the switch to Tokyo further down can't reach the local texts
        // of the next case.
        ScopedTZ zone(c.zone);
        EXPECT_EQ(DateText::iso8601(c.moment, {Zone::local}), c.colon) << c.zone;
        EXPECT_EQ(DateText::iso8601(c.moment, {Zone::localCompact}), c.compact) << c.zone;
        // The same through an explicit zone, whatever TZ says.
        ScopedTZ::set("Asia/Tokyo");
        // Tokyo is nine hours ahead of UTC, so falling back to TZ here would show up as +09:00 in
        // the text.
        EXPECT_EQ(DateText::iso8601(c.moment, {Zone::local}, c.zone), c.colon) << c.zone;
    }
}

// In autumn one local clock reading happens twice, and the offset alone tells the two apart. In
// Berlin 00:30 UTC on 25 October is 02:30+02:00, and an hour later it is 02:30+01:00. A reader
// that looked up the offset from the local time instead of using the written one would fail here.
TEST(DateText, LocalTextsRoundTripAcrossDaylightSavingChanges) {
    for (const char* name : {"Europe/Berlin", "America/New_York"}) {
        ScopedTZ zone(name);
        // Every half hour through both of the year's changes, each with milliseconds.
        for (WallTime start : {utc(2026, 3, 8, 4, 0, 0), utc(2026, 3, 28, 22, 0, 0), utc(2026, 10, 24, 22, 0, 0),
                               utc(2026, 10, 31, 22, 0, 0)}) {
            // Twenty-four half hours cover twelve hours. The starts lie a few hours before the
            // changes, which fall on 8 March and 1 November in New York and on 29 March and 25
            // October in Berlin.
            for (int step = 0; step < 24; ++step) {
                // The largest addition is 23 * 41 = 943 ms, so the second never changes. Step 0
                // adds nothing and still has to be written as ".000", because the text is read
                // back with the fraction required.
                WallTime t = start + minutes(30 * step) + milliseconds(step * 41);
                for (Zone z : {Zone::utc, Zone::local, Zone::localCompact}) {
                    std::string text = DateText::iso8601(t, {z, true});
                    EXPECT_EQ(DateText::parseISO8601(text, ISO8601Fraction::required), t) << text;
                    std::string whole = DateText::iso8601(t, {z, false});
                    // The text without a fraction has lost the milliseconds, so it can only give
                    // back the start of the second.
                    EXPECT_EQ(DateText::parseISO8601(whole), WallTime(floor<std::chrono::seconds>(t))) << whole;
                }
            }
        }
    }
}

TEST(DateText, ReadsEveryOffsetForm) {
    const WallTime expected = utc(2026, 3, 2, 21, 4, 11);
    // Subtracting the offset from the local time gives 21:04:11 UTC in each case. With +05:45,
    // 02:49:11 on the 3rd goes back to the 2nd; with -00:44:30, 20:19:41 moves forward by 44
    // minutes 30 seconds.
    for (const char* text : {"2026-03-02T21:04:11Z", "2026-03-02T22:04:11+01:00", "2026-03-02T22:04:11+0100",
                             "2026-03-02T22:04:11+01", "2026-03-02T17:04:11-04:00", "2026-03-03T02:49:11+05:45",
                             "2026-03-02T21:04:11+00:00", "2026-03-02T21:04:11-00:00",
                             "2026-03-02T20:19:41-00:44:30", "2026-03-02T20:19:41-004430"}) {
        EXPECT_EQ(DateText::parseISO8601(text), expected) << text;
    }
    // Digits count as a decimal fraction, not as a number of milliseconds: ".5" is 500 ms. Below,
    // twelve digits are accepted and those after the ninth have no effect.
    EXPECT_EQ(DateText::parseISO8601("2026-03-02T21:04:11.5Z", ISO8601Fraction::required),
              expected + milliseconds(500));
    EXPECT_EQ(DateText::parseISO8601("2026-03-02T21:04:11.123456789123Z", ISO8601Fraction::allowed),
              expected + std::chrono::nanoseconds(123456789));
}

TEST(DateText, RefusesMalformedTexts) {
    // Each text is read with fractions allowed, so a refusal comes from the text's own form and
    // not from the fraction rule. ".Z" fails for having no digits after the point.
    const char* texts[] = {
        "",
        "2026-03-02",
        "2026-03-02T21:04:11",        // no zone
        "2026-03-02 21:04:11Z",       // space instead of T
        "2026-03-02t21:04:11z",
        "2026-3-02T21:04:11Z",
        "2026-02-29T00:00:00Z",  // not a leap year
        "2026-04-31T00:00:00Z",
        "2026-13-01T00:00:00Z",
        "2026-00-01T00:00:00Z",
        "2026-03-02T24:00:00Z",
        "2026-03-02T21:60:00Z",
        "2026-03-02T21:04:60Z",
        "2026-03-02T21:04:11+24:00",
        "2026-03-02T21:04:11+01:0",
        "2026-03-02T21:04:11+1",
        "2026-03-02T21:04:11+01:00:",
        "2026-03-02T21:04:11Z ",
        " 2026-03-02T21:04:11Z",
        "2026-03-02T21:04:11.Z",
        "+2026-03-02T21:04:11Z",
        "9999-12-31T23:59:59Z",  // past the wall clock's range
        "2026-03-02T21:04:11\xFFZ",
    };
    for (const char* text : texts) {
        EXPECT_EQ(DateText::parseISO8601(text, ISO8601Fraction::allowed), std::nullopt) << text;
    }
    // The counterpart of the refused 29 February 2026: the same day in a leap year reads, so the
    // day limit depends on the year.
    EXPECT_EQ(DateText::parseISO8601("2024-02-29T00:00:00Z"), utc(2024, 2, 29, 0, 0, 0));
}

TEST(DateText, FractionRuleDecidesWhichTextsRead) {
    const char* whole = "2026-03-02T21:04:11Z";
    const char* fraction = "2026-03-02T21:04:11.250Z";
    EXPECT_TRUE(DateText::parseISO8601(whole, ISO8601Fraction::forbidden));
    EXPECT_FALSE(DateText::parseISO8601(fraction, ISO8601Fraction::forbidden));
    EXPECT_FALSE(DateText::parseISO8601(whole, ISO8601Fraction::required));
    EXPECT_TRUE(DateText::parseISO8601(fraction, ISO8601Fraction::required));
    EXPECT_TRUE(DateText::parseISO8601(whole, ISO8601Fraction::allowed));
    EXPECT_TRUE(DateText::parseISO8601(fraction, ISO8601Fraction::allowed));
}

// The expected wording of one date in the default named style and in the numeric style. They part
// where the language has a word for the step, as with "yesterday" and "1 day ago".
struct RelativeCase {
    const char* date;
    const char* named;
    const char* numeric;
};

TEST(DateText, WordsDatesRelativeToNow) {
    ScopedTZ zone("Europe/Berlin");
    // Only the largest whole unit is worded, and the rest is dropped. From this noon, 2 o'clock
    // the day before is 34 hours back, which is one day; 6 December is ten days back, which is one
    // week; January 2020 is six years, though almost seven.
    const WallTime reference = at("2026-12-16T12:00:00+01:00");
    const RelativeCase cases[] = {
        {"2026-12-16T12:00:00+01:00", "now", "in 0 seconds"},
        {"2026-12-16T11:59:59.600+01:00", "now", "in 0 seconds"},  // under a second
        {"2026-12-16T11:59:30+01:00", "30 seconds ago", "30 seconds ago"},
        {"2026-12-16T11:58:30+01:00", "1 minute ago", "1 minute ago"},  // largest unit only
        {"2026-12-16T12:05:00+01:00", "in 5 minutes", "in 5 minutes"},
        {"2026-12-16T10:00:00+01:00", "2 hours ago", "2 hours ago"},
        {"2026-12-15T23:00:00+01:00", "13 hours ago", "13 hours ago"},  // yesterday, but not a day ago
        {"2026-12-15T12:00:00+01:00", "yesterday", "1 day ago"},
        {"2026-12-15T02:00:00+01:00", "yesterday", "1 day ago"},
        {"2026-12-17T12:00:00+01:00", "tomorrow", "in 1 day"},
        {"2026-12-14T12:00:00+01:00", "2 days ago", "2 days ago"},
        {"2026-12-09T12:00:00+01:00", "last week", "1 week ago"},
        {"2026-12-06T12:00:00+01:00", "last week", "1 week ago"},
        {"2026-12-02T12:00:00+01:00", "2 weeks ago", "2 weeks ago"},
        {"2026-11-16T12:00:00+01:00", "last month", "1 month ago"},
        {"2027-02-16T12:00:00+01:00", "in 2 months", "in 2 months"},
        {"2027-12-16T12:00:00+01:00", "next year", "in 1 year"},
        {"2020-01-01T00:00:00+01:00", "6 years ago", "6 years ago"},
    };
    for (const auto& c : cases) {
        WallTime date = at(c.date);
        EXPECT_EQ(DateText::relative(date, reference), c.named) << c.date;
        EXPECT_EQ(DateText::relative(date, reference, RelativeDateStyle::numeric), c.numeric) << c.date;
    }
}

TEST(DateText, CountsDaysOnTheCalendarAcrossDaylightSaving) {
    ScopedTZ zone("Europe/Berlin");
    // Saturday noon to Sunday noon across the spring change: only 23 hours, but a calendar day.
    WallTime saturday = at("2026-03-28T12:00:00+01:00");
    // Berlin's offset grows by an hour that night, so these moments are 11:00 UTC and 10:00 UTC
    // the next day. Dividing the 23 hours by 24 would find no whole day.
    WallTime sunday = at("2026-03-29T12:00:00+02:00");
    EXPECT_EQ(DateText::relative(saturday, sunday), "yesterday");
    EXPECT_EQ(DateText::relative(sunday, saturday, RelativeDateStyle::numeric), "in 1 day");
    // The same two moments in a zone without that change are hours apart.
    EXPECT_EQ(DateText::relative(saturday, sunday, RelativeDateStyle::named, RelativeUnitsStyle::full, "en_US", "UTC"),
              "23 hours ago");
}

TEST(DateText, RelativeUnitsAndLanguages) {
    ScopedTZ zone("UTC");
    WallTime reference = utc(2026, 12, 16, 12, 0, 0);
    WallTime twoHoursAgo = reference - hours(2);
    // The unit style shortens the unit's name and leaves the count alone. Named words depend on
    // the language: German has one for two days back, where English falls back to "2 days ago".
    EXPECT_EQ(DateText::relative(twoHoursAgo, reference, RelativeDateStyle::named, RelativeUnitsStyle::shortened),
              "2 hr. ago");
    EXPECT_EQ(DateText::relative(twoHoursAgo, reference, RelativeDateStyle::named, RelativeUnitsStyle::abbreviated),
              "2h ago");
    EXPECT_EQ(DateText::relative(reference - days(2), reference, RelativeDateStyle::named, RelativeUnitsStyle::full,
                                 "de_DE"),
              "vorgestern");
}

TEST(DateText, WritesTimesOfDay) {
    ScopedTZ zone("Europe/Berlin");
    struct Case {
        const char* moment;
        const char* twentyFour;
        const char* twelve;
    };
    // Seconds are cut, so 00:05:59 stays 00:05. The 24-hour form pads the hour to two digits and
    // the 12-hour form doesn't; midnight and noon both read 12, with AM and PM.
    const Case cases[] = {
        {"2026-12-16T14:05:00+01:00", "14:05", "2:05 PM"},
        {"2026-12-16T00:05:59+01:00", "00:05", "12:05 AM"},
        {"2026-12-16T12:00:00+01:00", "12:00", "12:00 PM"},
        {"2026-12-16T09:30:00+01:00", "09:30", "9:30 AM"},
        {"2026-07-16T23:59:00+02:00", "23:59", "11:59 PM"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DateText::timeOfDay(at(c.moment)), c.twentyFour) << c.moment;
        EXPECT_EQ(DateText::timeOfDay(at(c.moment), ClockStyle::twelveHour), c.twelve) << c.moment;
    }
    WallTime t = at("2026-12-16T18:30:00+01:00");
    // Here the locale picks the clock. The American texts put U+202F, a narrow no-break space,
    // before PM, so a comparison with a plain space would fail.
    EXPECT_EQ(DateText::shortTime(t, "en_GB"), "18:30");
    EXPECT_EQ(DateText::shortTime(t, "de_DE"), "18:30");
    EXPECT_EQ(DateText::shortTime(t, "en_US"), "6:30\u202FPM");
    EXPECT_EQ(DateText::shortTime(t, "en_GB", "America/New_York"), "12:30");
    const WallTime withSeconds = at("2026-12-16T18:30:05+01:00");
    EXPECT_EQ(DateText::mediumTime(withSeconds, "de_DE"), "18:30:05");
    EXPECT_EQ(DateText::mediumTime(withSeconds, "en_US"), "6:30:05\u202FPM");
}

}  // namespace
}  // namespace kelvory
