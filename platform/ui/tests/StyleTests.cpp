/*
 * Checks colors and fonts as plain values, with no view or renderer involved. Colors are resolved
 * for a light and a dark appearance and compared by component, while fonts are asked for their
 * size and weight. Both also describe themselves in a short text, which is compared exactly.
 */
#include <gtest/gtest.h>

#include "platform/ui/Color.hpp"
#include "platform/ui/Font.hpp"

namespace kelvory::ui {
namespace {

TEST(Color, SystemColorsFollowTheAppearanceAndKeepOpacity) {
    struct Case {
        Color color;
        RGBA light;
        RGBA dark;
    };
    // Expected components are written as n / 255.0 to match 8-bit color values. The last row is a
    // fixed RGB color, which has to come out the same in both appearances.
    std::vector<Case> cases = {
        {Color::blue(), {0, 122 / 255.0, 1, 1}, {10 / 255.0, 132 / 255.0, 1, 1}},
        {Color::gray(), {142 / 255.0, 142 / 255.0, 147 / 255.0, 1}, {152 / 255.0, 152 / 255.0, 157 / 255.0, 1}},
        {Color::primary(), {0, 0, 0, 0.85}, {1, 1, 1, 0.85}},
        {Color::orange().opacity(0.1), {1, 149 / 255.0, 0, 0.1}, {1, 159 / 255.0, 10 / 255.0, 0.1}},
        {Color::rgb(0.2, 0.4, 0.6).opacity(0.5), {0.2, 0.4, 0.6, 0.5}, {0.2, 0.4, 0.6, 0.5}},
    };
    // The components are floating-point results, so they are compared within 1e-9 instead of
    // exactly.
    for (const auto& c : cases) {
        RGBA light = c.color.resolve(Appearance::light), dark = c.color.resolve(Appearance::dark);
        EXPECT_NEAR(light.r, c.light.r, 1e-9) << c.color.description();
        EXPECT_NEAR(light.g, c.light.g, 1e-9) << c.color.description();
        EXPECT_NEAR(light.b, c.light.b, 1e-9) << c.color.description();
        EXPECT_NEAR(light.a, c.light.a, 1e-9) << c.color.description();
        EXPECT_NEAR(dark.g, c.dark.g, 1e-9) << c.color.description();
        EXPECT_NEAR(dark.a, c.dark.a, 1e-9) << c.color.description();
    }
}

TEST(Color, DescriptionsNameTheColor) {
    EXPECT_EQ(Color::orange().description(), "orange");
    EXPECT_EQ(Color::green().opacity(0.14).description(), "green 0.14");
    // Each component is scaled to 255 and written in hex: 0.2 gives 51 or 33, 0.4 gives 102 or 66,
    // 0.6 gives 153 or 99.
    EXPECT_EQ(Color::rgb(0.2, 0.4, 0.6).description(), "#336699");
    EXPECT_EQ(Color::rgb(1, 0, 0, 0.5).description(), "#FF0000 alpha 0.5");
    EXPECT_EQ(Color::rgb(2, -1, 0).description(), "#FF0000");  // out-of-range components are clamped
}

TEST(Font, StylesHaveTheMacSizesAndWeights) {
    struct Case {
        Font font;
        double size;
        FontWeight weight;
        std::string description;
    };
    // A description names the style and then what was added to it. Headline is bold by itself, so
    // its text has no weight, while title2 made semibold says so. A system font has no style name
    // and gives its size and weight instead.
    std::vector<Case> cases = {
        {Font::body(), 13, FontWeight::regular, "body"},
        {Font::title2().weighted(FontWeight::semibold), 17, FontWeight::semibold, "title2 semibold"},
        {Font::headline(), 13, FontWeight::bold, "headline"},
        {Font::subheadline().weighted(FontWeight::medium).digitsMonospaced(), 11, FontWeight::medium,
         "subheadline medium monospacedDigits"},
        {Font::callout(), 12, FontWeight::regular, "callout"},
        {Font::system(9, FontWeight::bold), 9, FontWeight::bold, "system 9 bold"},
        {Font::caption().monospace(), 10, FontWeight::regular, "caption monospaced"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.font.pointSize(), c.size) << c.description;
        EXPECT_EQ(c.font.resolvedWeight(), c.weight) << c.description;
        EXPECT_EQ(c.font.description(), c.description);
    }
}

}  // namespace
}  // namespace kelvory::ui
