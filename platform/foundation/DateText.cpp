/*
 * Writes moments as ISO 8601, relative or clock-time text, and parses ISO 8601 back. The ISO 8601
 * writer does its own std::chrono arithmetic and asks CalendarTime just for the zone's offset,
 * while the parser needs no zone data. Relative texts take their counts from
 * CalendarTime::difference and leave the wording to ICU. Locale clock times use an ICU format and
 * fall back to timeOfDay when there is none. Parsing moves a Reader through the text, whose ok
 * flag stays false after a failed read.
 */
#include "platform/foundation/DateText.hpp"

#include "platform/foundation/CalendarTime.hpp"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <fmt/core.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>

namespace kelvory {
namespace {

using namespace std::chrono;

std::string offsetText(int offset, bool colon) {
    // The sign is taken from the whole offset because the hours may be zero: -1800 has 0 hours and
    // 30 minutes and must give "-00:30".
    char sign = offset < 0 ? '-' : '+';
    int magnitude = std::abs(offset);
    int hours = magnitude / 3600;
    int minutes = magnitude % 3600 / 60;
    int seconds = magnitude % 60;
    const char* separator = colon ? ":" : "";
    std::string text = fmt::format("{}{:02}{}{:02}", sign, hours, separator, minutes);
    if (seconds != 0) text += fmt::format("{}{:02}", separator, seconds);
    return text;
}

std::string yearText(int year) {
    if (year >= 0) return fmt::format("{:04}", year);
    // The width in the format counts the sign too, so -5 formatted directly would give "-005";
    // writing the sign apart gives "-0005".
    return fmt::format("-{:04}", -year);
}

// Reads the text left to right; every reader fails softly and leaves `ok` false.
struct Reader {
    std::string_view text;
    std::size_t at = 0;
    bool ok = true;

    bool atEnd() const { return at >= text.size(); }
    bool peek(char c) const { return at < text.size() && text[at] == c; }
    bool peekDigit() const { return at < text.size() && text[at] >= '0' && text[at] <= '9'; }

    // Moves past the character only on a match. A failure leaves the position where it was and
    // makes later reads fail too.
    void expect(char c) {
        if (ok && peek(c)) {
            ++at;
        } else {
            ok = false;
        }
    }

    // Reads exactly `count` ASCII digits. On failure the result is 0, which is also a valid
    // reading, so `ok` has to be checked before the value is used.
    int digits(int count) {
        int value = 0;
        for (int i = 0; i < count; ++i) {
            if (!ok || !peekDigit()) {
                ok = false;
                return 0;
            }
            value = value * 10 + (text[at++] - '0');
        }
        return value;
    }
};

// Zero seconds is a real offset (UTC), so failure needs its own flag.
struct ZoneOffset {
    bool valid = false;
    int seconds = 0;
};

// Reads "Z" or a signed offset and leaves whatever follows for the caller to refuse. "-03:30"
// gives -(3 * 3600 + 30 * 60) = -12600.
ZoneOffset readOffset(Reader& reader) {
    if (reader.peek('Z')) {
        ++reader.at;
        return {true, 0};
    }
    int sign = reader.peek('-') ? -1 : 1;
    if (!reader.peek('+') && !reader.peek('-')) return {};
    ++reader.at;
    int hours = reader.digits(2);
    int minutes = 0;
    int seconds = 0;
    if (!reader.atEnd()) {
        // The first separator settles the style for the rest: "+01:00:30" and "+010030" are read,
        // "+01:0030" and "+0100:30" are not.
        bool colon = reader.peek(':');
        if (colon) ++reader.at;
        minutes = reader.digits(2);
        if (!reader.atEnd()) {
            if (colon) reader.expect(':');
            seconds = reader.digits(2);
        }
    }
    if (!reader.ok || hours > 23 || minutes > 59 || seconds > 59) return {};
    return {true, sign * (hours * 3600 + minutes * 60 + seconds)};
}

// The order must match the counts array in `relative`, whose index 0...6 is passed in.
URelativeDateTimeUnit relativeUnit(int index) {
    static constexpr URelativeDateTimeUnit units[] = {
        UDAT_REL_UNIT_YEAR, UDAT_REL_UNIT_MONTH,  UDAT_REL_UNIT_WEEK,   UDAT_REL_UNIT_DAY,
        UDAT_REL_UNIT_HOUR, UDAT_REL_UNIT_MINUTE, UDAT_REL_UNIT_SECOND,
    };
    return units[index];
}

std::unique_ptr<icu::TimeZone> icuZone(std::string_view timeZone) {
    // An empty name is resolved through CalendarTime so that a changed TZ is noticed here too.
    // Others are cut at 257 characters, still longer than the 256 CalendarTime accepts.
    std::string id = timeZone.empty() ? CalendarTime::currentTimeZoneID() : std::string(timeZone.substr(0, 257));
    return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(id)));
}

