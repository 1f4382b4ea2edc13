/*
 * Converts between moments and wall-clock fields, and does day arithmetic and differences, on ICU
 * Gregorian calendars built afresh for the call. A moment is split by toMillis, read into fields
 * by fieldsAt, and fields go back to a moment through resolve and fromMillis. An empty zone
 * identifier passes through syncDefaultZone, which compares TZ with the value last seen and
 * replaces ICU's process-wide default zone when it changed. That remembered TZ is guarded by a
 * mutex; the calendars are local to a call.
 */
#include "platform/foundation/CalendarTime.hpp"

#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>

namespace kelvory {
namespace {

using std::chrono::duration_cast;

// A moment as ICU counts it: whole milliseconds since 1970 and the nanoseconds left over.
struct Millis {
    UDate ms = 0;
    int64_t extraNanos = 0;
};

Millis toMillis(WallTime moment) {
    int64_t ns = duration_cast<std::chrono::nanoseconds>(moment.time_since_epoch()).count();
    int64_t ms = ns / 1'000'000;
    int64_t rest = ns % 1'000'000;
    // Integer division rounds toward zero, so a moment before 1970 leaves a negative rest.
    // Borrowing a millisecond keeps the rest in 0...999,999: -1 ns becomes -1 ms and 999,999 ns.
    if (rest < 0) {
        rest += 1'000'000;
        ms -= 1;
    }
    return {static_cast<UDate>(ms), rest};
}

// Clamps to what 64-bit nanoseconds can hold, one millisecond short of the end so that adding
// extraNanos cannot overflow. A NaN would come out as the upper limit, because fmin prefers the
// number, so callers test for NaN first.
WallTime fromMillis(UDate ms, int64_t extraNanos = 0) {
    constexpr double limit = static_cast<double>(std::numeric_limits<int64_t>::max() / 1'000'000 - 1);
    double clamped = std::fmax(-limit, std::fmin(limit, std::round(ms)));
    int64_t ns = static_cast<int64_t>(clamped) * 1'000'000 + extraNanos;
    return WallTime(duration_cast<WallTime::duration>(std::chrono::nanoseconds(ns)));
}

// TZ as last seen, so a change made with setenv is noticed on the next call.
struct ZoneEnvironment {
    std::mutex mutex;
    bool known = false;
    bool set = false;
    std::string value;
};

ZoneEnvironment& zoneEnvironment() {
    static ZoneEnvironment environment;
    return environment;
}

// The caller owns the result; null means ICU doesn't know the name.
// ":/usr/share/zoneinfo/Europe/Berlin" is cut down to "Europe/Berlin".
icu::TimeZone* zoneFromTZ(std::string id) {
    if (!id.empty() && id.front() == ':') id.erase(0, 1);
    if (auto at = id.find("zoneinfo/"); at != std::string::npos) id.erase(0, at + 9);
    if (id.empty()) id = "UTC";  // an empty TZ means UTC to the C library too
    icu::TimeZone* zone = icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(id));
    icu::UnicodeString found;
    // For a name it doesn't know, ICU hands back a placeholder zone that behaves as UTC, so its
    // identifier has to be checked as well as the pointer.
    if (zone != nullptr && zone->getID(found) == UNICODE_STRING_SIMPLE(UCAL_UNKNOWN_ZONE_ID)) {
        delete zone;
        return nullptr;
    }
    return zone;
}

void syncDefaultZone(bool force) {
    ZoneEnvironment& environment = zoneEnvironment();
    std::lock_guard lock(environment.mutex);
    const char* tz = std::getenv("TZ");
    bool set = tz != nullptr;
    std::string value = set ? tz : "";
    // Set and value are compared separately because an unset and an empty TZ both read as "" here,
    // yet unset means the host's zone and empty means UTC.
    if (!force && environment.known && environment.set == set && environment.value == value) return;
    environment.known = true;
    environment.set = set;
    environment.value = value;

    ::tzset();
    icu::TimeZone* zone = set ? zoneFromTZ(value) : nullptr;
    // POSIX rule texts and unset TZ: let ICU work out the host's zone.
    if (zone == nullptr) zone = icu::TimeZone::detectHostTimeZone();
    // ICU takes ownership of the zone. The lock is still held, so the remembered TZ and the
    // default change together for other callers.
    if (zone != nullptr) icu::TimeZone::adoptDefault(zone);
}

std::unique_ptr<icu::TimeZone> zoneFor(std::string_view id) {
    if (id.empty()) {
        syncDefaultZone(false);
        // createDefault returns a copy, so a calendar keeps its zone even if another thread
        // changes the default meanwhile.
        return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createDefault());
    }
    // No zone has a long name; anything longer is unknown (and kept clear of int32_t lengths).
    if (id.size() > 256) id = UCAL_UNKNOWN_ZONE_ID;
    return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createTimeZone(
        icu::UnicodeString::fromUTF8(icu::StringPiece(id.data(), static_cast<int32_t>(id.size())))));
}

