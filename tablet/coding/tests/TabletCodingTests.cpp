/*
 * Pins the JSON text of thresholds and calibration results and the rules for reading it back.
 * Exact strings fix key order and number format, round trips compare whole structs, and
 * hand-written texts drive the decoders into particular error kinds. The sampleTake helper
 * supplies the takes for the calibration tests. The last test runs TouchCalibration::result itself
 * and checks what its outcome looks like once encoded.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "tablet/coding/TabletCoding.hpp"

namespace kelvory {
namespace {

// Keys are in sorted order at both levels and whole numbers carry no fraction, 12 and not 12.0.
// Stored text and this literal must agree character for character.
const std::string standardText =
    R"({"movingPressure":{"down":12,"firm":45,"lift":7},"movingSize":{"down":0.58,"firm":0.95,"lift":0.47},)"
    R"("stillDensityFloor":0.84,"stillSize":{"down":0.44,"firm":0.75,"lift":0.38}})";

TEST(TabletCodingTest, StandardThresholdsText) {
    EXPECT_EQ(encodeContactThresholds(ContactThresholds::standard).value(), standardText);
    EXPECT_EQ(decodeContactThresholds(standardText).value(), ContactThresholds::standard);
}

TEST(TabletCodingTest, AbsentOptionalsAreLeftOutAndMissingOrNullDecodeAsAbsent) {
    // Braces give down, lift, firm, while the text below lists down, firm, lift.
    const ContactThresholds bare{{0.44, 0.38, 0.75}, {0.58, 0.47, 0.95}, std::nullopt, std::nullopt};
    const std::string text = encodeContactThresholds(bare).value();
    EXPECT_EQ(text, R"({"movingSize":{"down":0.58,"firm":0.95,"lift":0.47},"stillSize":{"down":0.44,"firm":0.75,"lift":0.38}})");
    EXPECT_EQ(decodeContactThresholds(text).value(), bare);
    const std::string nulls =
        R"({"movingSize":{"down":0.58,"firm":0.95,"lift":0.47},"stillSize":{"down":0.44,"firm":0.75,"lift":0.38},)"
        R"("movingPressure":null,"stillDensityFloor":null})";
    EXPECT_EQ(decodeContactThresholds(nulls).value(), bare);
}

// Each text breaks one rule. A required member that is missing gives keyNotFound, but one that is
// null gives valueNotFound. A wrong type in the optional stillDensityFloor is an error and not
// absence. The last text is cut short, so it fails in parsing before any member is read.
TEST(TabletCodingTest, ThresholdDecodingErrors) {
    struct Case {
        std::string text;
        DecodingError::Kind kind;
    } cases[] = {
        {R"({"movingSize":{"down":1,"firm":2,"lift":0}})", DecodingError::Kind::keyNotFound},
        {R"({"movingSize":{"down":1,"firm":2,"lift":0},"stillSize":{"down":1,"lift":0}})",
         DecodingError::Kind::keyNotFound},
        {R"({"movingSize":{"down":1,"firm":2,"lift":0},"stillSize":{"down":"1","firm":2,"lift":0}})",
         DecodingError::Kind::typeMismatch},
        {R"({"movingSize":{"down":1,"firm":2,"lift":0},"stillSize":{"down":1,"firm":2,"lift":0},"stillDensityFloor":"x"})",
         DecodingError::Kind::typeMismatch},
        {R"({"movingSize":{"down":1,"firm":2,"lift":0},"stillSize":null})", DecodingError::Kind::valueNotFound},
        {R"([1,2])", DecodingError::Kind::typeMismatch},
        {R"({"movingSize":)", DecodingError::Kind::dataCorrupted},
    };
    for (const Case& c : cases) {
        const auto decoded = decodeContactThresholds(c.text);
        // Must be an ASSERT, because the next line reads error(), which exists only on a failed
        // decode.
        ASSERT_FALSE(decoded) << c.text;
        EXPECT_EQ(decoded.error().kind, c.kind) << c.text;
    }
}

// Sets each number to a different value, so two fields swapped between encoder and decoder would
// break the equality in the round trip.
TouchCalibration::Take sampleTake(TouchCalibration::Kind kind, std::optional<double> speed) {
    TouchCalibration::Take t;
    t.kind = kind;
    t.duration = 0.75;
    t.medianSpeed = speed;
    t.sizeLow = 0.3;
    t.sizeMedian = 0.35;
    t.sizeHigh = 0.4;
    t.sizePeak = 0.45;
    t.pressurePeak = 12.5;
    t.pressureLow = 3;
    t.densityLow = 0.8;
    t.densityHigh = 0.9;
    return t;
}

TEST(TabletCodingTest, CalibrationResultRoundTripsAndOmitsAbsentMembers) {
    TouchCalibration::Result result{{sampleTake(TouchCalibration::Kind::lightHold, std::nullopt),
                                     sampleTake(TouchCalibration::Kind::normalGlide, 62.5)},
                                    std::nullopt, true};
    // One take lacks a speed and the result lacks thresholds, so both omissions are seen in the
    // parsed text as well as in the round trip.
    const std::string text = encodeCalibrationResult(result).value();
    const auto document = nlohmann::json::parse(text);
    EXPECT_FALSE(document.contains("thresholds"));
    EXPECT_FALSE(document["takes"][0].contains("medianSpeed"));
    EXPECT_EQ(document["takes"][1]["medianSpeed"], 62.5);
    EXPECT_EQ(document["takes"][0]["kind"], "lightHold");
    EXPECT_EQ(decodeCalibrationResult(text).value(), result);

    // Repeats the round trip with thresholds present, covering the nested decoder that the first
    // pass skipped.
    result.thresholds = ContactThresholds::standard.adjusted(0.8);
    EXPECT_EQ(decodeCalibrationResult(encodeCalibrationResult(result).value()).value(), result);
}

TEST(TabletCodingTest, TakeDecodingRules) {
    // Left without its closing brace so that each case can append its own ending, with or without
    // medianSpeed.
    const std::string base =
        R"({"kind":"normalHold","duration":1,"sizeLow":0.5,"sizeMedian":0.55,"sizeHigh":0.6,"sizePeak":0.7,)"
        R"("pressurePeak":20,"pressureLow":10,"densityLow":0.9,"densityHigh":0.95)";
    // The document is a named local so that it outlives the reader built on it.
    auto decode = [](const std::string& text) {
        const auto document = nlohmann::json::parse(text);
        return decodeCalibrationTake(JSONReader(document));
    };
    EXPECT_FALSE(decode(base + "}")->medianSpeed);
    EXPECT_FALSE(decode(base + R"(,"medianSpeed":null})")->medianSpeed);
    // The whole number 3 in the text is accepted for a double member.
    EXPECT_EQ(decode(base + R"(,"medianSpeed":3})")->medianSpeed, 3.0);
    // The other required members are missing as well, yet the error is dataCorrupted, because kind
    // is checked first.
    const auto badKind = decode(R"({"kind":"heavyHold"})");
    ASSERT_FALSE(badKind);
    EXPECT_EQ(badKind.error().kind, DecodingError::Kind::dataCorrupted);
    // Here kind and duration pass and sizeLow is the first key not found.
    const auto missing = decode(R"({"kind":"normalHold","duration":1})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, DecodingError::Kind::keyNotFound);
}

// Leaves out pressureReported, then takes. An empty takes array and null thresholds are both
// accepted.
TEST(TabletCodingTest, ResultNeedsItsRequiredMembers) {
    EXPECT_FALSE(decodeCalibrationResult(R"({"takes":[]})"));
    EXPECT_FALSE(decodeCalibrationResult(R"({"pressureReported":false})"));
    EXPECT_TRUE(decodeCalibrationResult(R"({"takes":[],"pressureReported":false,"thresholds":null})"));
}

TEST(TabletCodingTest, OnlyAResultWithValidThresholdsIsUsable) {
    TouchCalibration::Result result{{sampleTake(TouchCalibration::Kind::lightHold, 1)}, std::nullopt, false};
    EXPECT_FALSE(usableCalibration(encodeCalibrationResult(result).value()));
    // The still band has lift 0.5 above down 0.44. This decodes, since the decoder does not
    // compare the numbers, and it is isValid that turns it down.
    result.thresholds = ContactThresholds{{0.44, 0.5, 0.75}, {0.58, 0.47, 0.95}, std::nullopt, std::nullopt};
    EXPECT_FALSE(usableCalibration(encodeCalibrationResult(result).value()));
    result.thresholds = ContactThresholds::standard;
    EXPECT_EQ(usableCalibration(encodeCalibrationResult(result).value()), result);
    EXPECT_FALSE(usableCalibration("not json"));
}

TEST(TabletCodingTest, NonFiniteNumbersFailToEncode) {
    ContactThresholds t = ContactThresholds::standard;
    // toJSON accepts infinity, so the refusal comes from the encoding step. If it were written as
    // null instead, the floor would read back as absent.
    t.stillDensityFloor = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(encodeContactThresholds(t));
}

}  // namespace
}  // namespace kelvory

namespace kelvory {
namespace {

// Runs two calibrations that differ only in the low size of the normal hold. An overlap still
// returns a result that can be encoded, but one without thresholds, which usableCalibration would
// reject.
TEST(TabletCodingTest, OverlappingCalibrationIsWrittenWithoutThresholds) {
    using Kind = TouchCalibration::Kind;
    // Median and peak are set to the high size because sampleTake's 0.35 and 0.45 would fall below
    // a range such as 0.55 to 0.7.
    auto takeOf = [](Kind kind, double sizeLow, double sizeHigh) {
        TouchCalibration::Take t = sampleTake(kind, std::nullopt);
        t.sizeLow = sizeLow;
        t.sizeMedian = sizeHigh;
        t.sizeHigh = sizeHigh;
        t.sizePeak = sizeHigh;
        return t;
    };
    // The light hold reaches 0.40. A normal hold starting at 0.46 is far enough above it to give
    // thresholds; 0.459 counts as overlapping although the two ranges do not touch.
    for (double L : {0.46, 0.459}) {
        const std::vector<TouchCalibration::Take> takes = {
            takeOf(Kind::lightHold, 0.3, 0.40), takeOf(Kind::lightGlide, 0.3, 0.42),
            takeOf(Kind::normalHold, L, 0.5),   takeOf(Kind::normalGlide, 0.55, 0.7)};
        const auto result = TouchCalibration::result(takes, false);
        ASSERT_TRUE(result);
        const auto document = nlohmann::json::parse(encodeCalibrationResult(*result).value());
        // Exact comparison works here because L holds the very same literal. The computed
        // threshold below needs a tolerance instead.
        if (L == 0.46) {
            EXPECT_NEAR(document["thresholds"]["stillSize"]["down"].get<double>(), 0.436, 1e-12);
        } else {
            EXPECT_FALSE(document.contains("thresholds"));
            EXPECT_TRUE(result->overlaps());
        }
    }
}

}  // namespace
}  // namespace kelvory