icu::Locale icuLocale(std::string_view locale) {
    if (locale.empty()) return icu::Locale::getDefault();
    // The copy supplies the terminating zero ICU expects; a string_view need not have one.
    return icu::Locale(std::string(locale).c_str());
}

UDate icuDate(WallTime moment) {
    // Rounds down, also before 1970, in step with how CalendarTime splits a moment.
    return static_cast<UDate>(floor<milliseconds>(moment).time_since_epoch().count());
}

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

std::string DateText::iso8601(WallTime moment, ISO8601Format format, std::string_view timeZone) {
    int offset = format.zone == ISO8601Format::Zone::utc ? 0 : CalendarTime::utcOffsetSeconds(moment, timeZone);
    // The wall clock as a count from 1970, in a wide type so offsets at the ends of the
    // clock's range cannot overflow.
    auto wall = floor<milliseconds>(moment).time_since_epoch() + std::chrono::seconds(offset);
    // Rounding down keeps the time of day from 0 up to 24 hours before 1970 as well: one second
    // before the epoch is day -1 at 23:59:59, where truncation would give day 0 and a negative
    // time.
    auto day = floor<days>(wall);
    year_month_day date{sys_days(day)};
    hh_mm_ss<milliseconds> time(wall - day);

    std::string text = fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}", yearText(static_cast<int>(date.year())),
                                   static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                   time.hours().count(), time.minutes().count(), time.seconds().count());
    if (format.fractionalSeconds) text += fmt::format(".{:03}", time.subseconds().count());
    switch (format.zone) {
        case ISO8601Format::Zone::utc:
            text += 'Z';
            break;
        case ISO8601Format::Zone::local:
            text += offset == 0 ? std::string("Z") : offsetText(offset, true);
            break;
        case ISO8601Format::Zone::localCompact:
            text += offsetText(offset, false);
            break;
    }
    return text;
}

std::optional<WallTime> DateText::parseISO8601(std::string_view text, ISO8601Fraction fraction) {
    Reader reader{text};
    int year = reader.digits(4);
    reader.expect('-');
    int month = reader.digits(2);
    reader.expect('-');
    int day = reader.digits(2);
    reader.expect('T');
    int hour = reader.digits(2);
    reader.expect(':');
    int minute = reader.digits(2);
    reader.expect(':');
    int second = reader.digits(2);
    // One check covers the eleven reads above, since a failed Reader fails the later ones as well.
    if (!reader.ok) return std::nullopt;

    int64_t fractionNanos = 0;
    bool hasFraction = reader.peek('.');
    if (hasFraction) {
        ++reader.at;
        if (!reader.peekDigit()) return std::nullopt;
        // The first digit is worth 100,000,000 ns and each next one a tenth of that: ".5" gives
        // 500,000,000 and ".06" gives 60,000,000.
        int64_t scale = 100'000'000;
        while (reader.peekDigit()) {
            fractionNanos += (text[reader.at++] - '0') * scale;  // digits past nanoseconds add 0
            scale /= 10;
        }
    }
    if (hasFraction && fraction == ISO8601Fraction::forbidden) return std::nullopt;
    if (!hasFraction && fraction == ISO8601Fraction::required) return std::nullopt;

    ZoneOffset offset = readOffset(reader);
    // The offset must end the text; trailing characters, even a space, are refused.
    if (!offset.valid || !reader.ok || !reader.atEnd()) return std::nullopt;

    year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                        std::chrono::day(static_cast<unsigned>(day))};
    // date.ok() knows month lengths and leap years. Second 60, as a leap second is written, is
    // refused too.
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;

    // The fields are local to the written offset, so subtracting it gives UTC:
    // 1970-01-01T01:00:00+01:00 is 3600 - 3600 = 0.
    int64_t secondsSince1970 = static_cast<int64_t>(sys_days(date).time_since_epoch().count()) * 86400 +
                               hour * 3600 + minute * 60 + second - offset.seconds;
    // The wall clock counts nanoseconds in 64 bits: about the years 1678 to 2261.
    constexpr int64_t limit = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
    // The limit stops a second short of the range, which leaves room for the fraction added below
    // without overflow.
    if (secondsSince1970 > limit || secondsSince1970 < -limit) return std::nullopt;
    auto sinceEpoch = std::chrono::nanoseconds(secondsSince1970 * 1'000'000'000 + fractionNanos);
    return WallTime(duration_cast<WallTime::duration>(sinceEpoch));
}

