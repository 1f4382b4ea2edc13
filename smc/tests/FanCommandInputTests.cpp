/*
 * Feeds typed text to the parsers for fan commands and pins both the values they accept and the
 * exact wording of their refusals. Each parser gives back either a value or an error carrying a
 * message. Most tests keep refused inputs in a table or compare them through message(). Speeds are
 * checked against the limits a fan reports, a limit against the fans together, a curve against the
 * allowed sensors, and a preset name against a library filled in the test.
 */
#include <gtest/gtest.h>

#include "smc/FanCommandInput.hpp"

namespace kelvory {
namespace {

using namespace FanCommandInput;

// Turns an unexpected success into "(accepted)", so a failed check shows a plain text mismatch
// instead of asking a successful result for an error it doesn't hold.
std::string message(const auto& result) { return result ? std::string("(accepted)") : result.error().message; }

TEST(FanCommandInput, ConstantSpeed) {
    // Both ends are multiples of 50, the step speeds are rounded to, so rounding can't leave this
    // range.
    FanLimits fan{1200, 5800};
    // Speeds go to the nearest 50 with halves upward: 3024 becomes 3000, 3025 becomes 3050.
    // Spaces, tabs and a no-break space around the number are dropped, and hex and exponent forms
    // count as numbers.
    struct Accepted {
        const char* text;
        double rpm;
    } accepted[] = {{"3000", 3000}, {" \t3024 ", 3000}, {"3025", 3050}, {"1200", 1200}, {"5790", 5800},
                    {"+3000", 3000}, {"0xBB8", 3000}, {"3e3", 3000}, {"\u00a03000", 3000}};
    for (const auto& c : accepted) EXPECT_EQ(constantRPM(c.text, fan), c.rpm) << c.text;

    // The range is checked before rounding: 5800.4 is refused although it would round to 5800, and
    // the message shows the speed cut to a whole number. A newline isn't trimmed as a space is,
    // and 1e999 overflows a double, so it is refused like "inf". The literal after \x01 is split
    // because a hex escape would otherwise swallow the digits of 3000.
    struct Refused {
        const char* text;
        const char* message;
    } refused[] = {
        {"5800.4", "5800 rpm is outside this fan's range, 1200–5800 rpm."},
        {"1199.9", "1199 rpm is outside this fan's range, 1200–5800 rpm."},
        {"-3000", "-3000 rpm is outside this fan's range, 1200–5800 rpm."},
        {"3000rpm", "'3000rpm' isn't a speed. Give rpm, e.g. 3000 (this fan: 1200–5800 rpm)."},
        {"", "'' isn't a speed. Give rpm, e.g. 3000 (this fan: 1200–5800 rpm)."},
        {"nan", "'nan' isn't a speed. Give rpm, e.g. 3000 (this fan: 1200–5800 rpm)."},
        {"inf", "'inf' isn't a speed. Give rpm, e.g. 3000 (this fan: 1200–5800 rpm)."},
        {"\n3000", "'\n3000' isn't a speed. Give rpm, e.g. 3000 (this fan: 1200–5800 rpm)."},
        {"\x01" "3000", "'\x01" "3000' isn't a speed. Give rpm, e.g. 3000 (this fan: 1200–5800 rpm)."},
        {"1e999", "'1e999' isn't a speed. Give rpm, e.g. 3000 (this fan: 1200–5800 rpm)."},
    };
    for (const auto& c : refused) EXPECT_EQ(message(constantRPM(c.text, fan)), c.message) << c.text;

    // Far beyond 64 bits: refused as outside, without undefined behaviour.
    auto huge = constantRPM("1e300", fan);
    // Stops here on success, since the next lines read error().
    ASSERT_FALSE(huge);
    EXPECT_TRUE(huge.error().message.ends_with(" rpm is outside this fan's range, 1200–5800 rpm.")) << huge.error().message;
    // These are the leading digits of the double nearest to 1e300, so the message must print the
    // value itself and not one squeezed through an integer type.
    EXPECT_TRUE(huge.error().message.starts_with("100000000000000005250476")) << huge.error().message;
}

TEST(FanCommandInput, ConstantSpeedOnUnbelievableRanges) {
    // A minimum of 0 makes the limits unusable, but only once the text has proved to be a number:
    // "abc" on the same fan is still answered as bad text.
    EXPECT_EQ(message(constantRPM("3000", {0, 5800})), "This fan reports an unbelievable range, so it can't be set.");
    EXPECT_EQ(message(constantRPM("abc", {0, 5800})), "'abc' isn't a speed. Give rpm, e.g. 3000 (this fan: 0–5800 rpm).");
    auto inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(message(constantRPM("3000", {1e300, inf})), "This fan reports an unbelievable range, so it can't be set.");
}

TEST(FanCommandInput, HeldInsideOddRanges) {
    // Neither end is a multiple of 50. 1240 rounds to 1250, while 5833 would round to 5850 and is
    // brought back to the maximum.
    FanLimits fan{1234, 5833};
    EXPECT_EQ(constantRPM("1240", fan), 1250);
    EXPECT_EQ(constantRPM("5833", fan), 5833);
    // The slider doesn't refuse: 1225 lies below the minimum and still gives 1250.
    EXPECT_EQ(sliderValue(1225, fan), 1250);
    EXPECT_EQ(sliderValue(5825, fan), 5833);
}

TEST(FanCommandInput, Limit) {
    // The limit's range runs from the highest minimum to the highest maximum, here 1200 to 6000.
    // That is why 1000 is refused below, although fan 1 can turn that slowly.
    FanLimitsMap fans{{0, {1200, 5800}}, {1, {1000, 6000}}};
    // "off" is a success holding an empty optional, which is different from an error. It needs no
    // fan limits, so a limit can be lifted even when no fans are known.
    EXPECT_EQ(limitRPM("OFF", {}).value(), std::optional<double>());
    EXPECT_EQ(limitRPM(" off", {}).value(), std::optional<double>());
    EXPECT_EQ(limitRPM("4010", fans).value(), std::optional<double>(4000));
    EXPECT_EQ(limitRPM("5990", fans).value(), std::optional<double>(6000));
    EXPECT_EQ(message(limitRPM("1000", fans)), "1000 rpm is outside the limit's range, 1200–6000 rpm.");
    EXPECT_EQ(message(limitRPM("fast", fans)), "'fast' isn't a speed. Give rpm, e.g. 3000 (1200–6000 rpm), or off.");
    EXPECT_EQ(message(limitRPM("3000", {})), "The fans report an unbelievable range, so no limit can be set.");
    // One fan with a bad minimum is enough to refuse, even though the combined range would still
    // come out as 1200 to 6000.
    EXPECT_EQ(message(limitRPM("3000", {{0, {1200, 5800}}, {1, {0, 6000}}})),
              "The fans report an unbelievable range, so no limit can be set.");
    EXPECT_FALSE(limitRPM("1e300", fans));
}

TEST(FanCommandInput, Curve) {
    std::vector<std::string> allowed{"cpu.hottest", "gpu.hottest"};
    EXPECT_EQ(message(curve("cpu", "50", "85", allowed)),
              "'cpu' isn't a sensor the curve can follow. One of: cpu.hottest, gpu.hottest.");
    EXPECT_EQ(curve("cpu.hottest", "50", "85", allowed), (SensorCurve{"cpu.hottest", 50, 85}));
    // Whole is judged by value, not spelling: 50.0 passes and 50.5 is refused below.
    EXPECT_EQ(curve("cpu.hottest", "50.0", "85", allowed), (SensorCurve{"cpu.hottest", 50, 85}));
    // 105 and 110 are the highest pair that fits, with exactly the 5 degrees required between
    // them.
    EXPECT_EQ(curve("gpu.hottest", "105", "110", allowed), (SensorCurve{"gpu.hottest", 105, 110}));

    // The lower bound for full speed follows the start: from 60 it is 65, so 64 is refused. Unlike
    // speeds, temperatures aren't trimmed, so " 50" fails.
    struct Refused {
        const char* low;
        const char* high;
        const char* message;
    } refused[] = {
        {"50.5", "85", "Temperatures are whole degrees Celsius, like the steppers."},
        {"19", "85", "The start temperature must be 20–105 °C."},
        {"106", "110", "The start temperature must be 20–105 °C."},
        {"60", "64", "Full speed must be 65–110 °C (at least 5 °C above the start)."},
        {"60", "111", "Full speed must be 65–110 °C (at least 5 °C above the start)."},
        {" 50", "85", "Give both temperatures in °C, e.g. 50 85."},
        {"50", "hot", "Give both temperatures in °C, e.g. 50 85."},
        {"50", "inf", "Give both temperatures in °C, e.g. 50 85."},
    };
    for (const auto& c : refused) EXPECT_EQ(message(curve("cpu.hottest", c.low, c.high, allowed)), c.message) << c.low;
}

TEST(FanCommandInput, Preset) {
    PresetLibrary library;
    auto quiet = library.save("Quiet", {});
    auto night = library.save("Quiet Night", {});
    library.save("Automatic", {});  // stored as "Automatic 2"
    // Kept under this name because saving compares names with their inner spaces, and "FullBlast"
    // differs from "Full Blast".
    auto fullBlastTwin = library.save("FullBlast", {});

    // Lookup ignores case and spaces, so "quiet night" and "QuietNight" find the same preset.
    EXPECT_EQ(preset("quiet night", library), PresetSelection::custom(night.id));
    EXPECT_EQ(preset("QuietNight", library), PresetSelection::custom(night.id));
    EXPECT_EQ(preset(" quiet ", library), PresetSelection::custom(quiet.id));
    EXPECT_EQ(preset("automatic", library), PresetSelection::automatic());
    EXPECT_EQ(preset("Full  Blast", library), PresetSelection::fullBlast());
    EXPECT_EQ(preset("fullblast", library), PresetSelection::fullBlast());
    // Lookup drops the space that saving counts, so the built-in preset wins over the stored one
    // of that name.
    EXPECT_NE(preset("FullBlast", library), PresetSelection::custom(fullBlastTwin.id));
    // The message lists the built-in names first, then the stored ones in the order they were
    // saved.
    EXPECT_EQ(message(preset("loud", library)),
              "No preset called 'loud'. One of: automatic, full blast, Quiet, Quiet Night, Automatic 2, FullBlast.");
}

}  // namespace
}  // namespace kelvory
