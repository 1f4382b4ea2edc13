/*
 * Tests the decoding of JSON into typed values and the matching encoding. Text is first parsed
 * into a document, then a JSONReader walks it and gives either a value or a DecodingError with a
 * kind, the path to the place, and a sentence for people. The tests compare those sentences word
 * for word, so a change of wording shows up here. checkField runs one table row for a given type,
 * and the Mode variant with encodeMode and decodeMode serves the tests of one-key enumerations.
 * The last groups cover maps with integer keys, dates, base64 data and UUIDs.
 */
#include "platform/foundation/JSONCoding.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/foundation/JSONEncoder.hpp"

namespace kelvory {
namespace {

using nlohmann::json;
using Kind = DecodingError::Kind;
using namespace std::string_view_literals;

// For texts that should be valid. If one is not, the failure is recorded and null is returned, so
// the test carries on instead of stopping here.
json parsed(std::string_view text) {
    auto document = parseJSON(text);
    EXPECT_TRUE(document) << text;
    return document.value_or(json());
}

// ---- parsing ----

TEST(ParseJSONTest, MalformedInputIsAnErrorNotAnException) {
    // Besides plain syntax errors the list has a byte that is not UTF-8, a raw line break inside a
    // string, text after the end of the document, and 1e400, which is too large for a double.
    for (std::string_view text : {""sv, "{"sv, "[1,]"sv, "{} x"sv, "{'a':1}"sv, "nul"sv, "\"\xFF\""sv,
                                  "\"a\nb\""sv, "1e400"sv, "{\"a\" 1}"sv}) {
        const auto document = parseJSON(text);
        ASSERT_FALSE(document) << text;
        EXPECT_EQ(document.error().kind, Kind::dataCorrupted);
        EXPECT_TRUE(document.error().description().starts_with("The given data was not valid JSON: "))
            << document.error().description();
        EXPECT_TRUE(document.error().description().ends_with(".")) << document.error().description();
    }
}

TEST(ParseJSONTest, DeepNestingIsRefusedButStringsDoNotCount) {
    // A parser that recursed once per bracket could run out of stack on this. It must come back
    // with an error instead.
    EXPECT_FALSE(parseJSON(std::string(100000, '[')));
    // The limit is 512 levels: 512 pass and 513 do not, although both texts are well formed.
    EXPECT_TRUE(parseJSON(std::string(512, '[') + std::string(512, ']')));
    EXPECT_FALSE(parseJSON(std::string(513, '[') + std::string(513, ']')));
    // Brackets within a string are only text, so 2000 of them do not count as depth. The escaped
    // quote near the end must not be taken for the end of the string.
    EXPECT_TRUE(parseJSON("\"" + std::string(2000, '[') + "\\\"\""));
}

TEST(ParseJSONTest, KeepsIntegersAndFloatsApart) {
    // The large number is 2^64 - 1, which fits only an unsigned 64-bit integer. 2.0 stays a float
    // although its value is whole.
    const json document = parsed(R"({"i":2,"f":2.0,"big":18446744073709551615})");
    EXPECT_TRUE(document["i"].is_number_integer());
    EXPECT_TRUE(document["f"].is_number_float());
    EXPECT_TRUE(document["big"].is_number_unsigned());
}

TEST(ParseJSONTest, NegativeZeroKeepsItsSign) {
    // An integer has no negative zero, so a bare -0 must become a float. The other members hold
    // the same two characters where they mean something else: in an exponent, in a string, and at
    // the start of -0.5.
    const json document = parsed(R"({"z":-0,"e":1e-0,"s":"-0","a":[-0 ,-0.5]})");
    EXPECT_TRUE(document["z"].is_number_float());
    EXPECT_TRUE(std::signbit(document["z"].get<double>()));
    EXPECT_EQ(document["e"], 1.0);
    EXPECT_EQ(document["s"], "-0");
    EXPECT_TRUE(std::signbit(document["a"][0].get<double>()));
    EXPECT_EQ(document["a"][1], -0.5);
    // So a double -0.0 reads back as the text it writes.
    EXPECT_EQ(JSONEncoder().encode(parsed("-0")).value(), "-0");
    // A malformed text's error still points into the text as sent.
    EXPECT_EQ(parseJSON("[-0,]").error().description(), parseJSON("[0 ,]").error().description());
}

// ---- typed fields ----

struct FieldCase {
    const char* json;  // the value of "v"
    // Holds either the decoded value or, for a row that must fail, the kind of the error.
    std::variant<std::int64_t, double, bool, std::string, Kind> expected;
};

// T must be one of the value types in FieldCase::expected, and a row that expects success must
// hold exactly that type, or std::get throws.
template <class T>
void checkField(const FieldCase& c) {
    // The value is wrapped as the field "v" of an object, so that each row also goes through key
    // lookup and error paths: the row "2" becomes {"v":2}.
    const json document = parsed(std::string(R"({"v":)") + c.json + "}");
    const auto object = JSONReader(document).objectValue();
    ASSERT_TRUE(object);
    const auto value = object->required<T>("v");
    if (const auto* kind = std::get_if<Kind>(&c.expected)) {
        ASSERT_FALSE(value) << c.json;
        EXPECT_EQ(value.error().kind, *kind) << c.json << ": " << value.error().description();
        EXPECT_EQ(value.error().codingPath, CodingPath{"v"});
        EXPECT_NE(value.error().description().find("\"v\""), std::string::npos) << value.error().description();
    } else {
        ASSERT_TRUE(value) << c.json << ": " << value.error().description();
        // Compared with ==, for which -0.0 and 0.0 are equal. A row with -0.0 therefore checks the
        // value but not its sign.
        EXPECT_EQ(*value, std::get<T>(c.expected)) << c.json;
    }
}

TEST(JSONReaderTest, IntegerFields) {
    // The failures fall into three kinds. A number that has a fraction or lies outside the 64-bit
    // range is corrupted data, a value of another JSON type is a mismatch, and null counts as no
    // value. 9223372036854775808 is one above the largest value that fits.
    const FieldCase cases[] = {
        {"2", std::int64_t{2}},
        {"-0", std::int64_t{0}},
        {"-7", std::int64_t{-7}},
        {"2.0", std::int64_t{2}},  // the platform decoder takes integral floats
        {"1e3", std::int64_t{1000}},
        {"-0", std::int64_t{0}},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"2.5", Kind::dataCorrupted},
        {"9223372036854775808", Kind::dataCorrupted},
        {"1e19", Kind::dataCorrupted},
        {"\"2\"", Kind::typeMismatch},
        {"true", Kind::typeMismatch},
        {"[2]", Kind::typeMismatch},
        {"null", Kind::valueNotFound},
    };
    for (const auto& c : cases) checkField<std::int64_t>(c);
}

TEST(JSONReaderTest, NarrowIntegerFieldsCheckTheirRange) {
    // Each number is read into types that can hold it or just cannot: 255 fits in 8 bits and 256
    // does not, and -1 fits a signed type but no unsigned one. The whole float 3.0 is accepted for
    // a narrow type too.
    const json document = parsed(R"({"byte":255,"over":256,"negative":-1,"float":3.0,"u64":18446744073709551615})");
    const auto object = JSONReader(document).objectValue().value();
    EXPECT_EQ(object.required<std::uint8_t>("byte"), std::uint8_t{255});
    EXPECT_EQ(object.required<std::uint8_t>("float"), std::uint8_t{3});
    EXPECT_EQ(object.required<std::uint64_t>("u64"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(object.required<std::int16_t>("negative"), std::int16_t{-1});
    EXPECT_EQ(object.required<std::uint8_t>("over").error().description(),
              "Parsed JSON number <256> does not fit in UInt8 for key \"over\".");
    EXPECT_EQ(object.required<std::uint32_t>("negative").error().kind, Kind::dataCorrupted);
    EXPECT_EQ(object.required<std::int32_t>("u64").error().kind, Kind::dataCorrupted);
}

TEST(JSONReaderTest, DoubleFields) {
    // 2^64 - 1 has no exact double. The parsed number and the literal both round to 2^64, so they
    // compare equal.
    const FieldCase cases[] = {
        {"2", 2.0},  {"2.5", 2.5},  {"-0.0", -0.0}, {"18446744073709551615", 18446744073709551615.0},
        {"\"2.5\"", Kind::typeMismatch}, {"false", Kind::typeMismatch}, {"null", Kind::valueNotFound},
    };
    for (const auto& c : cases) checkField<double>(c);
}

TEST(JSONReaderTest, BoolAndStringFieldsTakeOnlyTheirOwnType) {
    // No conversion takes place: 1 is not true, and the string "true" is not a boolean.
    const FieldCase bools[] = {{"true", true}, {"false", false}, {"1", Kind::typeMismatch},
                               {"\"true\"", Kind::typeMismatch}, {"null", Kind::valueNotFound}};
    for (const auto& c : bools) checkField<bool>(c);
    const FieldCase strings[] = {{"\"x\\/y\"", std::string("x/y")}, {"\"\"", std::string()},
                                 {"1", Kind::typeMismatch}, {"{}", Kind::typeMismatch},
                                 {"null", Kind::valueNotFound}};
    for (const auto& c : strings) checkField<std::string>(c);
}

TEST(JSONReaderTest, OptionalFieldsTreatMissingAndNullAsAbsent) {
    const json document = parsed(R"({"n":null,"v":3,"s":"x"})");
    const auto object = JSONReader(document).objectValue().value();
    // There are two layers here: the outer result says whether decoding worked, the inner optional
    // whether there was a value. A missing key and null both succeed with an empty optional, but a
    // value of the wrong type is still an error.
    EXPECT_EQ(object.optional<double>("missing").value(), std::nullopt);
    EXPECT_EQ(object.optional<double>("n").value(), std::nullopt);
    EXPECT_EQ(object.optional<double>("v").value(), 3.0);
    const auto wrong = object.optional<double>("s");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, Kind::typeMismatch);
    // contains() looks only for the key, so it tells a null member from a missing one where
    // optional() does not.
    EXPECT_TRUE(object.contains("n"));
    EXPECT_FALSE(object.contains("missing"));
}

TEST(JSONReaderTest, ErrorsNameTheKeyAndWhereItSits) {
    const json document = parsed(R"({"fans":{"1":{"target":"fast"},"2":{}},"list":[1,"x"]})");
    const auto top = JSONReader(document).objectValue().value();
    const auto fans = top.required<JSONObjectReader>("fans").value();

    // The inner result is dereferenced without a check because the document above holds "fans" and
    // "1". Only the last step is meant to fail.
    const auto mismatch = fans.required<JSONObjectReader>("1")->required<double>("target");
    EXPECT_EQ(mismatch.error().description(),
              "Expected to decode Double for key \"fans.1.target\" but found a string instead.");
    EXPECT_EQ(mismatch.error().localizedDescription(),
              "The data couldn’t be read because it isn’t in the correct format.");

    const auto missing = fans.required<JSONObjectReader>("2")->required<double>("target");
    EXPECT_EQ(missing.error().kind, Kind::keyNotFound);
    // The sentence gives the missing key and its container separately, while codingPath holds the
    // container's path with the key at its end.
    EXPECT_EQ(missing.error().description(), "No value associated with key \"target\" in \"fans.2\".");
    EXPECT_EQ(missing.error().codingPath, (CodingPath{"fans", "2", "target"}));
    EXPECT_EQ(missing.error().localizedDescription(), "The data couldn’t be read because it is missing.");

    // At the top level there is no container to name, so the part with "in" is left out.
    EXPECT_EQ(top.required<int>("nothing").error().description(), "No value associated with key \"nothing\".");

    const auto list = top.required("list", [](const JSONReader& r) {
        return r.arrayOf([](const JSONReader& element) { return element.as<int>(); });
    });
    // Array positions count from 0 and become part of the path: "x" is the second element, hence
    // "list.1".
    EXPECT_EQ(list.error().description(), "Expected to decode Int32 for key \"list.1\" but found a string instead.");

    // An error at the root has an empty path, so the sentence mentions no key.
    EXPECT_EQ(JSONReader(document).as<std::string>().error().description(),
              "Expected to decode String but found an object instead.");
}

TEST(JSONReaderTest, ArraysDecodeElementByElement) {
    const json document = parsed(R"([{"name":"a"},{"name":"b"}])");
    // The callback decodes one element and may fail. Here it passes the error of the element on
    // unchanged.
    const auto names = JSONReader(document).arrayOf([](const JSONReader& element) -> Decoded<std::string> {
        auto object = element.objectValue();
        if (!object) return std::unexpected(object.error());
        return object->required<std::string>("name");
    });
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
}

// ---- one-key enumerations ----

// A mode as fan settings hold it: no payload, a labelled field, or an unlabelled value.
struct Automatic {
    // The comparison operators let the tests compare whole Mode values; std::variant needs one for
    // each alternative.
    bool operator==(const Automatic&) const = default;
};
struct Constant {
    double rpm;
    bool operator==(const Constant&) const = default;
};
struct SensorBased {
    std::string sensorID;
    bool operator==(const SensorBased&) const = default;
};
using Mode = std::variant<Automatic, Constant, SensorBased>;

// Each mode becomes an object whose only key is the name of the case. Without payload the value is
// {}, a labelled field keeps its name as in {"rpm":3000}, and an unlabelled value goes under "_0".
json encodeMode(const Mode& mode) {
    if (std::holds_alternative<Automatic>(mode)) return enumCase<json>("automatic");
    if (const auto* constant = std::get_if<Constant>(&mode)) return enumCase<json>("constant", {{"rpm", constant->rpm}});
    return enumCaseUnlabelled<json>("sensorBased", json{{"sensorID", std::get<SensorBased>(mode).sensorID}});
}

Decoded<Mode> decodeMode(const JSONReader& reader) {
    // The index that comes back is the position of the name in this list, so the order here must
    // agree with the switch below.
    auto found = decodeEnumCase(reader, {"automatic", "constant", "sensorBased"});
    if (!found) return std::unexpected(found.error());
    // Asked for before the switch, so a payload that is not an object is refused for each case,
    // even for "automatic", which reads nothing from it.
    auto fields = found->fields();
    if (!fields) return std::unexpected(fields.error());
    // For {"constant":{"rpm":3000}} the index is 1, the field "rpm" gives 3000, and the result is
    // Constant{3000}.
    switch (found->index) {
        case 0: return Automatic{};
        case 1: {
            auto rpm = fields->required<double>("rpm");
            if (!rpm) return std::unexpected(rpm.error());
            return Constant{*rpm};
        }
        // Stands for index 2, "sensorBased". A name added to the list needs a case of its own, or
        // it would be decoded as this one.
        default: {
            auto curve = found->unlabelled<JSONObjectReader>();
            if (!curve) return std::unexpected(curve.error());
            auto sensor = curve->required<std::string>("sensorID");
            if (!sensor) return std::unexpected(sensor.error());
            return SensorBased{*sensor};
        }
    }
}

TEST(EnumCaseTest, EncodesOneKeyObjectsAndDecodesThemBack) {
    // The expected text shows the exact stored form. The double 3000 is written without a decimal
    // point.
    const std::pair<Mode, const char*> cases[] = {
        {Automatic{}, R"({"automatic":{}})"},
        {Constant{3000}, R"({"constant":{"rpm":3000}})"},
        {SensorBased{"cpu.hottest"}, R"({"sensorBased":{"_0":{"sensorID":"cpu.hottest"}}})"},
    };
    for (const auto& [mode, text] : cases) {
        EXPECT_EQ(encodeSorted(encodeMode(mode)).value(), text);
        const json document = parsed(text);
        EXPECT_EQ(decodeMode(JSONReader(document)), mode) << text;
    }
}

TEST(EnumCaseTest, NoneOrSeveralKnownKeysFailWithTheDecodersSentence) {
    // No key, two known keys, and one unknown key. The last fails like the empty object because
    // only known names are counted.
    for (const char* text : {R"({})", R"({"automatic":{},"constant":{"rpm":1}})", R"({"bogus":{}})"}) {
        const json document = parsed(text);
        // The reader starts with a path, as if the value sat inside a larger document. The error
        // must carry that path, though its sentence does not show it.
        const auto mode = decodeMode(JSONReader(document, {"modes", "0"}));
        ASSERT_FALSE(mode) << text;
        EXPECT_EQ(mode.error().description(), "Invalid number of keys found, expected one.");
        EXPECT_EQ(mode.error().kind, Kind::typeMismatch);
        EXPECT_EQ(mode.error().codingPath, (CodingPath{"modes", "0"}));
    }
}

TEST(DecodeJSONTest, ParsesAndDecodesInOneStep) {
    EXPECT_EQ(decodeJSON(R"({"constant":{"rpm":2.5e3}})", decodeMode), Mode(Constant{2500}));
    // The text breaks off, so parsing fails before the decoder is called, and the error kind is
    // that of the parser.
    const auto malformed = decodeJSON(R"({"constant":)", decodeMode);
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error().kind, Kind::dataCorrupted);
    // This text is valid JSON, so here the error comes from the decoder.
    EXPECT_EQ(decodeJSON("[]", decodeMode).error().description(),
              "Expected to decode Dictionary but found an array instead.");
}

TEST(EnumCaseTest, UnknownKeysBesideOneKnownCaseAreIgnored) {
    // A key from a list of cases that has grown does not spoil the one known key beside it.
    const json document = parsed(R"({"automatic":{},"future":{"x":1}})");
    EXPECT_EQ(decodeMode(JSONReader(document)), Mode(Automatic{}));
}

TEST(EnumCaseTest, PayloadMustBeAnObject) {
    // The first two have a known key with a payload that is not an object. The third is a bare
    // string with no key at all.
    for (const char* text : {R"({"automatic":1})", R"({"constant":[3000]})", R"("automatic")"}) {
        const json document = parsed(text);
        const auto mode = decodeMode(JSONReader(document));
        ASSERT_FALSE(mode) << text;
        EXPECT_EQ(mode.error().kind, Kind::typeMismatch) << text;
    }
    // Here the payload is an object but lacks its field, so the error points one step deeper, at
    // "rpm" inside "constant".
    const json noRPM = parsed(R"({"constant":{}})");
    EXPECT_EQ(decodeMode(JSONReader(noRPM)).error().codingPath, (CodingPath{"constant", "rpm"}));
}

// ---- integer-keyed maps ----

TEST(IntegerKeyedMapTest, EncodesDecimalKeysAndDecodesThemBack) {
    const std::map<std::int64_t, double> targets = {{0, 1200}, {1, 3000.5}, {10, 2000}, {-3, 1}};
    // JSON keys are text, so the numbers are written in decimal, and the callback turns each value
    // into JSON.
    const json object = integerKeyedObject<json>(targets, [](double rpm) { return json(rpm); });
    EXPECT_EQ(encodeSorted(object).value(), R"({"-3":1,"0":1200,"1":3000.5,"10":2000})");

    const auto decoded = JSONReader(object).integerKeyedMap([](const JSONReader& r) { return r.as<double>(); });
    EXPECT_EQ(decoded, targets);
}

TEST(IntegerKeyedMapTest, KeysMustBeDecimalIntegers) {
    // In the last text "1" and "01" both mean 1. The map is refused, as otherwise one of the two
    // values would be lost without notice.
    for (const char* text : {R"({"a":1})", R"({"1.5":1})", R"({"":1})", R"({" 1":1})", R"({"0x1":1})",
                             R"({"9223372036854775808":1})", R"({"1":1,"01":2})"}) {
        const json document = parsed(text);
        const auto map = JSONReader(document).integerKeyedMap([](const JSONReader& r) { return r.as<int>(); });
        EXPECT_FALSE(map) << text;
    }
    const json document = parsed(R"({"modes":{"x":1}})");
    const auto modes = JSONReader(document).objectValue()->required("modes", [](const JSONReader& r) {
        return r.integerKeyedMap([](const JSONReader& v) { return v.as<int>(); });
    });
    // The sentence gives the bad key and the map that holds it, while the path ends with the bad
    // key itself.
    EXPECT_EQ(modes.error().description(), "Expected Int key but found String key \"x\" for key \"modes\" instead.");
    EXPECT_EQ(modes.error().codingPath, (CodingPath{"modes", "x"}));
}

TEST(IntegerKeyedMapTest, ParseIntegerKeyTable) {
    // One sign is allowed, leading zeros do not mean octal ("007" is 7), and the whole text must
    // be used up, so "1 " and "1e3" fail. The two ends of the 64-bit range pass, and one step
    // beyond either gives nothing.
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"0", 0},       {"+5", 5},         {"-5", -5},       {"007", 7},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"9223372036854775808", std::nullopt}, {"-9223372036854775809", std::nullopt},
        {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt}, {"1 ", std::nullopt},
        {"1e3", std::nullopt}, {"+-1", std::nullopt}, {"99999999999999999999999", std::nullopt},
    };
    for (const auto& [key, expected] : cases) EXPECT_EQ(parseIntegerKey(key), expected) << key;
}