// How a wall time inside a daylight-saving gap is read. With 02:00 to 03:00 skipped, 02:30 becomes
// 03:00 with nextValid and 03:30 with shiftedByGap.
enum class Skipped { nextValid, shiftedByGap };

std::unique_ptr<icu::Calendar> calendarFor(std::string_view timeZone, Skipped skipped = Skipped::nextValid) {
    UErrorCode status = U_ZERO_ERROR;
    auto calendar = std::make_unique<icu::GregorianCalendar>(zoneFor(timeZone).release(), icu::Locale::getRoot(), status);
    // Proleptic Gregorian throughout, as ISO 8601 counts: move the Julian cutover to the
    // earliest moment ICU calendars handle.
    constexpr UDate earliest = -184303902528000000.0;
    calendar->setGregorianChange(earliest, status);
    // Lenient mode lets callers pass day 32 or day -3, and ICU applies the next-valid rule for
    // skipped times only in this mode.
    calendar->setLenient(true);
    calendar->setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
    calendar->setSkippedWallTimeOption(skipped == Skipped::nextValid ? UCAL_WALLTIME_NEXT_VALID : UCAL_WALLTIME_LAST);
    if (U_FAILURE(status)) std::abort();  // only fails without ICU data, which is linked in
    return calendar;
}

// The moment of the given wall-clock fields; the day may run past the month (lenient).
UDate resolve(icu::Calendar& calendar, int year, int month, int day, int hour, int minute, int second, int ms = 0) {
    // Callers often read fields from the same calendar first. Without the clear, leftovers such as
    // the weekday or zone offsets could take part in the result.
    calendar.clear();
    calendar.set(UCAL_EXTENDED_YEAR, year);
    calendar.set(UCAL_MONTH, month - 1);
    calendar.set(UCAL_DATE, day);
    calendar.set(UCAL_HOUR_OF_DAY, hour);
    calendar.set(UCAL_MINUTE, minute);
    calendar.set(UCAL_SECOND, second);
    calendar.set(UCAL_MILLISECOND, ms);
    UErrorCode status = U_ZERO_ERROR;
    UDate result = calendar.getTime(status);
    // NaN stands for failure, and callers check it before fromMillis.
    return U_SUCCESS(status) ? result : std::numeric_limits<double>::quiet_NaN();
}

LocalDateTime fieldsAt(icu::Calendar& calendar, Millis at) {
    UErrorCode status = U_ZERO_ERROR;
    calendar.setTime(at.ms, status);
    LocalDateTime local;
    local.year = calendar.get(UCAL_EXTENDED_YEAR, status);
    local.month = calendar.get(UCAL_MONTH, status) + 1;
    local.day = calendar.get(UCAL_DATE, status);
    local.hour = calendar.get(UCAL_HOUR_OF_DAY, status);
    local.minute = calendar.get(UCAL_MINUTE, status);
    local.second = calendar.get(UCAL_SECOND, status);
    local.nanosecond = calendar.get(UCAL_MILLISECOND, status) * 1'000'000 + static_cast<int>(at.extraNanos);
    // ICU keeps the standard offset and the daylight-saving part separately, in milliseconds:
    // Berlin in summer gives (3,600,000 + 3,600,000) / 1000 = 7200.
    local.utcOffsetSeconds = (calendar.get(UCAL_ZONE_OFFSET, status) + calendar.get(UCAL_DST_OFFSET, status)) / 1000;
    return local;
}

bool validClockTime(int hour, int minute, int second) {
    return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
}

}  // namespace

std::string CalendarTime::currentTimeZoneID() {
    icu::UnicodeString id;
    zoneFor({})->getID(id);
    std::string out;
    id.toUTF8String(out);
    return out;
}

void CalendarTime::refreshTimeZone() {
    syncDefaultZone(true);
}

LocalDateTime CalendarTime::localDateTime(WallTime moment, std::string_view timeZone) {
    auto calendar = calendarFor(timeZone);
    return fieldsAt(*calendar, toMillis(moment));
}

