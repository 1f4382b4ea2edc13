/*
 * Pins the exact text JSONEncoder writes for nlohmann documents: layout, numbers, escapes, key
 * order, and the errors for values JSON cannot hold. Most tests build or parse a document, pass it
 * to an encoder through the encoded() helpers and compare the whole string, so a change of one
 * space shows up. Tests of failure call encode() directly and inspect the error. The input type
 * matters: json holds object keys sorted in a std::map, while ordered_json keeps insertion order,
 * so only the latter can show whether the encoder itself sorts.
 */
#include "platform/foundation/JSONEncoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace kelvory {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

const JSONEncoder kCompact;
const JSONEncoder kPretty({.prettyPrinted = true});
const JSONEncoder kPrettySorted({.prettyPrinted = true, .sortedKeys = true});

// A failed encode is recorded without ending the test, and the placeholder keeps the caller from
// reading a value that is not there. The error text is evaluated only when the check fails,
// because gtest skips the streamed part on success.
std::string encoded(const JSONEncoder& encoder, const json& document) {
    auto text = encoder.encode(document);
    EXPECT_TRUE(text) << text.error().description();
    return text.value_or("<failed>");
}

// Without this overload an ordered_json argument would convert to json, which sorts the keys
// before the encoder sees them.
std::string encoded(const JSONEncoder& encoder, const ordered_json& document) {
    auto text = encoder.encode(document);
    EXPECT_TRUE(text) << text.error().description();
    return text.value_or("<failed>");
}

TEST(JSONEncoderTest, CompactFormHasNoSpaces) {
    // The keys come out as a, b although sortedKeys is off: parsing into json has already put them
    // in map order.
    EXPECT_EQ(encoded(kCompact, json::parse(R"({"b":[1,2],"a":1})")), R"({"a":1,"b":[1,2]})");
    EXPECT_EQ(encoded(kCompact, json::object()), "{}");
    EXPECT_EQ(encoded(kCompact, json::array()), "[]");
    EXPECT_EQ(encoded(kCompact, json::parse(R"({"a":{},"b":[[],{}],"c":null,"d":true,"e":false})")),
              R"({"a":{},"b":[[],{}],"c":null,"d":true,"e":false})");
}

TEST(JSONEncoderTest, TopLevelFragmentsAreWritten) {
    EXPECT_EQ(encoded(kPretty, json(nullptr)), "null");
    EXPECT_EQ(encoded(kPretty, json(true)), "true");
    EXPECT_EQ(encoded(kPretty, json(42)), "42");
    EXPECT_EQ(encoded(kPretty, json("a/b")), R"("a\/b")");
}

TEST(JSONEncoderTest, PrettyFormIndentsTwoSpacesWithSpacedColons) {
    EXPECT_EQ(encoded(kPretty, json::parse(R"({"a":1,"b":[1,2]})")),
              "{\n  \"a\" : 1,\n  \"b\" : [\n    1,\n    2\n  ]\n}");
    EXPECT_EQ(encoded(kPretty, json::parse(R"([{"x":{"y":[true]}},"s"])")),
              "[\n"
              "  {\n"
              "    \"x\" : {\n"
              "      \"y\" : [\n"
              "        true\n"
              "      ]\n"
              "    }\n"
              "  },\n"
              "  \"s\"\n"
              "]");
}

TEST(JSONEncoderTest, PrettyEmptyContainersKeepBothLineBreaks) {
    // An empty container gets two line breaks in pretty form. When nested, the blank line carries
    // no indentation and the closing bracket sits at the container's own depth, as in "[\n\n  ]"
    // one level down.
    EXPECT_EQ(encoded(kPretty, json::object()), "{\n\n}");
    EXPECT_EQ(encoded(kPretty, json::array()), "[\n\n]");
    EXPECT_EQ(encoded(kPretty, json::parse(R"({"a":[],"b":{}})")),
              "{\n  \"a\" : [\n\n  ],\n  \"b\" : {\n\n  }\n}");
    EXPECT_EQ(encoded(kPretty, json::parse(R"([[[]]])")), "[\n  [\n    [\n\n    ]\n  ]\n]");
}

struct NumberCase {
    json value;
    const char* text;
};