// ---- dates, data, identifiers ----

TEST(DateCodingTest, SecondsSinceTheReferenceDate) {
    const WallTime reference{std::chrono::seconds(kReferenceDateUnixSeconds)};
    EXPECT_EQ(referenceSeconds(reference), 0.0);
    // A default WallTime is the Unix epoch, which lies 978307200 seconds before the reference date
    // and so comes out negative.
    EXPECT_EQ(referenceSeconds(WallTime{}), -978307200.0);
    const WallTime later = reference + std::chrono::milliseconds(1500);
    EXPECT_EQ(referenceSeconds(later), 1.5);
    EXPECT_EQ(dateFromReferenceSeconds(1.5), later);
    EXPECT_EQ(dateFromReferenceSeconds(-978307200.0), WallTime{});

    // A present-day date survives the trip through JSON text to the microsecond.
    const WallTime now{std::chrono::nanoseconds(1'765'850'000'123'456'000)};
    const json document = parsed(encodeSorted(json{{"at", referenceSeconds(now)}}).value());
    const auto back = JSONReader(document).objectValue()->required<WallTime>("at");
    ASSERT_TRUE(back);
    EXPECT_LT(std::chrono::abs(*back - now), std::chrono::microseconds(1));
}

TEST(DateCodingTest, RefusesDatesOutsideTheRepresentableRange) {
    // 1e12 seconds are 1e21 nanoseconds, far more than the roughly 9.2e18 a signed 64-bit count
    // can hold.
    EXPECT_EQ(dateFromReferenceSeconds(1e12), std::nullopt);
    // NaN compares false with both ends of a range, so it needs a check that does not simply ask
    // whether it is too small or too large.
    EXPECT_EQ(dateFromReferenceSeconds(std::nan("")), std::nullopt);
    // 1e300 is a valid double and passes the parser, so it is the date conversion that has to
    // refuse it.
    const json document = parsed(R"({"at":1e300,"text":"2026-01-01"})");
    const auto object = JSONReader(document).objectValue().value();
    EXPECT_EQ(object.required<WallTime>("at").error().kind, Kind::dataCorrupted);
    EXPECT_EQ(object.required<WallTime>("text").error().description(),
              "Expected to decode Date for key \"text\" but found a string instead.");
}

