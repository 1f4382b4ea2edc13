/*
 * Keeps the saved presets, turns a selection into a fan configuration and finds the selection that
 * a configuration corresponds to; it also writes temperatures and fan speeds as text. save and
 * rename both take their names through uniqueName, which compares names without regard to case.
 * selection works backwards by building each candidate through configuration and comparing the
 * sanitized results. An id that matches no preset leaves the library unchanged or gives an empty
 * result.
 */
#include "smc/PresetLibrary.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "platform/foundation/NumberText.hpp"
#include "platform/foundation/UnicodeText.hpp"
#include "platform/foundation/WholeNumber.hpp"

namespace kelvory {

std::optional<FanPreset> PresetLibrary::preset(const UUID& id) const {
    for (const auto& p : presets_)
        if (p.id == id) return p;
    return std::nullopt;
}

std::string PresetLibrary::uniqueName(std::string_view wanted, const std::optional<UUID>& excluding) const {
    std::string trimmed = UnicodeText::trimmingWhitespaceAndNewlines(wanted);
    if (trimmed.empty()) trimmed = "Preset";
    // The limit holds for the base only. A number is added after the cut, so a clashing name of 40
    // characters comes out with 42.
    std::string base = UnicodeText::prefixGraphemes(trimmed, maximumNameLength);

    // These two are taken even in an empty library, so a wish for "Automatic" gives "Automatic 2".
    // They are in lower case because the lookups below are.
    std::set<std::string> taken{"automatic", "full blast"};
    // A preset being renamed doesn't count against itself, so it can keep its name or change only
    // its case.
    for (const auto& p : presets_)
        if (!excluding || p.id != *excluding) taken.insert(UnicodeText::lowercased(p.name));

    if (!taken.contains(UnicodeText::lowercased(base))) return base;
    // Takes the first free number: with "Quiet" and "Quiet 2" saved, another "Quiet" becomes
    // "Quiet 3".
    for (long long n = 2;; ++n) {
        std::string candidate = base + " " + std::to_string(n);
        if (!taken.contains(UnicodeText::lowercased(candidate))) return candidate;
    }
}

FanPreset PresetLibrary::save(std::string_view name, const FanConfiguration& configuration) {
    // The name is settled before the preset joins the list; otherwise it would clash with itself.
    FanPreset p{UUID::random(), uniqueName(name, std::nullopt), configuration};
    presets_.push_back(p);
    return p;
}

void PresetLibrary::update(const UUID& id, const FanConfiguration& configuration) {
    for (auto& p : presets_)
        if (p.id == id) {
            p.configuration = configuration;
            return;
        }
}

void PresetLibrary::rename(const UUID& id, std::string_view name) {
    for (auto& p : presets_)
        if (p.id == id) {
            p.name = uniqueName(name, id);
            return;
        }
}

void PresetLibrary::remove(const UUID& id) {
    std::erase_if(presets_, [&](const FanPreset& p) { return p.id == id; });
}

std::optional<FanConfiguration> PresetLibrary::configuration(const PresetSelection& selection,
                                                             const FanLimitsMap& fans) const {
    switch (selection.kind) {
    case PresetSelection::Kind::automatic: return FanConfiguration::allAutomatic();
    case PresetSelection::Kind::fullBlast: {
        FanConfiguration c;
        // Built from the limits passed in, so the same selection gives other speeds when a fan's
        // maximum differs. A fan not in the map gets no entry.
        for (const auto& [fan, limits] : fans) c.modes.emplace(fan, FanControlMode::constant(limits.maximum));
        return c;
    }
    case PresetSelection::Kind::custom:
        // Handed out as stored, without sanitizing; selection does that itself before comparing.
        if (auto p = preset(selection.id)) return p->configuration;
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<PresetSelection> PresetLibrary::selection(const FanConfiguration& matching, const FanLimitsMap& fans,
                                                        const std::optional<PresetSelection>& current) const {
    std::vector<PresetSelection> candidates{PresetSelection::automatic(), PresetSelection::fullBlast()};
    for (const auto& p : presets_) candidates.push_back(PresetSelection::custom(p.id));
    // Several candidates can stand for the same configuration, and the first match wins. Moving
    // the current one to the front lets it stay selected, while the others keep their order: with
    // C current, A B C D becomes C A B D. A current preset that has been removed isn't found and
    // has no effect.
    if (current) {
        auto it = std::find(candidates.begin(), candidates.end(), *current);
        if (it != candidates.end()) std::rotate(candidates.begin(), it, it + 1);
    }
    // Both sides are sanitized for the same fans, so a difference that sanitizing removes doesn't
    // prevent a match.
    FanConfiguration wanted = matching.sanitized(fans);
    for (const auto& candidate : candidates) {
        auto c = configuration(candidate, fans);
        if (c && c->sanitized(fans) == wanted) return candidate;
    }
    return std::nullopt;
}

std::string TemperatureUnits::rawValue(TemperatureUnit unit) {
    return unit == TemperatureUnit::celsius ? "celsius" : "fahrenheit";
}

std::optional<TemperatureUnit> TemperatureUnits::fromRawValue(std::string_view text) {
    if (text == "celsius") return TemperatureUnit::celsius;
    if (text == "fahrenheit") return TemperatureUnit::fahrenheit;
    return std::nullopt;
}

std::string TemperatureUnits::symbol(TemperatureUnit unit) { return unit == TemperatureUnit::celsius ? "°C" : "°F"; }

// The offset of 32 makes this right for readings, not for differences between them: 45 °C becomes
// 113 °F, and celsius() turns that back into 45.
double TemperatureUnits::value(TemperatureUnit unit, double celsius) {
    return unit == TemperatureUnit::celsius ? celsius : celsius * 9 / 5 + 32;
}

double TemperatureUnits::celsius(TemperatureUnit unit, double value) {
    return unit == TemperatureUnit::celsius ? value : (value - 32) * 5 / 9;
}

std::string TemperatureUnits::format(TemperatureUnit unit, double celsius, bool precise) {
    double v = value(unit, celsius);
    return (precise ? formatted("%.1f", v) : formatted("%.0f", v)) + " " + symbol(unit);
}

std::string TemperatureUnits::formatShort(TemperatureUnit unit, double celsius) {
    return formatted("%.0f°", value(unit, celsius));
}

namespace {

// Beyond 64 bits the grouped digits of the rounded value are still written, without crashing.
std::string groupedText(double rpm) {
    if (auto n = WholeNumber::rounded(rpm)) return RPMFormat::grouped(*n);
    // The sign is taken off first, so that it isn't counted as a digit when grouping, and put back
    // at the end.
    std::string digits = WholeNumber::roundedText(std::fabs(rpm));
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return rpm < 0 ? "-" + out : out;
}

}  // namespace

std::string RPMFormat::grouped(long long n) {
    // Magnitude as unsigned so the lowest value has no overflow.
    unsigned long long magnitude = n < 0 ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
    std::string digits = std::to_string(magnitude);
    std::string out;
    // A comma goes in where the number of digits left is a multiple of three: in 12345 three are
    // left at i = 2, giving 12,345. The test for i > 0 keeps 123 from starting with a comma.
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return n < 0 ? "-" + out : out;
}

std::string RPMFormat::format(double rpm) {
    if (!std::isfinite(rpm)) return "– rpm";
    return groupedText(rpm) + " rpm";
}

std::string RPMFormat::range(const FanLimits& limits) {
    if (!std::isfinite(limits.minimum) || !std::isfinite(limits.maximum)) return "– rpm";
    return groupedText(limits.minimum) + "–" + groupedText(limits.maximum) + " rpm";
}

}  // namespace kelvory

