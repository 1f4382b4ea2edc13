/*
 * Pins down the behaviour of ControlValue, a value that holds null, a boolean, a number, a string,
 * an array or an object. The tests follow it through indented text for people, scalar text,
 * equality, JSON in both directions and typed access. Rendering and scalar text are driven by
 * tables of cases, while the JSON tests share a helper that parses text and decodes it. Member
 * order is a common thread: objects compare equal whatever order they were written in, and their
 * output is sorted by key.
 */
#include "control/ControlValue.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

namespace kelvory {
namespace {

// Parses the text and then decodes the document's reader. EXPECT is used because the fatal ASSERT
// macros need a void function; after a failure the caller gets a default value and carries on,
// with the offending text already reported.
ControlValue decoded(std::string_view text) {
    auto document = JSONDocument::parse(text);
    EXPECT_TRUE(document) << text;
    if (!document) return ControlValue();
    auto value = ControlValue::decoding(document->reader());
    EXPECT_TRUE(value) << text;
    return value.value_or(ControlValue());
}

TEST(ControlValueRenderTest, TextFromOutsideCannotDriveTheTerminal) {
    // A name as a hostile package.json could give it: retitle the window, ring, recolour, reorder.
    const std::string hostile = "\x1b]0;PWNED\x07\x1b[31mshop\u202e\xc2\x85\tx\ny\x7f";
    // The second member carries an escape sequence in its key, since keys reach the terminal just
    // as values do.
    const ControlValue value = ControlValue::object({{"servers", ControlValue::array({ControlValue::object({{"name", hostile}})})},
                                                     {"note\x1b[2J", "caf\u00e9 \u2014 fine"}});
    EXPECT_EQ(value.rendered(0),
              "note\\x1b[2J: caf\u00e9 \u2014 fine\n"
              "servers:\n"
              "  -\n"
              "    name: \\x1b]0;PWNED\\x07\\x1b[31mshop\\u{202e}\\u{85}\\tx\\ny\\x7f");
    // A lone scalar and a scalar in an array are checked separately, because neither is printed as
    // an object member.
    EXPECT_EQ(ControlValue(hostile).rendered(0).find('\x1b'), std::string::npos);
    EXPECT_EQ(ControlValue::array({hostile}).rendered(0).find('\x07'), std::string::npos);
}

TEST(ControlValueRenderTest, WorkedExampleGivesFourteenLines) {
    const ControlValue value = ControlValue::object({
        {"name", "Fans"},
        {"running", true},
        {"speed", 2400},
        {"ratio", ControlValue::number(0.5)},
        {"fans", ControlValue::array({
                     ControlValue::object({{"id", 0}, {"rpm", 1200}}),
                     ControlValue::object({{"id", 1}, {"rpm", ControlValue::number(1250.5)}}),
                 })},
        {"tags", ControlValue::Array{}},
        {"extra", nullptr},
    });
    // Members come out sorted by key, not in the order given above. Each level adds two spaces:
    // the dashes under fans sit at level 1, and the members of each element at level 2, four
    // spaces in. There is no newline after the last line.
    EXPECT_EQ(value.rendered(0),
              "extra: null\n"
              "fans:\n"
              "  -\n"
              "    id: 0\n"
              "    rpm: 1200\n"
              "  -\n"
              "    id: 1\n"
              "    rpm: 1250.5\n"
              "name: Fans\n"
              "ratio: 0.5\n"
              "running: yes\n"
              "speed: 2400\n"
              "tags:\n"
              "  []");
}

struct RenderCase {
    const char* label;
    ControlValue value;
    // Starting depth, at two spaces per level, so level 2 puts four spaces before a scalar.
    std::size_t level;
    const char* text;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// RenderCase. It makes a failing case show its label.
void PrintTo(const RenderCase& c, std::ostream* out) { *out << c.label; }

class ControlValueRenderCases : public ::testing::TestWithParam<RenderCase> {};

TEST_P(ControlValueRenderCases, RendersAsShown) {
    EXPECT_EQ(GetParam().value.rendered(GetParam().level), GetParam().text) << GetParam().label;
}

// In an array, a scalar shares the line with its dash, while a nested array or object leaves the
// dash alone and starts one level deeper. Empty containers still print a pair of brackets, so they
// can't be mistaken for missing values. Keys sort by code point: B (0x42) and C (0x43) precede a
// (0x61), and é (0xE9) follows z (0x7A).
INSTANTIATE_TEST_SUITE_P(
    Shapes, ControlValueRenderCases,
    ::testing::Values(
        RenderCase{"top-level bool", true, 0, "yes"},
        RenderCase{"top-level number", 2400, 0, "2400"},
        RenderCase{"top-level empty object", ControlValue::Object{}, 0, "{}"},
        RenderCase{"top-level empty array", ControlValue::Array{}, 0, "[]"},
        RenderCase{"scalar at a level is padded", "x", 2, "    x"},
        RenderCase{"string is neither quoted nor escaped", "a \"b\"\\n", 0, "a \"b\"\\n"},
        RenderCase{"array of scalars", ControlValue::array({1, "two", false, nullptr}), 0, "- 1\n- two\n- no\n- null"},
        RenderCase{"array holding an empty array", ControlValue::array({ControlValue::Array{}}), 0, "-\n  []"},
        RenderCase{"array holding an empty object at level 1", ControlValue::array({ControlValue::Object{}}), 1,
                   "  -\n    {}"},
        RenderCase{"array of arrays", ControlValue::array({ControlValue::array({1, 2}), 3}), 0, "-\n  - 1\n  - 2\n- 3"},
        RenderCase{"member holding an empty object", ControlValue::object({{"key", ControlValue::Object{}}}), 0,
                   "key:\n  {}"},
        RenderCase{"keys in code-point order", ControlValue::object({{"a", 1}, {"B", 2}, {"C", 3}}), 0,
                   "B: 2\nC: 3\na: 1"},
        RenderCase{"non-ASCII keys after ASCII", ControlValue::object({{"é", 1}, {"z", 2}}), 0, "z: 2\né: 1"},
        RenderCase{"nested object at level 1", ControlValue::object({{"o", ControlValue::object({{"k", "v"}})}}), 1,
                   "  o:\n    k: v"}));

struct ScalarCase {
    ControlValue value;
    const char* text;
    const char* label = nullptr;  // when the text alone doesn't tell the cases apart
};

// Falls back to the expected text when there is no label. Labels matter for the empty string, the
// array and the object, which all expect empty text.
void PrintTo(const ScalarCase& c, std::ostream* out) { *out << (c.label ? c.label : c.text); }

class ControlValueScalarText : public ::testing::TestWithParam<ScalarCase> {};

TEST_P(ControlValueScalarText, FollowsTheNumberRules) {
    EXPECT_EQ(GetParam().value.scalarText(), GetParam().text);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInfinity = std::numeric_limits<double>::infinity();

// Whole numbers below 1e15 in magnitude print without a fraction, so 2.0 gives 2 and negative zero
// loses its sign. 999999999999999.5 is under that limit but not whole, so it keeps its fraction. A
// nan prints without a sign, whereas infinity keeps it. Arrays and objects have no scalar text and
// give an empty string.
INSTANTIATE_TEST_SUITE_P(
    Scalars, ControlValueScalarText,
    ::testing::Values(
        ScalarCase{true, "yes"}, ScalarCase{false, "no"}, ScalarCase{nullptr, "null"},
        ScalarCase{"", "", "empty string"}, ScalarCase{3, "3"}, ScalarCase{-12, "-12"},
        ScalarCase{ControlValue::number(2.0), "2"}, ScalarCase{ControlValue::number(-0.0), "0", "negative zero"},
        ScalarCase{ControlValue::number(0.5), "0.5"}, ScalarCase{ControlValue::number(2.5), "2.5"},
        ScalarCase{ControlValue::number(-2.5), "-2.5"}, ScalarCase{ControlValue::number(0.1), "0.1"},
        ScalarCase{ControlValue::number(999999999999999.0), "999999999999999"},
        ScalarCase{ControlValue::number(-999999999999999.0), "-999999999999999"},
        // 1e15 and beyond go through the platform's double text.
        ScalarCase{ControlValue::number(1e15), "1000000000000000.0"},
        ScalarCase{ControlValue::number(-1e15), "-1000000000000000.0"},
        ScalarCase{ControlValue::number(1e16), "1e+16"},
        ScalarCase{ControlValue::number(999999999999999.5), "999999999999999.5"},
        ScalarCase{ControlValue::number(0.00001), "1e-05"},
        ScalarCase{ControlValue::number(kNaN), "nan"},
        ScalarCase{ControlValue::number(-kNaN), "nan", "negative nan"},
        ScalarCase{ControlValue::number(kInfinity), "inf"}, ScalarCase{ControlValue::number(-kInfinity), "-inf"},
        ScalarCase{ControlValue::Array{}, "", "array"}, ScalarCase{ControlValue::Object{}, "", "object"}));

TEST(ControlValueEqualityTest, ComparesByValue) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(ControlValue(3), ControlValue::number(3.0));
    EXPECT_EQ(ControlValue::number(0.0), ControlValue::number(-0.0));
    // Follows the floating-point rule that nan equals nothing, itself included, so a value holding
    // one can't be checked with EXPECT_EQ.
    EXPECT_NE(ControlValue::number(nan), ControlValue::number(nan));
    // Values of different kinds are never equal here, even where C++ would convert one to the
    // other, as with true and 1.
    EXPECT_NE(ControlValue(true), ControlValue(1));
    EXPECT_NE(ControlValue("1"), ControlValue(1));
    EXPECT_NE(ControlValue(nullptr), ControlValue(false));
    EXPECT_EQ(ControlValue("caf\u00e9"), ControlValue("cafe\u0301"));  // canonical equivalence
    EXPECT_NE(ControlValue("cafe"), ControlValue("caf\u00e9"));
    EXPECT_NE(ControlValue::array({1, 2}), ControlValue::array({2, 1}));
    EXPECT_EQ(ControlValue::object({{"a", 1}, {"b", 2}}), ControlValue::object({{"b", 2}, {"a", 1}}));
    EXPECT_NE(ControlValue::object({{"a", 1}}), ControlValue::object({{"a", 1}, {"b", 2}}));
    // Keys match under canonical equivalence too: U+00E9 equals e followed by the combining accent
    // U+0301.
    EXPECT_EQ(ControlValue::object({{"caf\u00e9", 1}}), ControlValue::object({{"cafe\u0301", 1}}));
    EXPECT_NE(ControlValue::Array{}, ControlValue::Object{});
}

TEST(ControlValueJSONTest, DecodesEachKindWithoutConfusingThem) {
    // The kind is checked as well as the value, since true and 1 must stay apart after decoding.
    EXPECT_EQ(decoded("true").kind(), ControlValue::Kind::boolean);
    EXPECT_EQ(decoded("1"), ControlValue(1));
    EXPECT_EQ(decoded("1").kind(), ControlValue::Kind::number);
    EXPECT_EQ(decoded("1.5"), ControlValue::number(1.5));
    EXPECT_EQ(decoded("\"1\""), ControlValue("1"));
    EXPECT_EQ(decoded("[]"), ControlValue::Array{});
    EXPECT_EQ(decoded("{}"), ControlValue::Object{});
    EXPECT_TRUE(decoded("null").isNull());
    EXPECT_EQ(decoded(R"({"a":[1,{"b":null}],"c":"x"})"),
              ControlValue::object({{"a", ControlValue::array({1, ControlValue::object({{"b", nullptr}})})}, {"c", "x"}}));
}

TEST(ControlValueJSONTest, EncodesPlainValuesThroughThePlatformEncoder) {
    const ControlValue value = ControlValue::object(
        {{"b", "x/y"}, {"a", ControlValue::array({1, ControlValue::number(2.5), true, nullptr})}, {"n", ControlValue::number(2000.0)}});
    // By default the keys are sorted, the slash is escaped and 2000.0 is written without a
    // fraction. The "?" fallback turns a failed encode into an ordinary mismatch.
    EXPECT_EQ(value.encoded().value_or("?"), R"({"a":[1,2.5,true,null],"b":"x\/y","n":2000})");

    // The pretty form puts a space on both sides of the colon and a blank line inside an empty
    // array; the last option leaves the slash in a/b alone.
    JSONEncoder pretty({.prettyPrinted = true, .sortedKeys = true, .withoutEscapingSlashes = true});
    EXPECT_EQ(ControlValue::object({{"p", "a/b"}, {"e", ControlValue::Array{}}}).encoded(pretty).value_or("?"),
              "{\n  \"e\" : [\n\n  ],\n  \"p\" : \"a/b\"\n}");
}

TEST(ControlValueJSONTest, RoundTripsThroughText) {
    // -0.25 is exact in binary, so the comparison after the round trip needs no tolerance. The
    // string mixes a non-ASCII letter with a newline, which JSON must escape.
    const ControlValue value = ControlValue::object(
        {{"list", ControlValue::array({ControlValue::number(-0.25), "é\n", ControlValue::Object{}})},
         {"flag", false},
         {"none", nullptr}});
    const auto text = value.encoded();
    ASSERT_TRUE(text);
    EXPECT_EQ(decoded(*text), value);
}

// JSON has no notation for infinity or nan. One such number deep inside an array makes the whole
// encode come back empty instead of producing partial text.
TEST(ControlValueJSONTest, NonFiniteNumberCannotBeEncoded) {
    const auto nested = ControlValue::object(
        {{"a", ControlValue::array({ControlValue::number(std::numeric_limits<double>::infinity())})}});
    EXPECT_FALSE(nested.encoded());
    EXPECT_FALSE(ControlValue::number(std::nan("")).encoded());
}

TEST(ControlValueAccessTest, ReadsOnlyTheMatchingKind) {
    const ControlValue object = ControlValue::object({{"k", "v"}});
    // Has to be fatal, because the next line dereferences the pointer.
    ASSERT_NE(object.member("k"), nullptr);
    EXPECT_EQ(*object.member("k")->stringValue(), "v");
    EXPECT_EQ(object.member("missing"), nullptr);
    EXPECT_EQ(ControlValue("k").member("k"), nullptr);
    // Asking for the wrong kind gives nullopt or a null pointer and never converts, so true is not
    // read as 1, nor 7 as a boolean.
    EXPECT_EQ(ControlValue(true).numberValue(), std::nullopt);
    EXPECT_EQ(ControlValue(7).numberValue(), 7.0);
    EXPECT_EQ(ControlValue(7).boolValue(), std::nullopt);
    EXPECT_EQ(ControlValue(7).arrayValue(), nullptr);
}

TEST(ControlValueDeathTest, RepeatedKeyInALiteralStops) {
    // The statement runs in a child process, which must die with this text on its standard error.
    // A repeated key therefore ends the program; neither value silently wins.
    EXPECT_DEATH(ControlValue::object({{"a", 1}, {"a", 2}}), "given twice");
}

}  // namespace
}  // namespace kelvory