TEST(DataCodingTest, DataIsBase64Text) {
    // The eight characters of "ok" decode to four bytes. "bad" lacks one padding sign, so its
    // length is not a multiple of four.
    const json document = parsed(R"({"ok":"iVBORw==","bad":"iVBORw=","num":1})");
    const auto object = JSONReader(document).objectValue().value();
    EXPECT_EQ(object.required<std::vector<std::uint8_t>>("ok"),
              (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'}));
    EXPECT_EQ(object.required<std::vector<std::uint8_t>>("bad").error().description(),
              "Encountered Data is not valid Base64 for key \"bad\".");
    EXPECT_EQ(object.required<std::vector<std::uint8_t>>("num").error().kind, Kind::typeMismatch);
}

TEST(UUIDCodingTest, UUIDIsItsTextInEitherCase) {
    const json document = parsed(R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","bad":"e621e1f8"})");
    const auto object = JSONReader(document).objectValue().value();
    // Read from lower-case text, but always written back in upper case.
    EXPECT_EQ(object.required<UUID>("id")->uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    // The text has only the first of the five groups. It is a string, so the error is about its
    // content and not its type.
    EXPECT_EQ(object.required<UUID>("bad").error().description(),
              "Attempted to decode UUID from invalid UUID string for key \"bad\".");
}

}  // namespace
}  // namespace kelvory
