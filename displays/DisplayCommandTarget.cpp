/*
 * Turns the text of a display command into a display ID or a fraction. A target is tried as a
 * number against the IDs, then as a whole name in any letter case, and last as part of a
 * normalized name; the first stage that hits decides. Only that last stage can end as ambiguous.
 */
#include "displays/DisplayCommandTarget.hpp"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include "displays/DisplayVolumeTargeting.hpp"
#include "platform/foundation/UnicodeText.hpp"

namespace kelvory::DisplayCommandTarget {

namespace {

// Digits after at most one plus sign, or a minus sign and zeros only; at most 4294967295.
std::optional<std::uint32_t> displayNumber(std::string_view t) {
    bool negative = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    if (t.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + std::uint64_t(c - '0');
        // Checking after each digit keeps the next multiplication far inside 64 bits, however long
        // the text is.
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    // "-0" is accepted as 0, "-5" is refused.
    if (negative && value != 0) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

}  // namespace

Outcome outcome(const std::vector<Candidate>& candidates) {
    if (candidates.empty()) return {};
    std::vector<std::uint32_t> ids;
    for (const auto& c : candidates) ids.push_back(c.id);
    if (ids.size() == 1) return {Outcome::Kind::matched, ids};
    std::ranges::sort(ids);
    return {Outcome::Kind::ambiguous, ids};
}

Outcome resolve(std::string_view text, const std::vector<Candidate>& candidates) {
    const auto t = UnicodeText::trimmingWhitespace(text);
    if (t.empty()) return {};
    // A number that fits no ID falls through, so a display whose name is a number can still be
    // found by it.
    if (const auto number = displayNumber(t))
        for (const auto& c : candidates)
            if (c.id == *number) return {Outcome::Kind::matched, {c.id}};
    for (const auto& c : candidates)
        if (UnicodeText::equalIgnoringCase(c.name, t)) return {Outcome::Kind::matched, {c.id}};
    const auto n = DisplayVolumeTargeting::normalizedName(t);
    // An empty needle would be found in every name and make every candidate match.
    if (n.empty()) return {};
    std::vector<Candidate> equal, containing;
    for (const auto& c : candidates) {
        const auto name = DisplayVolumeTargeting::normalizedName(c.name);
        if (name == n) equal.push_back(c);
        if (name.find(n) != std::string::npos) containing.push_back(c);
    }
    // Names equal after normalizing win over names that merely contain the text, although the
    // equal ones are in both lists.
    return outcome(equal.empty() ? containing : equal);
}

std::optional<double> parsePercent(std::string_view text) {
    std::string t = UnicodeText::trimmingWhitespace(text);
    if (!t.empty() && t.back() == '%') t.pop_back();
    if (t.empty() || t.find('\0') != std::string::npos) return std::nullopt;
    // strtod skips leading white space by itself, so it has to be refused beforehand.
    switch (t.front()) {
        case ' ': case '\t': case '\n': case '\v': case '\f': case '\r': return std::nullopt;
        default: break;
    }
    static locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    // Under a locale with a decimal comma, strtod would stop at the dot of "12.5". uselocale
    // switches the calling thread only, and the previous locale is restored right after.
    const locale_t previous = uselocale(cLocale);
    char* end = nullptr;
    const double value = std::strtod(t.c_str(), &end);
    uselocale(previous);
    // Anything left over refuses the text: "50 %" loses its percent sign, then fails on the
    // remaining space.
    if (end != t.c_str() + t.size()) return std::nullopt;
    if (!std::isfinite(value) || value < 0 || value > 100) return std::nullopt;
    return value / 100;
}

}  // namespace kelvory::DisplayCommandTarget