TEST(JSONEncoderTest, NumbersAsThePlatformWritesThem) {
    // The integer limits show that integers must not pass through double, which would turn
    // 18446744073709551615 into 18446744073709551616. Whole doubles lose their fraction (2000.0
    // gives 2000) up to the 2^53 case, while 1e16 already uses an exponent.
    const NumberCase cases[] = {
        {json(0), "0"},
        {json(-5), "-5"},
        {json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {json(2000.0), "2000"},
        {json(0.5), "0.5"},
        {json(-0.0), "-0"},
        {json(1e16), "1e+16"},
        {json(0.1 + 0.2), "0.30000000000000004"},
        {json(0.00001), "1e-05"},
        {json(0.0001), "0.0001"},
        {json(12345678901234567890.0), "1.2345678901234567e+19"},
        {json(9007199254740992.0), "9007199254740992"},
        {json(3000.5), "3000.5"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(encoded(kCompact, value), text);
        // Repeats each value as an array element, so nested numbers are held to the same text as
        // top-level ones.
        EXPECT_EQ(encoded(kCompact, json::array({value})), fmt::format("[{}]", text));
    }
}

TEST(JSONEncoderTest, NonFiniteNumberFailsTheWholeEncoding) {
    const double values[] = {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                             std::nan("")};
    for (const double value : values) {
        EXPECT_FALSE(kCompact.encode(json(value)));
        // nlohmann reads a brace list made up of string-first pairs as an object, so "1" is a key
        // here and not an array index.
        json document = {{"fans", {{"1", {{"previous", 2400}, {"target", value}}}}}, {"version", 1}};
        const auto result = kPretty.encode(document);
        ASSERT_FALSE(result);
        // The path runs from the outermost key inwards. "previous" is encoded before "target" and
        // must have left the path by the time the error is made.
        EXPECT_EQ(result.error().codingPath, (std::vector<std::string>{"fans", "1", "target"}));
        EXPECT_NE(result.error().description().find("fans.1.target"), std::string::npos);
    }
    EXPECT_EQ(kCompact.encode(json(std::nan(""))).error().description(),
              "Unable to encode Double.nan directly in JSON.");
    // Array elements add their index to the path, so the second element is reported at "1". A
    // top-level value has an empty path and its message has no "at" part.
    EXPECT_EQ(kCompact.encode(json::array({1.0, -std::numeric_limits<double>::infinity()})).error().description(),
              "Unable to encode -Double.infinity directly in JSON (at \"1\").");
}

TEST(JSONEncoderTest, EscapesEveryControlByte) {
    for (int byte = 0; byte < 0x20; ++byte) {
        // The count-and-character constructor gives a one-byte string even for byte 0, where a C
        // string would be empty.
        const std::string text(1, static_cast<char>(byte));
        std::string expected;
        switch (byte) {
            case '\b': expected = R"("\b")"; break;
            case '\f': expected = R"("\f")"; break;
            case '\n': expected = R"("\n")"; break;
            case '\r': expected = R"("\r")"; break;
            case '\t': expected = R"("\t")"; break;
            default: expected = fmt::format("\"\\u{:04x}\"", byte);
        }
        EXPECT_EQ(encoded(kCompact, json(text)), expected) << byte;
    }
    EXPECT_EQ(encoded(kCompact, json("\x1f")), R"("\u001f")");
    EXPECT_EQ(encoded(kCompact, json("\x0b")), R"("\u000b")");
}

TEST(JSONEncoderTest, EscapesQuotesBackslashesAndSlashesOnly) {
    EXPECT_EQ(encoded(kCompact, json(R"(say "hi" \ a/b)")), R"("say \"hi\" \\ a\/b")");
    const JSONEncoder withSlashes({.withoutEscapingSlashes = true});
    EXPECT_EQ(encoded(withSlashes, json("a/b")), R"("a/b")");
    EXPECT_EQ(encoded(withSlashes, json::parse(R"({"x/y":"/"})")), R"({"x/y":"/"})");
    // Keys go through the same escaping as values: x/y is written as x\/y unless
    // withoutEscapingSlashes is set.
    EXPECT_EQ(encoded(kCompact, json::parse(R"({"x/y":"/"})")), R"({"x\/y":"\/"})");
    // DEL and non-ASCII go through untouched.
    EXPECT_EQ(encoded(kCompact, json("\x7f caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80")),
              "\"\x7f caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80\"");
}

TEST(JSONEncoderTest, IllFormedUTF8IsWrittenAsReplacementCharacters) {
    // 0xFF can never occur in UTF-8 and becomes EF BF BD, the bytes of U+FFFD. The literals are
    // split before "b" because a hex escape would otherwise take it as a further digit.
    EXPECT_EQ(encoded(kCompact, json(std::string("a\xFF" "b"))), "\"a\xEF\xBF\xBD" "b\"");
    ordered_json document;
    // 0xC3 opens a two-byte sequence that the end of the key cuts short, which gives one
    // replacement character.
    document[std::string("k\xC3")] = 1;
    EXPECT_EQ(encoded(kCompact, document), "{\"k\xEF\xBF\xBD\":1}");
}

TEST(JSONEncoderTest, SortedKeysFollowUTF8Bytes) {
    ordered_json document;
    for (const char* key : {"b", "\xC3\xA9", "ab", "a", "Z", "_0", "10", "9"}) document[key] = 1;
    // Keys compare byte by byte as unsigned values: "10" precedes "9" because 0x31 is less than
    // 0x39, Z (0x5A) precedes _ (0x5F), and é comes last with its first byte 0xC3. A signed
    // comparison would put é first.
    EXPECT_EQ(encoded(JSONEncoder({.sortedKeys = true}), document),
              "{\"10\":1,\"9\":1,\"Z\":1,\"_0\":1,\"a\":1,\"ab\":1,\"b\":1,\"\xC3\xA9\":1}");
    // Without sorting, an ordered document keeps its declaration order.
    EXPECT_EQ(encoded(kCompact, document),
              "{\"b\":1,\"\xC3\xA9\":1,\"ab\":1,\"a\":1,\"Z\":1,\"_0\":1,\"10\":1,\"9\":1}");
    // A std::map document comes out in the same order.
    EXPECT_EQ(encoded(JSONEncoder({.sortedKeys = true}), json(document)),
              encoded(JSONEncoder({.sortedKeys = true}), document));
}

TEST(JSONEncoderTest, SortingReachesNestedObjectsInPrettyForm) {
    // Both levels are filled in reverse order, so sorting only the outer object would leave z
    // ahead of y and fail.
    ordered_json inner;
    inner["z"] = 1;
    inner["y"] = ordered_json::array({ordered_json::object()});
    ordered_json document;
    document["b"] = inner;
    document["a"] = nullptr;
    EXPECT_EQ(encoded(kPrettySorted, document),
              "{\n"
              "  \"a\" : null,\n"
              "  \"b\" : {\n"
              "    \"y\" : [\n"
              "      {\n\n"
              "      }\n"
              "    ],\n"
              "    \"z\" : 1\n"
              "  }\n"
              "}");
}

TEST(JSONEncoderTest, JSONLineIsCompactSortedAndEndsInANewline) {
    ordered_json document;
    document["version"] = 1;
    document["id"] = 7;
    document["path"] = "/tmp";
    // The line form equals encodeSorted plus one newline, with the keys reordered from version,
    // id, path.
    EXPECT_EQ(encodeJSONLine(document).value(), "{\"id\":7,\"path\":\"\\/tmp\",\"version\":1}\n");
    EXPECT_EQ(encodeSorted(document).value(), "{\"id\":7,\"path\":\"\\/tmp\",\"version\":1}");
    EXPECT_FALSE(encodeJSONLine(json{{"x", std::nan("")}}));
}

TEST(JSONEncoderTest, BinaryValuesAreBase64Text) {
    // Three bytes make four characters: 89 50 4E gives iVBO, and the single byte left over, 47,
    // gives Rw and two padding signs.
    json document = {{"attachment", json::binary({0x89, 'P', 'N', 'G'})}};
    EXPECT_EQ(encoded(kCompact, document), R"({"attachment":"iVBORw=="})");
}

TEST(JSONEncoderTest, ExcessiveNestingFailsInsteadOfOverflowingTheStack) {
    json document = json::array();
    // Each round wraps the tree built so far in one more array. Moving it avoids copying the whole
    // tree every time.
    for (int i = 0; i < 5000; ++i) document = json::array({std::move(document)});
    const auto result = kCompact.encode(document);
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().description().empty());
}

}  // namespace
}  // namespace kelvory
