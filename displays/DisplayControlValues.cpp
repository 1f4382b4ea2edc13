/*
 * Holds the arithmetic for brightness, contrast and volume levels and the JSON form of a display's
 * stored preferences. Levels are fractions of 0…1; the functions that turn them into raw values,
 * dimming factors or key steps clamp them first, while loading and saving pass numbers on as they
 * are. The text forms of the enums are what the JSON stores, so changing a spelling makes stored
 * preferences unreadable.
 */
#include "displays/DisplayControlValues.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

namespace kelvory {

using nlohmann::json;

namespace {

// NaN becomes 0 and positive infinity becomes 1, so callers can rely on a finite result.
double clamped(double level) {
    if (std::isnan(level) || level <= 0) return 0;
    return level > 1 ? 1 : level;
}

// A missing key and an explicit null both succeed and leave `out` as it was. On a wrong type the
// comma expression stores the message and then returns false.
template <class T>
bool readOptional(const json& object, const char* key, std::optional<T>& out, std::string& error) {
    auto at = object.find(key);
    if (at == object.end() || at->is_null()) return true;
    if constexpr (std::is_same_v<T, bool>) {
        if (!at->is_boolean()) return error = std::string("“") + key + "” is not a Boolean", false;
    } else {
        if (!at->is_number()) return error = std::string("“") + key + "” is not a number", false;
    }
    out = at->get<T>();
    return true;
}

}  // namespace

std::string toString(DDCControlSupport support) {
    switch (support) {
    case DDCControlSupport::unknown: return "unknown";
    case DDCControlSupport::supported: return "supported";
    case DDCControlSupport::unsupported: return "unsupported";
    case DDCControlSupport::noReply: return "noReply";
    }
    return "unknown";
}

std::optional<DDCControlSupport> ddcControlSupportFrom(const std::string& text) {
    for (auto s : {DDCControlSupport::unknown, DDCControlSupport::supported, DDCControlSupport::unsupported, DDCControlSupport::noReply})
        if (toString(s) == text) return s;
    return std::nullopt;
}

std::string toString(DisplayDimmingChoice choice) {
    switch (choice) {
    case DisplayDimmingChoice::automatic: return "automatic";
    case DisplayDimmingChoice::hardware: return "hardware";
    case DisplayDimmingChoice::gamma: return "gamma";
    case DisplayDimmingChoice::overlay: return "overlay";
    }
    return "automatic";
}

const std::vector<DisplayDimmingChoice>& allDisplayDimmingChoices() {
    // displayDimmingChoiceFrom searches this list, so a choice left out of it could be written but
    // not read back.
    static const std::vector<DisplayDimmingChoice> all{DisplayDimmingChoice::automatic, DisplayDimmingChoice::hardware,
                                                       DisplayDimmingChoice::gamma, DisplayDimmingChoice::overlay};
    return all;
}

std::optional<DisplayDimmingChoice> displayDimmingChoiceFrom(const std::string& text) {
    for (auto c : allDisplayDimmingChoices())
        if (toString(c) == text) return c;
    return std::nullopt;
}

json DisplayPreferences::toJSON() const {
    json object = {{"dimming", toString(dimming)}, {"softwareLevel", softwareLevel}, {"relaxedTiming", relaxedTiming}};
    if (brightness) object["brightness"] = *brightness;
    if (contrast) object["contrast"] = *contrast;
    if (volume) object["volume"] = *volume;
    if (muted) object["muted"] = *muted;
    if (ddcSilent) object["ddcSilent"] = *ddcSilent;
    return object;
}

// The three required keys are checked one by one, and null counts as a wrong type for them. Any
// failure returns the reason instead of a partly filled object.
std::expected<DisplayPreferences, std::string> DisplayPreferences::fromJSON(const json& object) {
    if (!object.is_object()) return std::unexpected("a display's preferences are an object");
    DisplayPreferences p;
    auto dimming = object.find("dimming");
    if (dimming == object.end() || !dimming->is_string()) return std::unexpected("“dimming” is missing or not a text");
    auto choice = displayDimmingChoiceFrom(dimming->get<std::string>());
    if (!choice) return std::unexpected("unknown dimming “" + dimming->get<std::string>() + "”");
    p.dimming = *choice;
    auto level = object.find("softwareLevel");
    if (level == object.end() || !level->is_number()) return std::unexpected("“softwareLevel” is missing or not a number");
    p.softwareLevel = level->get<double>();
    auto relaxed = object.find("relaxedTiming");
    if (relaxed == object.end() || !relaxed->is_boolean()) return std::unexpected("“relaxedTiming” is missing or not a Boolean");
    p.relaxedTiming = relaxed->get<bool>();
    std::string error;
    // The chain stops at the first failure, so `error` describes the first bad key in this order.
    if (!readOptional(object, "brightness", p.brightness, error) || !readOptional(object, "contrast", p.contrast, error) ||
        !readOptional(object, "volume", p.volume, error) || !readOptional(object, "muted", p.muted, error) ||
        !readOptional(object, "ddcSilent", p.ddcSilent, error))
        return std::unexpected(error);
    return p;
}

std::uint16_t rawLevel(std::uint16_t maximum, double level) {
    // A maximum of 0 would turn every level into 0, so 100 stands in: level 0.5 gives 50. With a
    // maximum of 255 the same level gives 127.5, rounded to 128.
    const double m = maximum == 0 ? 100 : maximum;
    return static_cast<std::uint16_t>(std::round(m * clamped(level)));
}

// Maps 0…1 linearly onto 0.2…1, so level 0.5 gives 0.6; NaN is treated like 0.
double dimmingFactor(double level) {
    if (std::isnan(level) || level <= 0) return 0.2;
    return 0.2 + 0.8 * std::min(level, 1.0);
}

std::vector<float> dimmedTable(const std::vector<float>& table, double level) {
    const auto factor = static_cast<float>(dimmingFactor(level));
    std::vector<float> out;
    out.reserve(table.size());
    for (float entry : table) {
        const float product = entry * factor;
        // The negated comparison also catches NaN, which would fail a plain `product <= 0` test
        // and get through.
        out.push_back(!(product > 0) ? 0.0f : (product > 1 ? 1.0f : product));
    }
    return out;
}

// Moves to the neighbouring mark instead of adding a step, so a level between marks lands on one.
// With steps of 1/16, level 0.53 is 8.48 marks: up gives 9/16, down gives 8/16.
double step(DisplayStepDirection direction, double level, double stepSize) {
    const double n = std::round(1.0 / stepSize);
    const double x = clamped(level) * n;
    // The small tolerance treats a level a rounding error away from a mark as being on it. At
    // 7.9999999 marks, up goes to 9; without the tolerance it would go to 8 and hardly move.
    const double y = direction == DisplayStepDirection::up ? std::floor(x + 0.000001) + 1 : std::ceil(x - 0.000001) - 1;
    const double r = y / n;
    // A step size of 0 makes n infinite and the quotient NaN.
    if (std::isnan(r)) return 0;
    // A step beyond either end stays there: 17/16 becomes 1 and -1/16 becomes 0.
    return clamped(r);
}

}  // namespace kelvory
