/*
 * Converts settings to and from their text names, brings delays into range and maintains lists of
 * bundle identifiers. parseDelay refuses a number out of range while snappedDelay pulls it in, and
 * both finish in snapFinite; effectiveDelay clamps without snapping. describeNumber supplies the
 * numbers for the error messages. The AppList functions leave their argument alone and return new
 * lists, with adding built on normalized.
 */
#include "focus-agent/RaiseSettings.hpp"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include "focus-agent/FocusText.hpp"

namespace kelvory {

std::string_view rawValue(RaiseMode mode) { return mode == RaiseMode::focusOnly ? "focus" : "raise"; }

std::optional<RaiseMode> raiseModeNamed(std::string_view raw) {
    // The search goes through rawValue, so spellings live in one place and must match exactly,
    // case included. A mode left out of kAllRaiseModes would never be found.
    for (auto mode : kAllRaiseModes)
        if (rawValue(mode) == raw) return mode;
    return std::nullopt;
}

std::string_view rawValue(ModifierKey key) {
    switch (key) {
    case ModifierKey::none: return "none";
    case ModifierKey::control: return "control";
    case ModifierKey::option: return "option";
    case ModifierKey::command: return "command";
    case ModifierKey::shift: return "shift";
    }
    return "none";
}

std::optional<ModifierKey> modifierKeyNamed(std::string_view raw) {
    for (auto key : kAllModifierKeys)
        if (rawValue(key) == raw) return key;
    return std::nullopt;
}

Modifiers flag(ModifierKey key) {
    switch (key) {
    case ModifierKey::none: return Modifiers{};
    case ModifierKey::control: return Modifiers::control;
    case ModifierKey::option: return Modifiers::option;
    case ModifierKey::command: return Modifiers::command;
    case ModifierKey::shift: return Modifiers::shift;
    }
    return Modifiers{};
}

std::string_view rawValue(ModifierMode mode) { return mode == ModifierMode::pauses ? "pauses" : "required"; }

std::optional<ModifierMode> modifierModeNamed(std::string_view raw) {
    for (auto mode : kAllModifierModes)
        if (rawValue(mode) == raw) return mode;
    return std::nullopt;
}

namespace {

// Steps 2 to 4 of snapping, for a finite value.
double snapFinite(double seconds) {
    const double stepped = std::round(seconds / RaiseSettings::delayStep) * RaiseSettings::delayStep;
    // Small, zero and negative values all end at the minimum.
    if (stepped <= RaiseSettings::delayMin) return RaiseSettings::delayMin;
    // Multiples of 0.05 aren't exact in binary, so a second rounding to hundredths cleans them:
    // 0.33 is nearest to step 7, which gives 0.35000000000000003 and then 0.35.
    return std::round(std::min(stepped, RaiseSettings::delayMax) * 100) / 100;
}

std::string rangeText() { return describeNumber(RaiseSettings::delayMin) + "\u2013" + describeNumber(RaiseSettings::delayMax) + " s"; }

}  // namespace

std::string describeNumber(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Zero is answered early, with its sign kept.
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    char buffer[64];
    // Without a precision, to_chars writes the fewest digits that read back to the same value. The
    // code below only rearranges these digits: 0.05 arrives as 5e-02.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    // to_chars adds no terminating NUL, so the length has to come from result.ptr.
    std::string scientific(buffer, result.ptr);
    const auto e = scientific.find('e');
    std::string mantissa = scientific.substr(0, e);
    const int exponent = std::stoi(scientific.substr(e + 1));
    std::string sign;
    if (mantissa.front() == '-') {
        sign = "-";
        mantissa.erase(0, 1);
    }
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits.push_back(c);
    // Plain notation covers exponents -4 to 15: 0.0001 stays as it is, while 0.00001 becomes
    // 1e-05.
    if (exponent < -4 || exponent >= 16) {
        std::string out = sign + digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        const int magnitude = std::abs(exponent);
        out += exponent < 0 ? "e-" : "e+";
        if (magnitude < 10) out += "0";
        return out + std::to_string(magnitude);
    }
    std::string integerPart, fraction;
    if (exponent < 0) {
        integerPart = "0";
        // For 0.05 the exponent -2 gives one leading zero before the digit 5, hence the fraction
        // 05.
        fraction = std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    } else {
        const auto whole = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= whole) {
            // For 100 the only digit is 1 and whole is 3, so two zeros are added; the empty
            // fraction later becomes 0, giving 100.0.
            integerPart = digits + std::string(whole - digits.size(), '0');
        } else {
            // For 12.5 the digits are 125 and whole is 2, which splits them into 12 and 5.
            integerPart = digits.substr(0, whole);
            fraction = digits.substr(whole);
        }
    }
    if (fraction.empty()) fraction = "0";
    return sign + integerPart + "." + fraction;
}

