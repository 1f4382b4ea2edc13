/*
 * Pins the JSON form of the fan values, so that stored or exchanged data stays readable. Values go
 * through encode() to a JSON tree and back through decode(), which returns an error with a
 * description when the tree doesn't fit. A value with cases is an object whose single key names
 * the case and whose content holds its payload, while plain enumerations are strings. One test
 * goes on to the final text, where encodeSorted() fixes key order, escaping and number format.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "platform/foundation/JSONEncoder.hpp"
#include "smc/FanCoreJSON.hpp"

namespace kelvory {
namespace {

using nlohmann::json;
using namespace FanCoreJSON;

// Expected when an object names no known case or more than one; hardware modes, control modes and
// preset selections share this text.
const char* const oneKey = "Invalid number of keys found, expected one.";

template <class T>
void expectRoundTrip(const T& value) {
    auto decoded = decode<T>(encode(value));
    // A failed ASSERT leaves only this helper, before the error result is dereferenced; the
    // calling test carries on with its next check.
    ASSERT_TRUE(decoded) << decoded.error().description();
    EXPECT_EQ(*decoded, value);
}

TEST(FanCoreJSON, FanReadingForms) {
    // An unknown mode keeps its raw byte under "_0", so 7 survives the trip.
    FanReading withTarget{1, 2000, 2100, {1200, 5800}, FanHardwareMode::unknown(7)};
    EXPECT_EQ(encode(withTarget), json::parse(R"({"index":1,"actualRPM":2000,"targetRPM":2100,
        "limits":{"minimum":1200,"maximum":5800},"mode":{"unknown":{"_0":7}}})"));
    expectRoundTrip(withTarget);

    FanReading noTarget{0, 1500, std::nullopt, {1200, 5800}, FanHardwareMode::automatic()};
    // A missing target leaves its key out instead of writing null.
    EXPECT_FALSE(encode(noTarget).contains("targetRPM"));
    EXPECT_EQ(encode(noTarget)["mode"], json::parse(R"({"automatic":{}})"));
    expectRoundTrip(noTarget);

    // Fails because "limits" is missing; a missing "targetRPM" alone is fine, as the round trip
    // above shows.
    EXPECT_FALSE(decode<FanReading>(json::parse(R"({"index":0,"actualRPM":1,"mode":{"manual":{}}})")));
}

TEST(FanCoreJSON, HardwareModeNeedsExactlyOneKnownKey) {
    EXPECT_EQ(decode<FanHardwareMode>(json::object()).error().description(), oneKey);
    EXPECT_EQ(decode<FanHardwareMode>(json::parse(R"({"automatic":{},"manual":{}})")).error().description(), oneKey);
    // The payload must fit a byte, so 256 and -1 are refused, one just past each end.
    EXPECT_FALSE(decode<FanHardwareMode>(json::parse(R"({"unknown":{"_0":256}})")));
    EXPECT_FALSE(decode<FanHardwareMode>(json::parse(R"({"unknown":{"_0":-1}})")));
    // A number with a fraction part of zero still counts as an integer.
    EXPECT_EQ(decode<FanHardwareMode>(json::parse(R"({"unknown":{"_0":2.0}})")), FanHardwareMode::unknown(2));
    // Only known case names are counted, so the extra key "other" does no harm.
    EXPECT_EQ(decode<FanHardwareMode>(json::parse(R"({"system":{},"other":1})")), FanHardwareMode::system());
    expectRoundTrip(FanHardwareMode::manual());
}

TEST(FanCoreJSON, ConfigurationForm) {
    FanConfiguration c;
    c.setMode(FanControlMode::constant(3000), 0);
    c.setMode(FanControlMode::sensorBased(SensorCurve{"cpu.hottest", 50, 85}), 1);
    // Fan indices become string keys, since JSON objects have no other kind. The speed sits under
    // its label "rpm", the unlabelled curve under "_0", and no "limitRPM" appears when none is
    // set.
    EXPECT_EQ(encode(c), json::parse(R"({"modes":{"0":{"constant":{"rpm":3000}},
        "1":{"sensorBased":{"_0":{"sensorID":"cpu.hottest","lowCelsius":50,"highCelsius":85}}}}})"));
    expectRoundTrip(c);
    expectRoundTrip(FanConfiguration::limit(4000));
    EXPECT_EQ(encode(FanConfiguration::limit(4000))["limitRPM"], 4000.0);

    // "limitRPM" may be absent and then means no limit, but "modes" is required even beside a
    // limit.
    EXPECT_FALSE(decode<FanConfiguration>(json::parse(R"({"modes":{}})"))->limitRPM);
    EXPECT_FALSE(decode<FanConfiguration>(json::parse(R"({"limitRPM":3000})")));
    EXPECT_EQ(decode<FanConfiguration>(json::parse(R"({"modes":{"0":{"constant":{"rpm":1},"automatic":{}}}})"))
                  .error().description(),
              oneKey);
    // A fan key must read as a number.
    EXPECT_FALSE(decode<FanConfiguration>(json::parse(R"({"modes":{"zero":{"automatic":{}}}})")));
    EXPECT_FALSE(decode<FanConfiguration>(json::parse(R"({"modes":{"0":{"constant":{"rpm":"fast"}}}})")));
    // Decoding keeps what is stored: an automatic entry survives until sanitized().
    auto stored = decode<FanConfiguration>(json::parse(R"({"modes":{"0":{"automatic":{}}}})"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->modes.size(), 1u);
}

TEST(FanCoreJSON, StoredBytesThroughThePlatformEncoder) {
    FanConfiguration c;
    c.setMode(FanControlMode::constant(3000.5), 0);
    c.setMode(FanControlMode::sensorBased(SensorCurve{"cpu/hottest", 50, 85}), 1);
    // Keys come out in alphabetical order, so highCelsius moves ahead of lowCelsius, and the slash
    // is written as \/. In the raw string that backslash is a real character of the output.
    EXPECT_EQ(encodeSorted(encode(c)).value(),
              R"({"modes":{"0":{"constant":{"rpm":3000.5}},"1":{"sensorBased":{"_0":)"
              R"({"highCelsius":85,"lowCelsius":50,"sensorID":"cpu\/hottest"}}}}})");
    // A whole speed is written without a fraction, 4000 and not 4000.0, although it is held as a
    // double.
    EXPECT_EQ(encodeSorted(encode(FanConfiguration::limit(4000))).value(), R"({"limitRPM":4000,"modes":{}})");
    // A speed that isn't a number can't be stored.
    EXPECT_FALSE(encodeSorted(encode(FanConfiguration::limit(std::nan("")))));
}

TEST(FanCoreJSON, PresetsSelectionsAndUnits) {
    PresetLibrary library;
    auto p = library.save("Quiet", FanConfiguration::limit(2500));
    auto encoded = encode(library);
    EXPECT_EQ(encoded["presets"][0]["id"], p.id.uuidString());
    EXPECT_EQ(encoded["presets"][0]["name"], "Quiet");
    expectRoundTrip(library);

    auto lower = encode(p);
    std::string text = lower["id"];
    // The cast matters: std::tolower is undefined for negative char values.
    for (auto& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    lower["id"] = text;
    // Ids are compared as UUIDs, not text, so lower-case input finds the same id that encoding
    // wrote in its own form.
    EXPECT_EQ(decode<FanPreset>(lower)->id, p.id);
    lower["id"] = "not-a-uuid";
    EXPECT_FALSE(decode<FanPreset>(lower));

    EXPECT_EQ(encode(PresetSelection::custom(p.id)), json({{"custom", {{"_0", p.id.uuidString()}}}}));
    EXPECT_EQ(encode(PresetSelection::fullBlast()), json::parse(R"({"fullBlast":{}})"));
    expectRoundTrip(PresetSelection::custom(p.id));
    expectRoundTrip(PresetSelection::automatic());
    EXPECT_EQ(decode<PresetSelection>(json::parse(R"({"automatic":{},"fullBlast":{}})")).error().description(), oneKey);
    // A library without its "presets" key is an error, not an empty library.
    EXPECT_FALSE(decode<PresetLibrary>(json::object()));

    EXPECT_EQ(encode(TemperatureUnit::fahrenheit), "fahrenheit");
    expectRoundTrip(TemperatureUnit::celsius);
    // json("kelvin") builds a JSON string and parses nothing; the form is right and only the name
    // is unknown.
    EXPECT_FALSE(decode<TemperatureUnit>(json("kelvin")));
    EXPECT_EQ(encode(SensorKind::thunderbolt), "thunderbolt");
    expectRoundTrip(SensorKind::trackpad);
}

}  // namespace
}  // namespace kelvory