std::string DateText::relative(WallTime date, WallTime reference, RelativeDateStyle style, RelativeUnitsStyle units,
                               std::string_view locale, std::string_view timeZone) {
    // Counting from the reference to the date makes later dates positive ("in 5 minutes") and
    // earlier ones negative ("5 minutes ago").
    CalendarDifference d = CalendarTime::difference(reference, date, timeZone);
    const int counts[] = {d.years, d.months, d.weeks, d.days, d.hours, d.minutes, d.seconds};
    int unit = 6;  // all zero: "now" / "in 0 seconds"
    // The first count that isn't zero wins and smaller ones are dropped: 1 day and 3 hours is
    // worded as 1 day.
    for (int i = 0; i < 7; ++i) {
        if (counts[i] != 0) {
            unit = i;
            break;
        }
    }

    UDateRelativeDateTimeFormatterStyle width = units == RelativeUnitsStyle::full        ? UDAT_STYLE_LONG
                                                : units == RelativeUnitsStyle::shortened ? UDAT_STYLE_SHORT
                                                                                         : UDAT_STYLE_NARROW;
    UErrorCode status = U_ZERO_ERROR;
    icu::RelativeDateTimeFormatter formatter(icuLocale(locale), nullptr, width, UDISPCTX_CAPITALIZATION_NONE,
                                             status);
    icu::UnicodeString text;
    if (U_SUCCESS(status)) {
        if (style == RelativeDateStyle::named) {
            formatter.format(counts[unit], relativeUnit(unit), text, status);
        } else {
            formatter.formatNumeric(counts[unit], relativeUnit(unit), text, status);
        }
    }
    // An ICU failure gives an empty text.
    if (U_FAILURE(status)) return {};
    return utf8(text);
}

std::string DateText::timeOfDay(WallTime moment, ClockStyle style, std::string_view timeZone) {
    LocalDateTime local = CalendarTime::localDateTime(moment, timeZone);
    if (style == ClockStyle::twentyFourHour) return fmt::format("{:02}:{:02}", local.hour, local.minute);
    // Hours 0 and 12 both show as 12, and 13 shows as 1, so 00:05 reads "12:05 AM".
    int hour = local.hour % 12 == 0 ? 12 : local.hour % 12;
    return fmt::format("{}:{:02} {}", hour, local.minute, local.hour < 12 ? "AM" : "PM");
}

namespace {

std::string localTime(icu::DateFormat::EStyle style, WallTime moment, std::string_view locale,
                      std::string_view timeZone) {
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createTimeInstance(style, icuLocale(locale)));
    if (!format) return DateText::timeOfDay(moment, ClockStyle::twentyFourHour, timeZone);
    // The format takes ownership of the zone. Left out, the text would follow ICU's default zone
    // and ignore timeZone.
    format->adoptTimeZone(icuZone(timeZone).release());
    icu::UnicodeString text;
    format->format(icuDate(moment), text);
    return utf8(text);
}

}  // namespace

std::string DateText::shortTime(WallTime moment, std::string_view locale, std::string_view timeZone) {
    return localTime(icu::DateFormat::kShort, moment, locale, timeZone);
}

std::string DateText::mediumTime(WallTime moment, std::string_view locale, std::string_view timeZone) {
    return localTime(icu::DateFormat::kMedium, moment, locale, timeZone);
}

}  // namespace kelvory
