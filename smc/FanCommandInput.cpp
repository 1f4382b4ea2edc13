/*
 * Turns typed fan speeds, limits, curves and preset names into values, or into a Failure with a
 * sentence for the user. Both speed parsers trim the text, read it with parseNumber, check the
 * typed number against the range and only then round and clamp it. The curve parser reads its
 * temperatures with the same parseNumber but takes whole degrees only. Results are returned, not
 * applied to a fan.
 */
#include "smc/FanCommandInput.hpp"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include "platform/foundation/UnicodeText.hpp"
#include "platform/foundation/WholeNumber.hpp"

namespace kelvory {

namespace FanCommandInput {

namespace {

// Plain digits of a number rounded half away from zero (or cut toward zero).
std::string wholeText(double v, bool cut) { return cut ? WholeNumber::truncatedText(v) : WholeNumber::roundedText(v); }

std::string rangeText(double lower, double upper) {
    return wholeText(lower, false) + "–" + wholeText(upper, false) + " rpm";
}

// 3024 / 50 is 60.48 and gives 3000; 3025 / 50 is 60.5 and gives 3050.
double roundToStep(double rpm) { return std::round(rpm / rpmStep) * rpmStep; }

// Works on Unicode scalars rather than bytes, so white space outside ASCII is dropped too and no
// multibyte character is split.
std::string lowerWithoutWhitespace(std::string_view text) {
    std::u32string kept;
    for (char32_t c : UnicodeText::scalars(UnicodeText::lowercased(text)))
        if (!UnicodeText::isWhitespace(c)) kept.push_back(c);
    return UnicodeText::utf8(kept);
}

}  // namespace

std::optional<double> parseNumber(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // strtod skips leading white space by itself, so it has to be refused here; callers that want
    // to allow it trim first.
    switch (text.front()) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r': return std::nullopt;
    default: break;
    }
    std::string owned(text);  // strtod needs a terminated string
    // strtod would stop at an embedded NUL and the text after it would go unnoticed.
    if (owned.find('\0') != std::string::npos) return std::nullopt;
    // Under a locale with a decimal comma strtod would stop at the point in 3000.5. The C locale
    // is created once and kept; uselocale switches the calling thread only, and the previous
    // locale must be put back before any return.
    static locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    locale_t previous = uselocale(cLocale);
    char* end = nullptr;
    double value = std::strtod(owned.c_str(), &end);
    uselocale(previous);
    if (end == owned.c_str() || end != owned.c_str() + owned.size()) return std::nullopt;
    // strtod also accepts inf and nan, and returns infinity for an overflow such as 1e999. The
    // range checks of the callers rely on a finite number.
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

double sliderValue(double rpm, const FanLimits& limits) { return limits.clamp(roundToStep(rpm)); }

std::expected<double, Failure> constantRPM(std::string_view text, const FanLimits& limits) {
    std::string range = rangeText(limits.minimum, limits.maximum);
    auto number = parseNumber(UnicodeText::trimmingWhitespace(text));
    if (!number)
        return std::unexpected(Failure{"'" + std::string(text) + "' isn't a speed. Give rpm, e.g. 3000 (this fan: " +
                                       range + ")."});
    // Checked after the text, so unreadable input is reported first even for a fan with a bad
    // range.
    if (!limits.isSane())
        return std::unexpected(Failure{"This fan reports an unbelievable range, so it can't be set."});
    // The typed number is compared before rounding. With a range of 1299 to 6199, typing 6199
    // passes, rounds to 6200 and is clamped back to 6199, while 6200 is refused.
    if (limits.minimum <= *number && *number <= limits.maximum) return sliderValue(*number, limits);
    return std::unexpected(
        Failure{wholeText(*number, true) + " rpm is outside this fan's range, " + range + "."});
}

std::expected<std::optional<double>, Failure> limitRPM(std::string_view text, const FanLimitsMap& fans) {
    std::string trimmed = UnicodeText::trimmingWhitespace(text);
    // Comes before the range check so that a limit can be lifted even when the fans report
    // nonsense.
    if (UnicodeText::lowercased(trimmed) == "off") return std::optional<double>{};

    auto range = FanConfiguration::limitRange(fans);
    // One fan with a bad range blocks a limit for all of them, since limitRange mixes the values
    // of every fan. With no fans all_of is true, and it is the empty range that refuses.
    bool allSane = std::all_of(fans.begin(), fans.end(), [](const auto& f) { return f.second.isSane(); });
    if (!range || !allSane)
        return std::unexpected(Failure{"The fans report an unbelievable range, so no limit can be set."});

    std::string rangeString = rangeText(range->lower, range->upper);
    auto number = parseNumber(trimmed);
    if (!number)
        return std::unexpected(Failure{"'" + std::string(text) + "' isn't a speed. Give rpm, e.g. 3000 (" +
                                       rangeString + "), or off."});
    if (range->lower <= *number && *number <= range->upper)
        return std::optional<double>(FanLimits{range->lower, range->upper}.clamp(roundToStep(*number)));
    return std::unexpected(
        Failure{wholeText(*number, true) + " rpm is outside the limit's range, " + rangeString + "."});
}

std::expected<SensorCurve, Failure> curve(std::string_view sensorID, std::string_view low, std::string_view high,
                                          const std::vector<std::string>& allowedSensorIDs) {
    // The sensor ID must match exactly, including case and white space.
    if (std::find(allowedSensorIDs.begin(), allowedSensorIDs.end(), sensorID) == allowedSensorIDs.end()) {
        std::string list;
        for (const auto& id : allowedSensorIDs) list += (list.empty() ? "" : ", ") + id;
        return std::unexpected(
            Failure{"'" + std::string(sensorID) + "' isn't a sensor the curve can follow. One of: " + list + "."});
    }
    auto start = parseNumber(low);
    auto full = parseNumber(high);
    if (!start || !full) return std::unexpected(Failure{"Give both temperatures in °C, e.g. 50 85."});
    if (*start != std::round(*start) || *full != std::round(*full))
        return std::unexpected(Failure{"Temperatures are whole degrees Celsius, like the steppers."});
    // The top of 105 leaves room for the 5 degree span below 110. A start of 50 allows 55 to 110
    // for full speed; a start of 105 allows 110 alone.
    if (*start < 20 || *start > 105) return std::unexpected(Failure{"The start temperature must be 20–105 °C."});
    if (*full < *start + 5 || *full > 110)
        return std::unexpected(Failure{"Full speed must be " + wholeText(*start + 5, false) +
                                       "–110 °C (at least 5 °C above the start)."});
    return SensorCurve{std::string(sensorID), *start, *full};
}

std::expected<PresetSelection, Failure> preset(std::string_view named, const PresetLibrary& library) {
    // The built-in choices come first and the first match wins, so a custom preset named Full
    // Blast can't be reached by name, and of two equal names the earlier one in the library is
    // chosen.
    std::vector<std::pair<PresetSelection, std::string>> candidates{
        {PresetSelection::automatic(), "automatic"}, {PresetSelection::fullBlast(), "full blast"}};
    for (const auto& p : library.presets()) candidates.emplace_back(PresetSelection::custom(p.id), p.name);

    // Both sides lose case and white space, so FULLBLAST finds full blast.
    std::string key = lowerWithoutWhitespace(named);
    for (const auto& [selection, name] : candidates)
        if (lowerWithoutWhitespace(name) == key) return selection;

    std::string names;
    for (const auto& [selection, name] : candidates) names += (names.empty() ? "" : ", ") + name;
    return std::unexpected(Failure{"No preset called '" + std::string(named) + "'. One of: " + names + "."});
}

}  // namespace FanCommandInput

}  // namespace kelvory
