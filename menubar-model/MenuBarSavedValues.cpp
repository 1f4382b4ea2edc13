/*
 * Matches saved position values with the icons on screen and discards those that contradict the
 * screen order. appKeys strips the key prefixes to get item names and notes the hidden ones;
 * values then hands an application's visible positions to its identifiers, menu extras by name
 * first and the other icons by order. trusted compares across applications and drops an
 * application as a whole when its values rise from left to right. An icon without a usable value
 * keeps an empty entry, so the results stay parallel to the input.
 */
#include "menubar-model/MenuBarSavedValues.hpp"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <string_view>

namespace kelvory {

namespace MenuBarSavedValues {

namespace {

// substr stops at the end of the text, so a text shorter than the prefix simply compares unequal.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string lowercased(const std::string& text) {
    auto s = icu::UnicodeString::fromUTF8(text);
    // The root locale keeps the result independent of the user's language; Turkish rules would
    // turn "I" into a dotless i and break the name comparison.
    s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

// Every character a Unicode number (a numeric type): decimal digits, and also "½" or "Ⅻ".
bool allNumeric(std::string_view text) {
    const auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    for (int32_t i = 0; i < s.length();) {
        const UChar32 c = s.char32At(i);
        if (u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) == U_NT_NONE) return false;
        // Steps by code point, since a character outside the basic plane takes two UTF-16 units.
        i = s.moveIndex32(i, 1);
    }
    return true;
}

}  // namespace

const std::map<std::string, std::string>& menuExtraAliases() {
    static const std::map<std::string, std::string> aliases{{"controlcenter", "bentobox"}};
    return aliases;
}

std::map<std::string, double> AppKeys::visiblePositions() const {
    std::map<std::string, double> visible;
    for (const auto& [name, value] : positions)
        if (!hidden.contains(name)) visible.emplace(name, value);
    return visible;
}

AppKeys appKeys(const std::map<std::string, double>& positionTable, const std::map<std::string, bool>& visibilityTable) {
    AppKeys keys;
    const std::string_view position = positionKeyPrefix;
    for (const auto& [key, value] : positionTable)
        if (startsWith(key, position)) keys.positions[key.substr(position.size())] = value;
    for (const auto& [key, visible] : visibilityTable) {
        // Only an explicit false hides a name; one without a visibility key stays visible. A false
        // under either prefix is enough.
        if (visible) continue;
        for (std::string_view prefix : visibilityKeyPrefixes) {
            if (startsWith(key, prefix)) {
                keys.hidden.insert(key.substr(prefix.size()));
                break;
            }
        }
    }
    return keys;
}

std::string normalizedName(const std::string& name) {
    const auto lower = lowercased(name);
    const auto dash = lower.rfind('-');
    if (dash == std::string::npos) return lower;
    const std::string_view rest = std::string_view(lower).substr(dash + 1);
    // Only the last dash counts: "a-1-2" becomes "a-1". A name ending in a dash is kept whole, and
    // the empty check is needed because allNumeric is true for an empty text.
    if (rest.empty() || !allNumeric(rest)) return lower;
    return lower.substr(0, dash);
}

std::optional<std::string> controlCenterName(const std::string& identifier, const std::vector<std::string>& names) {
    const std::string_view prefix = menuExtraPrefix;
    if (!startsWith(identifier, prefix)) return std::nullopt;
    const auto x = lowercased(identifier.substr(prefix.size()));
    // Saved names may be the bare rest, its plural or its "module" form. For
    // "com.apple.menuextra.controlcenter" the alias adds "bentobox", which matches a saved
    // "BentoBox-0".
    std::set<std::string> candidates{x, x + "s", x + "module"};
    if (auto alias = menuExtraAliases().find(x); alias != menuExtraAliases().end()) candidates.insert(alias->second);
    std::optional<std::string> match;
    int matches = 0;
    for (const auto& name : names) {
        if (candidates.contains(normalizedName(name))) {
            match = name;
            ++matches;
        }
    }
    // Two matching names are as useless as none, because nothing here tells which one belongs to
    // the icon.
    if (matches != 1) return std::nullopt;
    return match;
}

std::vector<std::optional<double>> values(const std::vector<std::string>& identifiers, const AppKeys& keys) {
    const auto visible = keys.visiblePositions();
    std::vector<std::string> names;
    for (const auto& [name, value] : visible) names.push_back(name);
    std::vector<std::optional<double>> result(identifiers.size());
    std::set<std::string> used;
    std::vector<std::size_t> plain;
    for (std::size_t i = 0; i < identifiers.size(); ++i) {
        if (startsWith(identifiers[i], menuExtraPrefix)) {
            if (auto name = controlCenterName(identifiers[i], names)) {
                result[i] = visible.at(*name);
                used.insert(*name);
            }
        } else {
            plain.push_back(i);
        }
    }
    std::vector<double> rest;
    for (const auto& [name, value] : visible)
        if (!used.contains(name)) rest.push_back(value);
    // Descending order fits the identifiers' left-to-right order, since a greater value stands
    // further left. Two plain icons and the values 120 and 300 give the left icon 300 and the
    // right one 120. The value of an unmatched menu extra stays in rest, so the counts can differ,
    // and then the plain icons get nothing rather than shifted values.
    std::sort(rest.begin(), rest.end(), std::greater<>());
    if (!plain.empty() && plain.size() == rest.size())
        for (std::size_t k = 0; k < plain.size(); ++k) result[plain[k]] = rest[k];
    return result;
}

std::vector<std::optional<double>> trusted(const std::vector<Reading>& readings,
                                           const std::vector<std::pair<double, double>>& fixed) {
    constexpr long long fixedApp = -1;
    std::set<long long> dropped;
    struct Point {
        double midX;
        double value;
        long long app;
    };
    // Each pass drops at least one more application or ends the loop. The points are rebuilt after
    // a drop because removing them makes new pairs adjacent.
    for (;;) {
        std::vector<Point> points;
        for (const auto& [midX, value] : fixed) points.push_back({midX, value, fixedApp});
        for (const auto& reading : readings)
            if (reading.value && !dropped.contains(reading.app)) points.push_back({reading.midX, *reading.value, reading.app});
        std::stable_sort(points.begin(), points.end(), [](const Point& a, const Point& b) { return a.midX < b.midX; });
        bool found = false;
        for (std::size_t k = 1; k < points.size() && !found; ++k) {
            const auto& left = points[k - 1];
            const auto& right = points[k];
            // Equal values pass; only a rise to the right is a contradiction. Two fixed points are
            // skipped because neither can be dropped, and counting them as found would repeat the
            // loop forever.
            if (!(right.value > left.value) || (left.app == fixedApp && right.app == fixedApp)) continue;
            // Either side may be the wrong one, so both applications go. A fixed point of value
            // 500 with an icon of value 600 to its right drops only the icon's application.
            if (left.app != fixedApp) dropped.insert(left.app);
            if (right.app != fixedApp) dropped.insert(right.app);
            found = true;
        }
        if (!found) break;
    }
    std::vector<std::optional<double>> result;
    result.reserve(readings.size());
    for (const auto& reading : readings)
        result.push_back(dropped.contains(reading.app) ? std::nullopt : reading.value);
    return result;
}

}  // namespace MenuBarSavedValues

}  // namespace kelvory