std::string RaiseSettings::DelayInputError::message() const {
    if (kind == Kind::notANumber) return "'" + text + "' isn't a number of seconds (" + rangeText() + ").";
    return describeNumber(value) + " s is outside " + rangeText() + ".";
}

double RaiseSettings::snappedDelay(double seconds) {
    // Infinity also takes the default rather than the nearest limit, and std::round never sees a
    // NaN.
    if (!std::isfinite(seconds)) return defaultDelay;
    return snapFinite(seconds);
}

double RaiseSettings::effectiveDelay() const {
    if (!std::isfinite(delay)) return defaultDelay;
    return std::clamp(delay, delayMin, delayMax);
}

double RaiseSettings::parseDelay(std::string_view typed) {
    std::string text = FocusText::lowercased(FocusText::trimmingSpacesAndTabs(typed));
    if (!text.empty() && text.back() == 's') text.pop_back();
    for (char& c : text)
        if (c == ',') c = '.';
    // The error quotes the input as typed, not the trimmed and lower-cased copy.
    const auto fail = [&] { return DelayInputError::notANumber(std::string(typed)); };
    // Trimming leaves line breaks in place and strtod_l would skip a leading one, so it is refused
    // here.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front())) || text.find('\0') != std::string::npos)
        throw fail();
    // The C locale makes the point the decimal separator whatever locale the process uses. It is
    // created once and kept for later calls.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    char* end = nullptr;
    const double number = strtod_l(text.c_str(), &end, cLocale);
    if (end != text.c_str() + text.size() || !std::isfinite(number)) throw fail();
    // The range is checked before snapping, so 0.04 is an error instead of becoming 0.05.
    if (number < delayMin || number > delayMax) throw DelayInputError::outOfRange(number);
    return snapFinite(number);
}

namespace AppList {

bool isBundleID(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const auto dot = text.find('.', start);
        // After a trailing dot start equals the text's size, which substr accepts, giving an empty
        // piece that is refused below.
        pieces.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (pieces.size() < 2) return false;
    for (auto piece : pieces)
        if (piece.empty() || !FocusText::isBundleIDPiece(piece)) return false;
    return true;
}

std::vector<std::string> normalized(const std::vector<std::string>& list) {
    std::vector<std::string> kept, keptLower;
    for (const auto& entry : list) {
        auto trimmed = FocusText::trimmingWhitespaceAndNewlines(entry);
        if (trimmed.empty()) continue;
        auto lower = FocusText::lowercased(trimmed);
        // Of entries that differ only in case the first one stays, with its own spelling.
        if (std::find(keptLower.begin(), keptLower.end(), lower) != keptLower.end()) continue;
        keptLower.push_back(std::move(lower));
        kept.push_back(std::move(trimmed));
    }
    return kept;
}

std::pair<std::vector<std::string>, bool> adding(std::string_view identifier, const std::vector<std::string>& list) {
    const auto before = normalized(list);
    auto extended = list;
    extended.emplace_back(identifier);
    auto after = normalized(extended);
    // Both sides are normalized, so a blank or already listed identifier gives false. The returned
    // list can still differ from the input, through trimming or dropped duplicates.
    const bool added = after.size() > before.size();
    return {std::move(after), added};
}

std::pair<std::vector<std::string>, bool> removing(std::string_view identifier, const std::vector<std::string>& list) {
    std::vector<std::string> kept;
    // Drops every match, not just the first; the other entries stay untouched, without
    // normalizing.
    for (const auto& entry : list)
        if (!FocusText::equalIgnoringCase(entry, identifier)) kept.push_back(entry);
    const bool removed = kept.size() < list.size();
    return {std::move(kept), removed};
}

bool contains(const std::optional<std::string>& identifier, const std::vector<std::string>& list) {
    if (!identifier) return false;
    return std::any_of(list.begin(), list.end(),
                       [&](const std::string& entry) { return FocusText::equalIgnoringCase(entry, *identifier); });
}

}  // namespace AppList

}  // namespace kelvory
