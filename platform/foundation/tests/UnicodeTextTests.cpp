/*
 * Pins down the text functions of UnicodeText with small tables of literals: case mapping,
 * scalars, trimming, splitting, character counts, classification, equivalence, ordering and
 * search. The tests call static functions and share no state, so each can be read alone.
 * Ill-formed UTF-8 is expected to read as U+FFFD, and functions that cut or search text must
 * respect whole user-perceived characters.
 */
#include "platform/foundation/UnicodeText.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kelvory {
namespace {

struct MappingCase {
    const char* input;
    const char* expected;
};

TEST(UnicodeText, LowercasesWithFullMappingAndNoLocaleTailoring) {
    const MappingCase cases[] = {
        {"HELLO World", "hello world"},
        {"İstanbul", "i\u0307stanbul"},  // dotted capital I keeps its dot as a mark
        {"ISTANBUL", "istanbul"},        // no Turkish dotless i
        {"ΟΔΟΣ", "οδος"},                // final sigma at the end of a word
        {"ΣΑΣ ΣΟΣ", "σας σος"},
        {"Straße", "straße"},
        {"ÅNGSTRÖM", "ångström"},
        {"한국어", "한국어"},  // Hangul has no case
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(UnicodeText::lowercased(c.input), c.expected) << c.input;
}

TEST(UnicodeText, UppercasesWithFullMapping) {
    const MappingCase cases[] = {
        {"Straße", "STRASSE"},
        {"ﬁne", "FINE"},  // ligature expands
        {"istanbul", "ISTANBUL"},
        {"ıi", "II"},  // dotless and dotted small i both become plain I
        {"σας", "ΣΑΣ"},
        {"e\u0301", "E\u0301"},
    };
    // Full mapping can lengthen the text, as when ß becomes SS, so a result can't be written over
    // its input in place. A decomposed e with acute stays two scalars: uppercasing doesn't
    // compose.
    for (const auto& c : cases) EXPECT_EQ(UnicodeText::uppercased(c.input), c.expected) << c.input;
}

TEST(UnicodeText, CaseFoldingExpandsSharpS) {
    EXPECT_EQ(UnicodeText::caseFolded("Straße"), "strasse");
    // Lowercasing would leave σας with a final sigma, but folding turns both small forms into σ,
    // which is why comparisons need folding.
    EXPECT_EQ(UnicodeText::caseFolded("ΣΑΣ"), UnicodeText::caseFolded("σας"));
}

TEST(UnicodeText, IllFormedBytesReadAsReplacementCharacter) {
    // The bytes are a, a C3 cut short by b, then FF, an encoded surrogate and c. The literals are
    // split before b and c because both are hexadecimal digits and would be taken into the escape
    // in front of them.
    const std::string bad = std::string("a\xC3") + "b\xFF\xED\xA0\x80" + "c";
    std::string upper = UnicodeText::uppercased(bad);
    EXPECT_EQ(upper.front(), 'A');
    EXPECT_EQ(upper.back(), 'C');
    EXPECT_NE(upper.find("\uFFFD"), std::string::npos);
    EXPECT_EQ(UnicodeText::trimmingWhitespace(std::string(" \xC0 ")), "\uFFFD");
    // Five holds even if the whole run FF ED A0 80 were read as one mark: a, U+FFFD, b, U+FFFD, c.
    EXPECT_GE(UnicodeText::graphemeCount(bad), 5u);
    EXPECT_FALSE(UnicodeText::canonicallyEqual(bad, "abc"));
    // F0 9F is the start of a four-byte sequence, so the two bytes give one mark and not two.
    EXPECT_EQ(UnicodeText::scalars("\xF0\x9F"), std::u32string(U"\uFFFD"));
}

TEST(UnicodeText, ScalarsRoundTripAndRefuseSurrogates) {
    // A flag is one character to the reader but two scalars, the regional indicators D and E.
    EXPECT_EQ(UnicodeText::scalars("aé🇩🇪"), std::u32string(U"aé\U0001F1E9\U0001F1EA"));
    EXPECT_EQ(UnicodeText::utf8(U"aé\U0001F600"), "aé😀");
    EXPECT_EQ(UnicodeText::utf8(std::u32string{U'x', char32_t(0xD800), char32_t(0x110000)}), "x\uFFFD\uFFFD");
    EXPECT_EQ(UnicodeText::firstScalar("😀x"), U'\U0001F600');
    EXPECT_EQ(UnicodeText::firstScalar(""), std::nullopt);
}

TEST(UnicodeText, TrimsWhitespaceOnly) {
    const MappingCase cases[] = {
        {"  a b  ", "a b"},
        {"\tab\t", "ab"},
        {"\u00A0\u3000\u2009x\u202F", "x"},  // no-break, ideographic, thin and narrow spaces are Zs
        {"\nab\n", "\nab\n"},                // newlines stay
        {" \r\n x \u2028", "\r\n x \u2028"},
        {"\u200Bx", "\u200Bx"},  // zero-width space is not a space separator
        {"   ", ""},
        {"", ""},
    };
    // Trimming stops at the first character that isn't a space or tab, newlines included. In the
    // row that ends with U+2028 the space before it therefore stays, while the one before the
    // carriage return goes.
    for (const auto& c : cases) EXPECT_EQ(UnicodeText::trimmingWhitespace(c.input), c.expected) << c.input;
}

TEST(UnicodeText, TrimsWhitespaceAndNewlines) {
    // Next line, paragraph separator, vertical tab and form feed count as newlines here. The
    // literal is broken before a because \x0C would otherwise take it as another digit.
    const MappingCase cases[] = {
        {" \r\n x y \u2028", "x y"},
        {"\u0085\u2029\x0B\x0C" "a", "a"},
        {"a\n\nb", "a\n\nb"},  // only the ends
        {"\n\t \u00A0", ""},
        {"é\u0301 ", "é\u0301"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UnicodeText::trimmingWhitespaceAndNewlines(c.input), c.expected) << c.input;
    }
}

TEST(UnicodeText, SplitsAtWhitespaceDroppingEmptyPieces) {
    EXPECT_EQ(UnicodeText::splitAtWhitespace("  fan  speed\tcontrol\n"),
              (std::vector<std::string>{"fan", "speed", "control"}));
    // The no-break space and the em space separate words as well, so a split at ASCII blanks would
    // return one piece here.
    EXPECT_EQ(UnicodeText::splitAtWhitespace("a\u00A0b\u2003c"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(UnicodeText::splitAtWhitespace(" \n ").empty());
}

struct GraphemeCase {
    const char* text;
    std::size_t count;
};

TEST(UnicodeText, CountsUserPerceivedCharacters) {
    const GraphemeCase cases[] = {
        {"", 0},
        {"abc", 3},
        {"e\u0301", 1},                                // combining acute
        {"a\u0308\u0301b", 2},                         // two marks on one base
        {"👨‍👩‍👧‍👦", 1},                                       // family joined by ZWJ
        {"🏳️‍🌈", 1},                                        // flag with variation selector and ZWJ
        {"🇩🇪🇫🇷", 2},                                     // two regional-indicator flags
        {"🇩🇪🇫", 2},                                      // a lone regional indicator counts alone
        {"👍🏽", 1},                                        // skin-tone modifier
        {"한국어", 3},                                     // precomposed Hangul syllables
        {"\u1112\u1161\u11AB\u1100\u116E\u11A8", 2},  // conjoining jamo: 한국
        {"\r\n", 1},
    };
    // Marks, modifiers and joiners add bytes and scalars but no characters. Regional indicators
    // pair from the left, so three of them make one flag and one left over.
    for (const auto& c : cases) EXPECT_EQ(UnicodeText::graphemeCount(c.text), c.count) << c.text;
}

TEST(UnicodeText, CutsAtCharacterBoundaries) {
    // The limit counts characters, not bytes or scalars: the joined family uses up one and a the
    // other. A limit past the end gives the whole text.
    EXPECT_EQ(UnicodeText::prefixGraphemes("👨‍👩‍👧‍👦abc", 2), "👨‍👩‍👧‍👦a");
    EXPECT_EQ(UnicodeText::prefixGraphemes("🇩🇪🇫🇷🇮🇹", 2), "🇩🇪🇫🇷");
    EXPECT_EQ(UnicodeText::prefixGraphemes("e\u0301tude", 1), "e\u0301");
    EXPECT_EQ(UnicodeText::prefixGraphemes("abc", 0), "");
    EXPECT_EQ(UnicodeText::prefixGraphemes("abc", 10), "abc");
    EXPECT_EQ(UnicodeText::graphemes("a🇩🇪e\u0301"), (std::vector<std::string>{"a", "🇩🇪", "e\u0301"}));
}

TEST(UnicodeText, ClassifiesScalars) {
    struct Case {
        char32_t scalar;
        bool letter, number, digit, mark;
    };
    // The columns don't exclude each other: the Roman numeral is both letter and number, and the
    // Devanagari sign both letter and mark.
    const Case cases[] = {
        {U'a', true, false, false, false},
        {U'ß', true, false, false, false},
        {U'한', true, false, false, false},
        {U'Σ', true, false, false, false},
        {U'7', false, true, true, false},
        {U'٣', false, true, true, false},        // Arabic-Indic three
        {U'²', false, true, false, false},       // superscript two: a number, not a decimal digit
        {U'Ⅻ', true, true, false, false},        // Roman numeral twelve: alphabetic and numeric
        {U'½', false, true, false, false},
        {U'\u0301', false, false, false, true},  // combining acute
        {U'\u093E', true, false, false, true},   // Devanagari vowel sign: alphabetic mark
        {U'-', false, false, false, false},
        {U' ', false, false, false, false},
        {U'😀', false, false, false, false},
    };
    for (const auto& c : cases) {
        // The cast and std::hex print the failing scalar as its code point, for example 301 for
        // the combining acute.
        EXPECT_EQ(UnicodeText::isLetter(c.scalar), c.letter) << std::hex << uint32_t(c.scalar);
        EXPECT_EQ(UnicodeText::isNumber(c.scalar), c.number) << std::hex << uint32_t(c.scalar);
        EXPECT_EQ(UnicodeText::isDecimalDigit(c.scalar), c.digit) << std::hex << uint32_t(c.scalar);
        EXPECT_EQ(UnicodeText::isMark(c.scalar), c.mark) << std::hex << uint32_t(c.scalar);
        // Derived from the two columns rather than listed: superscript two passes as a number,
        // while the combining acute is neither and fails.
        EXPECT_EQ(UnicodeText::isAlphanumeric(c.scalar), c.letter || c.number) << std::hex << uint32_t(c.scalar);
    }
    EXPECT_TRUE(UnicodeText::isWhitespace(U'\u3000'));
    // A newline is whitespace for this query, although trimmingWhitespace leaves newlines in
    // place. Code that replaces one by the other changes behaviour.
    EXPECT_TRUE(UnicodeText::isWhitespace(U'\n'));
    EXPECT_FALSE(UnicodeText::isWhitespace(U'\u200B'));
    EXPECT_TRUE(UnicodeText::isNewline(U'\u2029'));
    EXPECT_FALSE(UnicodeText::isNewline(U'\t'));
}

TEST(UnicodeText, ComparesByCanonicalEquivalence) {
    EXPECT_TRUE(UnicodeText::canonicallyEqual("caf\u00E9", "cafe\u0301"));
    EXPECT_TRUE(UnicodeText::canonicallyEqual("\uD55C", "\u1112\u1161\u11AB"));         // Hangul syllable
    // Normalising sorts marks by combining class. The dot below has 220 and the acute 230, so both
    // spellings end with the dot first. Two marks of the same class would keep their order and its
    // meaning.
    EXPECT_TRUE(UnicodeText::canonicallyEqual("a\u0301\u0323", "a\u0323\u0301"));      // mark order
    EXPECT_TRUE(UnicodeText::canonicallyEqual("\u212B", "\u00C5"));                    // angstrom sign
    // The ligature has only a compatibility decomposition, which canonical normalising doesn't
    // apply, yet uppercasing does expand it.
    EXPECT_FALSE(UnicodeText::canonicallyEqual("ﬁ", "fi"));                            // only compatible
    EXPECT_FALSE(UnicodeText::canonicallyEqual("cafe", "café"));
    EXPECT_EQ(UnicodeText::nfc("cafe\u0301"), "caf\u00E9");
    EXPECT_EQ(UnicodeText::nfd("caf\u00E9"), "cafe\u0301");
}

TEST(UnicodeText, OrdersNamesTheWayFinderDoes) {
    struct Case {
        const char* smaller;
        const char* larger;
    };
    // Runs of digits compare as numbers, so 2 comes before 10 although the character 1 sorts
    // before 2. Accents are looked at only when the letters are equal and case after that, with
    // the unaccented and the lower-case form first.
    const Case cases[] = {
        {"a2", "a10"},
        {"file2.txt", "file10.txt"},
        {"App 2", "App 10"},
        {"Version 1.9", "Version 1.10"},
        {"apple", "Banana"},  // case does not decide before the letters do
        {"Apple", "banana"},
        {"résumé", "resumes"},  // nor do accents
        {"eclair", "Éclair"},  // ...until everything else is equal
        {"file", "File"},
        {"a", "ab"},
        {"Zebra", "Ω"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(UnicodeText::localizedStandardCompare(c.smaller, c.larger) < 0) << c.smaller << " < " << c.larger;
        // The swapped call must give the opposite sign, since sorting needs an order that doesn't
        // depend on which side an operand stands.
        EXPECT_TRUE(UnicodeText::localizedStandardCompare(c.larger, c.smaller) > 0) << c.larger << " > " << c.smaller;
    }
    EXPECT_TRUE(UnicodeText::localizedStandardCompare("caf\u00E9", "cafe\u0301") == 0);
    // Both read as a followed by the number 1, but zero is kept for canonically equal text.
    // Otherwise their order in a sorted list would depend on the input.
    EXPECT_TRUE(UnicodeText::localizedStandardCompare("a01", "a1") != 0);  // still a fixed order

    std::vector<std::string> names{"item10", "Item 3", "item2", "item1", "Item1"};
    std::stable_sort(names.begin(), names.end(), UnicodeText::localizedStandardLess);
    // Item 3 leads in spite of its number because the space after Item sorts ahead of a digit. For
    // item1 and Item1 only case is left to decide, and lower case comes first.
    EXPECT_EQ(names, (std::vector<std::string>{"Item 3", "item1", "Item1", "item2", "item10"}));
}

TEST(UnicodeText, ComparesIgnoringCaseWithFullFolding) {
    // Folding turns ß into ss, so texts of different length can be equal and a length check
    // beforehand would be wrong.
    EXPECT_TRUE(UnicodeText::equalIgnoringCase("Straße", "STRASSE"));
    EXPECT_TRUE(UnicodeText::equalIgnoringCase("ΟΔΟΣ", "οδος"));
    EXPECT_TRUE(UnicodeText::equalIgnoringCase("Office Monitor", "office monitor"));
    // Folding and canonical equivalence work together here; the next row shows that a missing
    // accent still makes a difference.
    EXPECT_TRUE(UnicodeText::equalIgnoringCase("CAFE\u0301", "café"));
    EXPECT_FALSE(UnicodeText::equalIgnoringCase("cafe", "café"));
    EXPECT_FALSE(UnicodeText::equalIgnoringCase("a", "ab"));
    EXPECT_TRUE(UnicodeText::caseInsensitiveCompare("ALPHA", "beta") < 0);
    EXPECT_TRUE(UnicodeText::caseInsensitiveCompare("b", "A") > 0);
}

TEST(UnicodeText, ContainsIgnoringCase) {
    struct Case {
        const char* text;
        const char* needle;
        bool contained;
    };
    // SS is found in Straße because both sides are folded first, to strasse and ss. In İstanbul
    // the folded capital is an i with a dot mark, and stan begins after that whole character.
    const Case cases[] = {
        {"Kelvory Fan Helper", "fan help", true},
        {"STRASSE", "straße", true},
        {"Straße", "SS", true},
        {"Café Racer", "CAFE\u0301", true},
        {"Café Racer", "cafe", false},  // accents count
        {"cafe\u0301", "cafe", false},  // never half a character
        {"İstanbul", "stan", true},
        {"ΟΔΟΣ ΜΑΚΡΑ", "οδος", true},
        {"abc", "", false},
        {"", "a", false},
        {"abc", "abcd", false},
    };
    // An empty needle counts as not contained, unlike std::string::find, which finds it at
    // position 0. A caller that filters by typed text has to treat the empty field itself.
    for (const auto& c : cases) {
        EXPECT_EQ(UnicodeText::localizedCaseInsensitiveContains(c.text, c.needle), c.contained)
            << c.text << " / " << c.needle;
    }
}

}  // namespace
}  // namespace kelvory
