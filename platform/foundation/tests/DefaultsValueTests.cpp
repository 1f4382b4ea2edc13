/*
 * Checks how preference values are turned into JSON text and back, and how a value of one kind
 * answers when read as another. Encoding has to keep apart kinds that JSON doesn't, so data, dates
 * and non-finite doubles travel as objects with a $ key. Two readers share that format:
 * decodeDomain gives nothing if a single value is bad, while readDomain keeps the good ones and
 * lists the others with a reason. Accessors also come in two sorts, exact ones that refuse other
 * kinds and coerced ones that convert. The last tests cover dates at and beyond the clock's range.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/foundation/DefaultsValue.hpp"

namespace kelvory {
namespace {

using Dictionary = DefaultsValue::Dictionary;
using Kind = DefaultsValue::Kind;

TEST(DefaultsValueTests, DomainRoundTripKeepsEveryKindApart) {
    // The entries are chosen to collide: true, 1, 1.0 and "1" must come back as four different
    // kinds. The lookalikes are ordinary dictionaries whose key is one the encoding uses itself,
    // so they have to be written in a way that doesn't read back as data or a date.
    Dictionary domain{
        {"bool", true},
        {"int", 1},
        {"double", 1.0},
        {"negativeZero", -0.0},
        {"huge", 1e300},
        {"intMax", std::numeric_limits<std::int64_t>::max()},
        {"intMin", std::numeric_limits<std::int64_t>::min()},
        {"string", "1"},
        {"emptyString", ""},
        {"data", DefaultsValue::Data{0x00, 0xff, 0x10}},
        {"emptyData", DefaultsValue::Data{}},
        {"date", DefaultsValue::Date{-1.5}},
        {"array", DefaultsValue::Array{false, 2, 2.5, "x"}},
        {"dict", Dictionary{{"nested", Dictionary{{"a", 1}}}}},
        {"lookalike", Dictionary{{"$data", "not base64!"}}},
        {"lookalikeDate", Dictionary{{"$date", 3}}},
        {"$topLevelDollar", "fine"},
        {"unicode key é", "ünïcödé \"quoted\"\n"},
    };
    auto text = DefaultsValue::encodeDomain(domain);
    auto decoded = DefaultsValue::decodeDomain(text);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, domain);
    EXPECT_EQ(decoded->at("double").kind(), Kind::real);
    EXPECT_EQ(decoded->at("int").kind(), Kind::integer);
    EXPECT_EQ(decoded->at("bool").kind(), Kind::boolean);
    EXPECT_EQ(decoded->at("string").kind(), Kind::string);
    EXPECT_EQ(decoded->at("lookalike").kind(), Kind::dictionary);
    // Equality can't show this, since -0.0 == 0.0; only the sign bit tells whether the minus
    // survived.
    EXPECT_TRUE(std::signbit(*decoded->at("negativeZero").doubleValue()));
    // A whole double keeps its point so other readers see a Double too.
    EXPECT_NE(text.find("\"double\": 1.0"), std::string::npos) << text;
}

TEST(DefaultsValueTests, NonFiniteDoublesSurvive) {
    // JSON numbers can't express these three. They are compared one by one because NaN isn't equal
    // to itself, so comparing whole dictionaries would fail even after a perfect round trip.
    Dictionary domain{{"nan", std::nan("")}, {"inf", INFINITY}, {"minusInf", -INFINITY}};
    auto decoded = DefaultsValue::decodeDomain(DefaultsValue::encodeDomain(domain));
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(std::isnan(*decoded->at("nan").doubleValue()));
    EXPECT_EQ(*decoded->at("inf").doubleValue(), INFINITY);
    EXPECT_EQ(*decoded->at("minusInf").doubleValue(), -INFINITY);
}

TEST(DefaultsValueTests, UnreadableDomainTextsGiveNothing) {
    // A bad value spoils the whole domain, even when it lies inside an array. An empty object is
    // different: it is a valid domain without keys, as the check after the loop shows.
    for (const char* text : {"", "not json", "[1, 2]", "42", "{\"a\": null}", "{\"a\": {\"$data\": \"%%%\"}}",
                             "{\"a\": {\"$date\": \"today\"}}", "{\"a\": {\"$double\": \"big\"}}", "{\"a\": [1, null]}",
                             "{\"a\": 1"}) {
        EXPECT_FALSE(DefaultsValue::decodeDomain(text)) << text;
    }
    EXPECT_EQ(DefaultsValue::decodeDomain("{}"), Dictionary{});
}

TEST(DefaultsValueTests, ADomainIsReadValueByValue) {
    // A hundred thousand open brackets could exhaust the stack of a reader that calls itself for
    // each level. The depth limit has to stop it early and still find where the value ends.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    struct Case {
        std::string bad;     // the text of the value under "bad"
        std::string reason;  // why it is left out, or a part of that
    };
    // Positions count from 0 and are named from the outside in: in [1, [2, null]] the null is item
    // 1 of item 1. The case with "}" inside a string checks that skipping a bad value doesn't take
    // that brace for the end of the object.
    const std::vector<Case> cases{
        {R"({"$data": "%%%"})", "$data isn't base64"},
        {R"({"$data": 7})", "$data doesn't hold text"},
        {R"({"$date": "today"})", "$date doesn't hold a number"},
        {R"({"$double": "big"})", "$double isn't nan, inf or -inf"},
        {"null", "null isn't a value"},
        {"[1, [2, null]]", "in item 1: in item 1: null isn't a value"},
        {R"({"inner": {"$data": "!"}})", "in \u201cinner\u201d: $data isn't base64"},
        {"1e400", "number overflow parsing '1e400'"},  // the JSON reader's own words
        {"[1e400, {\"x\": \"}\"}]", "number overflow"},
        {deep, "nested more than 512 levels deep"},
    };
    for (const auto& [bad, reason] : cases) {
        // The bad value stands between good ones, so reading has to resume right behind it. "AAE="
        // is the base64 text for the bytes 0 and 1.
        const std::string text = "{\"before\": true, \"bad\": " + bad + ", \"after\": {\"$data\": \"AAE=\"}, \"n\": 1.5}";
        auto reading = DefaultsValue::readDomain(text);
        // Labels are cut short because the deeply nested case is 200,000 characters long.
        ASSERT_TRUE(reading) << bad.substr(0, 80);
        EXPECT_EQ(reading->values, (Dictionary{{"before", true}, {"after", DefaultsValue::Data{0, 1}}, {"n", 1.5}}))
            << bad.substr(0, 80);
        ASSERT_EQ(reading->unreadable.size(), 1u) << bad.substr(0, 80);
        EXPECT_EQ(reading->unreadable[0].key, "bad");
        EXPECT_NE(reading->unreadable[0].reason.find(reason), std::string::npos)
            << reading->unreadable[0].reason.substr(0, 200);
        EXPECT_FALSE(DefaultsValue::decodeDomain(text)) << "decoding still wants every value";
    }
    // A later value of a key is the one that counts, readable or not.
    auto twice = DefaultsValue::readDomain(R"({"a": 1, "a": 1e999, "b": null, "b": 2})");
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->values, (Dictionary{{"b", 2}}));
    EXPECT_EQ(twice->unreadable.size(), 2u);
    // Texts that are no object of members at all give nothing.
    for (const char* text : {"", "not json", "[1, 2]", "{\"a\": 1", "{\"a\" 1}", "{\"a\": 1]}", "{\"a\": 1} x",
                             "{\"a\": 1e400"}) {
        EXPECT_FALSE(DefaultsValue::readDomain(text)) << text;
    }
    // A UTF-8 byte order mark and blanks around the object are accepted.
    EXPECT_TRUE(DefaultsValue::readDomain("\xEF\xBB\xBF { } "));
}

TEST(DefaultsValueTests, HugeUnsignedNumberReadsAsDouble) {
    // The first number is 2^64 - 1, too large for a signed 64-bit integer, so it becomes a double
    // and loses exactness. The second is 2^63 - 1, the largest that still fits, and stays an
    // integer.
    auto decoded = DefaultsValue::decodeDomain("{\"a\": 18446744073709551615, \"b\": 9223372036854775807}");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->at("a").kind(), Kind::real);
    EXPECT_EQ(decoded->at("b").integerValue(), std::numeric_limits<std::int64_t>::max());
}

TEST(DefaultsValueTests, ExactAccessorsRefuseOtherKinds) {
    // No accessor converts, not even between 1 and 1.0. A refusal is an empty optional for plain
    // values and a null pointer for text and data, so callers must check before use.
    DefaultsValue flag = true, number = 1, real = 1.0, text = "YES", data = DefaultsValue::Data{1};
    EXPECT_FALSE(flag.integerValue());
    EXPECT_FALSE(number.boolValue());
    EXPECT_FALSE(number.doubleValue());
    EXPECT_FALSE(real.integerValue());
    EXPECT_EQ(text.boolValue(), std::nullopt);
    EXPECT_EQ(data.stringValue(), nullptr);
    EXPECT_EQ(text.dataValue(), nullptr);
    EXPECT_NE(flag, number);
    EXPECT_NE(number, real);
}

// A stored value with what its three coerced reads should give.
struct Coercion {
    DefaultsValue value;
    bool asBool;
    std::int64_t asInteger;
    double asDouble;
};

TEST(DefaultsValueTests, LenientReadsFollowThePlatform) {
    // Doubles lose their fraction toward zero and stop at the ends of the integer range; NaN
    // counts as true but gives 0. Strings are read as far as they make sense: "2.5e1x" is 2 as an
    // integer, which stops at the point, and 25 as a double, which stops at the x. The double 0.25
    // is true, while the string ".5" is false although it reads as 0.5. Other kinds give false and
    // 0.
    const Coercion cases[] = {
        {true, true, 1, 1},
        {false, false, 0, 0},
        {0, false, 0, 0},
        {-3, true, -3, -3},
        {3.9, true, 3, 3.9},
        {-3.9, true, -3, -3.9},
        {0.25, true, 0, 0.25},
        {1e30, true, std::numeric_limits<std::int64_t>::max(), 1e30},
        {std::nan(""), true, 0, std::nan("")},
        {"YES", true, 0, 0},
        {"yes", true, 0, 0},
        {"true", true, 0, 0},
        {"TRUE", true, 0, 0},
        {"NO", false, 0, 0},
        {"false", false, 0, 0},
        {"1", true, 1, 1},
        {"0", false, 0, 0},
        {"42", true, 42, 42},
        {"  -7", true, -7, -7},
        {"+5", true, 5, 5},
        {"3.9", true, 3, 3.9},
        {"12abc", true, 12, 12},
        {"2.5e1x", true, 2, 25},
        {".5", false, 0, 0.5},
        {"abc", false, 0, 0},
        {"", false, 0, 0},
        {"inf", false, 0, 0},
        {"nan", false, 0, 0},
        {"0x10", false, 0, 0},
        {"99999999999999999999", true, std::numeric_limits<std::int64_t>::max(), 1e20},
        {"-99999999999999999999", true, std::numeric_limits<std::int64_t>::min(), -1e20},
        {DefaultsValue::Data{1}, false, 0, 0},
        {DefaultsValue::Date{100}, false, 0, 0},
        {DefaultsValue::Array{1}, false, 0, 0},
        {DefaultsValue::Dictionary{{"a", 1}}, false, 0, 0},
    };
    for (const auto& c : cases) {
        // The encoded text names the failing value and shows its kind, so "1" and 1 can be told
        // apart in a report.
        auto label = DefaultsValue::encodeDomain({{"value", c.value}});
        EXPECT_EQ(c.value.coercedBool(), c.asBool) << label;
        EXPECT_EQ(c.value.coercedInteger(), c.asInteger) << label;
        // NaN equals nothing, so EXPECT_DOUBLE_EQ would fail on a correct result.
        if (std::isnan(c.asDouble))
            EXPECT_TRUE(std::isnan(c.value.coercedDouble())) << label;
        else
            EXPECT_DOUBLE_EQ(c.value.coercedDouble(), c.asDouble) << label;
    }
}

TEST(DefaultsValueTests, DatesConvertToWallTime) {
    auto date = DefaultsValue::Date{0};
    // Dates count seconds from the start of 2001 in UTC, which is 11,323 days, or 978,307,200
    // seconds, after the Unix epoch.
    EXPECT_EQ(std::chrono::system_clock::to_time_t(date.wallTime()), 978307200);
    auto now = std::chrono::system_clock::now();
    auto back = DefaultsValue::Date::fromWallTime(now).wallTime();
    // The seconds are held in a double. At about 8e8 seconds its steps are roughly 0.12
    // microseconds wide, so nanoseconds don't survive and an exact comparison would fail.
    EXPECT_LT(std::chrono::abs(back - now), std::chrono::microseconds(1));
}

TEST(DefaultsValueTests, DatesBeyondTheClocksRangeStopAtItsEnds) {
    // A preferences file may hold any number of seconds; the clock holds about 292 years either side of 1970.
    EXPECT_EQ(DefaultsValue::Date{1e300}.wallTime(), WallTime::max());
    EXPECT_EQ(DefaultsValue::Date{-1e300}.wallTime(), WallTime::min());
    // This count is too large for a signed 64-bit integer even in whole seconds. The limit has to
    // be applied while the value is still a double, as converting one that is out of range is
    // undefined in C++.
    EXPECT_EQ(DefaultsValue::Date{9.3e18}.wallTime(), WallTime::max());
    // Decoding accepts the far date as it stands; the limit takes effect when it is converted to
    // wall time.
    auto decoded = DefaultsValue::decodeDomain(R"({"far": {"$date": 1e300}})");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->at("far").dateValue()->wallTime(), WallTime::max());
}

}  // namespace
}  // namespace kelvory
