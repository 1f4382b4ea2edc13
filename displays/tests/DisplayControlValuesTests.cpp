/*
 * Pins the arithmetic and the stored text forms behind the display controls. One half covers
 * levels as fractions from 0 to 1: their conversion to raw monitor values, to a software dimming
 * factor and to the next key step. The other half covers preferences and enum texts, which must
 * survive a round trip and reject malformed input.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "displays/DisplayControlValues.hpp"

namespace kelvory {
namespace {

TEST(DisplayControlValuesTest, RawLevels) {
    struct Case {
        std::uint16_t maximum;
        double level;
        std::uint16_t raw;
    };
    // The level is clamped to 0..1, scaled and rounded half up: 0.125 * 100 = 12.5 gives 13, and
    // 0.5 * 255 = 127.5 gives 128. A maximum of 0 counts as 100, and NaN gives 0.
    for (auto c : std::vector<Case>{{100, 0.5, 50}, {0, 0.5, 50}, {100, 0.125, 13}, {255, 0.5, 128}, {100, 1.7, 100},
                                    {400, 1.7, 400}, {100, -0.3, 0}, {100, NAN, 0}, {65535, 1, 65535}})
        EXPECT_EQ(rawLevel(c.maximum, c.level), c.raw) << c.maximum << " " << c.level;
}

TEST(DisplayControlValuesTest, DimmingNeverGoesBelowAFifth) {
    // The factor runs linearly from 0.2 to 1, as 0.2 + 0.8 * level, so level 0.5 gives 0.6 and the
    // screen stays readable at 0.
    for (auto [level, factor] : std::vector<std::pair<double, double>>{{1, 1.0}, {0.5, 0.6}, {0, 0.2}, {2, 1.0}, {-1, 0.2}, {NAN, 0.2}})
        EXPECT_DOUBLE_EQ(dimmingFactor(level), factor) << level;
    EXPECT_EQ(dimmedTable({0, 0.5f, 1}, 0.5), (std::vector<float>{0, 0.5f * 0.6f, 0.6f}));
    // Entries are clamped too, and a NaN entry becomes 0.
    EXPECT_EQ(dimmedTable({2.0f, -1.0f, NAN}, 1), (std::vector<float>{1, 0, 0}));
    EXPECT_TRUE(dimmedTable({}, 0.3).empty());
}

TEST(DisplayControlValuesTest, KeyStepsMoveToTheNextMark) {
    using enum DisplayStepDirection;
    struct Case {
        DisplayStepDirection direction;
        double level, size, expected;
    };
    // Marks are multiples of the size. 0.51 lies at 8.16 sixteenths, so up goes to 9/16 and down
    // to 8/16. A level a hair below 9/16 counts as being on that mark and moves on to 10/16;
    // otherwise rounding error would cost a key press. A size of 0 gives 0.
    for (auto c : std::vector<Case>{{up, 0.5, 1.0 / 16, 0.5625},
                                    {up, 0.51, 1.0 / 16, 0.5625},
                                    {down, 0.51, 1.0 / 16, 0.5},
                                    {down, 0.5, 1.0 / 16, 0.4375},
                                    {up, 1, 1.0 / 16, 1},
                                    {down, 0, 1.0 / 16, 0},
                                    {up, 0.5625 - 0.0000001 / 16, 1.0 / 16, 0.625},
                                    {up, 0, 1.0 / 64, 0.015625},
                                    {up, 0.5, 0, 0}})
        EXPECT_DOUBLE_EQ(step(c.direction, c.level, c.size), c.expected) << c.level;
}

TEST(DisplayControlValuesTest, PreferencesCodeTheRequiredKeysAndTheOptionalOnesPresent) {
    EXPECT_EQ(DisplayPreferences::defaults.toJSON(), nlohmann::json::parse(R"({"dimming":"automatic","softwareLevel":1.0,"relaxedTiming":false})"));
    // An unknown key is ignored, and null in an optional field reads as absent.
    auto decoded = DisplayPreferences::fromJSON(nlohmann::json::parse(R"({"dimming":"gamma","softwareLevel":0.4,"relaxedTiming":false,"other":1,"volume":null})"));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->dimming, DisplayDimmingChoice::gamma);
    EXPECT_FALSE(decoded->brightness || decoded->contrast || decoded->volume || decoded->muted || decoded->ddcSilent);

    // Each of the eight fields has a value, so losing any of them on the way breaks the equality.
    DisplayPreferences full{DisplayDimmingChoice::hardware, 0.3, 0.4, 0.5, 0.6, true, true, false};
    EXPECT_EQ(DisplayPreferences::fromJSON(full.toJSON()), full);

    // In turn: a required key is missing, the choice is unknown, a number is given as text, an
    // optional field has the wrong type, and the root is not an object.
    for (const char* bad : {R"({"dimming":"gamma","softwareLevel":0.4})", R"({"dimming":"dim","softwareLevel":0.4,"relaxedTiming":false})",
                            R"({"dimming":"gamma","softwareLevel":"0.4","relaxedTiming":false})",
                            R"({"dimming":"gamma","softwareLevel":0.4,"relaxedTiming":false,"muted":1})", "[]"})
        EXPECT_FALSE(DisplayPreferences::fromJSON(nlohmann::json::parse(bad))) << bad;
}

TEST(DisplayControlValuesTest, SupportAndChoicesReadBackTheirTexts) {
    for (auto s : {DDCControlSupport::unknown, DDCControlSupport::supported, DDCControlSupport::unsupported, DDCControlSupport::noReply})
        EXPECT_EQ(ddcControlSupportFrom(toString(s)), s);
    EXPECT_EQ(toString(DDCControlSupport::noReply), "noReply");
    // Matching is case-sensitive.
    EXPECT_FALSE(ddcControlSupportFrom("Supported"));
    std::vector<std::string> texts;
    for (auto c : allDisplayDimmingChoices()) texts.push_back(toString(c));
    EXPECT_EQ(texts, (std::vector<std::string>{"automatic", "hardware", "gamma", "overlay"}));
}

}  // namespace
}  // namespace kelvory