int CalendarTime::utcOffsetSeconds(WallTime moment, std::string_view timeZone) {
    return localDateTime(moment, timeZone).utcOffsetSeconds;
}

std::optional<WallTime> CalendarTime::moment(int year, int month, int day, int hour, int minute, int second,
                                             std::string_view timeZone) {
    using namespace std::chrono;
    if (month < 1 || month > 12 || day < 1) return std::nullopt;
    // The lenient calendar would quietly turn 31 April into 1 May, so the date is checked before
    // it gets there.
    if (!year_month_day(std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                        std::chrono::day(static_cast<unsigned>(day)))
             .ok()) {
        return std::nullopt;
    }
    if (!validClockTime(hour, minute, second)) return std::nullopt;
    auto calendar = calendarFor(timeZone);
    UDate ms = resolve(*calendar, year, month, day, hour, minute, second);
    if (std::isnan(ms)) return std::nullopt;
    return fromMillis(ms);
}

std::optional<WallTime> CalendarTime::nextClockTime(WallTime after, int hour, int minute, int second,
                                                    std::string_view timeZone) {
    if (!validClockTime(hour, minute, second)) return std::nullopt;
    auto calendar = calendarFor(timeZone);
    LocalDateTime today = fieldsAt(*calendar, toMillis(after));
    // Today's or tomorrow's match normally; a zone that skipped a whole day needs one more.
    for (int offset = 0; offset <= 3; ++offset) {
        // The day may pass the end of the month: 31 January plus 1 is resolved as 32 January,
        // which is 1 February.
        UDate ms = resolve(*calendar, today.year, today.month, today.day + offset, hour, minute, second);
        if (std::isnan(ms)) return std::nullopt;
        WallTime candidate = fromMillis(ms);
        // Strictly later, so asking at exactly 07:00 for 07:00 gives tomorrow's.
        if (candidate > after) return candidate;
    }
    return std::nullopt;
}

WallTime CalendarTime::addingDays(WallTime moment, int days, std::string_view timeZone) {
    // Going through the fields would move a moment in the second pass of a repeated hour back to
    // the first, so zero days returns it untouched.
    if (days == 0) return moment;
    auto calendar = calendarFor(timeZone, Skipped::shiftedByGap);
    Millis at = toMillis(moment);
    LocalDateTime local = fieldsAt(*calendar, at);
    int ms = local.nanosecond / 1'000'000;
    UDate result = resolve(*calendar, local.year, local.month, local.day + days, local.hour, local.minute,
                           local.second, ms);
    if (std::isnan(result)) return moment;
    // ICU works in milliseconds; the finer nanoseconds go around it and are added back here.
    return fromMillis(result, at.extraNanos);
}

WallTime CalendarTime::startOfDay(WallTime moment, std::string_view timeZone) {
    auto calendar = calendarFor(timeZone);
    LocalDateTime local = fieldsAt(*calendar, toMillis(moment));
    UDate result = resolve(*calendar, local.year, local.month, local.day, 0, 0, 0);
    if (std::isnan(result)) return moment;
    return fromMillis(result);
}

CalendarDifference CalendarTime::difference(WallTime from, WallTime to, std::string_view timeZone) {
    auto calendar = calendarFor(timeZone);
    UErrorCode status = U_ZERO_ERROR;
    calendar->setTime(toMillis(from).ms, status);
    UDate target = toMillis(to).ms;
    CalendarDifference d;
    // fieldDifference also moves the calendar forward by what it counted, so the calls must run
    // from largest to smallest. From 1 January 10:00 to 9 February 12:00: 1 month reaches 1
    // February, 1 week 8 February, 1 day 9 February 10:00, and 2 hours remain.
    d.years = calendar->fieldDifference(target, UCAL_YEAR, status);
    d.months = calendar->fieldDifference(target, UCAL_MONTH, status);
    d.weeks = calendar->fieldDifference(target, UCAL_WEEK_OF_YEAR, status);
    d.days = calendar->fieldDifference(target, UCAL_DATE, status);
    d.hours = calendar->fieldDifference(target, UCAL_HOUR_OF_DAY, status);
    d.minutes = calendar->fieldDifference(target, UCAL_MINUTE, status);
    d.seconds = calendar->fieldDifference(target, UCAL_SECOND, status);
    if (U_FAILURE(status)) return {};
    return d;
}

}  // namespace kelvory
