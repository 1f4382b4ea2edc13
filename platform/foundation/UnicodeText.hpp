#pragma once

#include <compare>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvory {

// The platform's string operations, done by ICU. Texts come in and go out as UTF-8; an
// ill-formed byte sequence in the input reads as U+FFFD, so the output is always valid.
struct UnicodeText {
    // The text's Unicode scalars.
    static std::u32string scalars(std::string_view text);
    // Scalars back to UTF-8; a surrogate or a value past U+10FFFF becomes U+FFFD.
    static std::string utf8(std::u32string_view scalars);
    // One scalar appended as UTF-8, the same way, without a round through ICU.
    static void appendUTF8(std::string& out, char32_t scalar);
    // The first scalar of the text, or nothing when it is empty.
    static std::optional<char32_t> firstScalar(std::string_view text);

    // Full case mapping without a locale's tailoring: "Straße" → "STRASSE", "İ" → "i̇",
    // a final capital sigma lower-cases to "ς".
    static std::string lowercased(std::string_view text);
    static std::string uppercased(std::string_view text);
    // Full case folding, the form caseless comparisons use ("ß" → "ss").
    static std::string caseFolded(std::string_view text);

    // Scalars cut from both ends: spaces (general category Zs) and tab ...
    static std::string trimmingWhitespace(std::string_view text);
    // ... or those plus line separators: U+000A–U+000D, U+0085, U+2028, U+2029.
    static std::string trimmingWhitespaceAndNewlines(std::string_view text);
    // Pieces between runs of whitespace characters (the White_Space property of a character's
    // first scalar); empty pieces are dropped.
    static std::vector<std::string> splitAtWhitespace(std::string_view text);

    // User-perceived characters (extended grapheme clusters): "e" + U+0301, a family emoji
    // joined by ZWJ and a flag each count as one.
    static std::size_t graphemeCount(std::string_view text);
    static std::vector<std::string> graphemes(std::string_view text);
    // The first `count` characters (all of the text when it has fewer).
    static std::string prefixGraphemes(std::string_view text, std::size_t count);

    // Scalar classes. A letter is a scalar with the Alphabetic property and a number one with
    // a numeric type (as the platform's Character.isLetter and isNumber read a character's
    // first scalar); a decimal digit is general category Nd; a mark is M*.
    static bool isLetter(char32_t scalar);
    static bool isNumber(char32_t scalar);
    static bool isDecimalDigit(char32_t scalar);
    static bool isMark(char32_t scalar);
    static bool isAlphanumeric(char32_t scalar);  // letter or number
    static bool isWhitespace(char32_t scalar);    // White_Space property
    static bool isNewline(char32_t scalar);       // U+000A–U+000D, U+0085, U+2028, U+2029

    // Normalization forms and canonical equivalence: "é" equals "e" + U+0301.
    static std::string nfc(std::string_view text);
    static std::string nfd(std::string_view text);
    static bool canonicallyEqual(std::string_view a, std::string_view b);

    // Finder's name ordering in the current locale: letters compare ignoring case and accents
    // first, runs of digits by their value ("file2" < "file10"); case and accents only break
    // ties, and texts that are still equal are ordered by code point, so only canonically
    // equivalent texts compare equal.
    static std::weak_ordering localizedStandardCompare(std::string_view a, std::string_view b);
    static bool localizedStandardLess(std::string_view a, std::string_view b) {
        return localizedStandardCompare(a, b) < 0;
    }

    // Ordering after full case folding and canonical decomposition, by code point:
    // "STRASSE" and "straße" are the same.
    static std::weak_ordering caseInsensitiveCompare(std::string_view a, std::string_view b);
    static bool equalIgnoringCase(std::string_view a, std::string_view b) {
        return caseInsensitiveCompare(a, b) == 0;
    }

    // Whether `needle` occurs in `text` ignoring case (full folding; accents still count and
    // canonically equivalent forms match), starting and ending on character boundaries.
    // An empty needle is never contained.
    static bool localizedCaseInsensitiveContains(std::string_view text, std::string_view needle);
};

}  // namespace kelvory
