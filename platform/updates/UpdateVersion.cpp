/*
 * Splits both versions into runs of digits and runs of letters and compares them pair by pair from
 * the left; the first pair that differs decides. Numbers are never converted to an integer type:
 * once leading zeros are gone the longer digit run is the larger, so no length can overflow. The
 * runs are views into the caller's strings and are used only during the call.
 */
#include "platform/updates/UpdateVersion.hpp"

#include <vector>

namespace kelvory {

namespace {

struct Token {
    bool number = false;
    std::string_view text;  // digits without leading zeros for numbers
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSeparator(char c) { return c == '.' || c == '-' || c == '_' || c == '+' || c == ' '; }

std::vector<Token> tokens(std::string_view version) {
    std::vector<Token> out;
    std::size_t i = 0;
    while (i < version.size()) {
        if (isSeparator(version[i])) {
            ++i;
            continue;
        }
        const bool number = isDigit(version[i]);
        std::size_t end = i;
        while (end < version.size() && !isSeparator(version[end]) && isDigit(version[end]) == number) ++end;
        auto text = version.substr(i, end - i);
        // One digit stays, so "000" becomes "0" and equals the part filled in for a missing
        // number.
        if (number) {
            while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
        }
        out.push_back({number, text});
        i = end;
    }
    return out;
}

int sign(int value) { return (value > 0) - (value < 0); }

int compareTokens(const Token& a, const Token& b) {
    if (a.number != b.number) return a.number ? 1 : -1;
    if (a.number && a.text.size() != b.text.size()) return a.text.size() < b.text.size() ? -1 : 1;
    return sign(a.text.compare(b.text));
}

}  // namespace

int compareUpdateVersions(std::string_view a, std::string_view b) {
    const auto left = tokens(a);
    const auto right = tokens(b);
    // Stands in for the side that has run out. The two checks in the loop leave it only numbers to
    // meet: "1.0" against "1" compares 0 with 0 and goes on.
    static constexpr Token zero{true, "0"};
    for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        const bool hasLeft = i < left.size();
        const bool hasRight = i < right.size();
        // A letter part against nothing: the version with the letters is a pre-release.
        if (!hasLeft && !right[i].number) return 1;
        if (!hasRight && !left[i].number) return -1;
        if (int order = compareTokens(hasLeft ? left[i] : zero, hasRight ? right[i] : zero)) return order;
    }
    return 0;
}

}  // namespace kelvory
