/*
 * Renders the image updateDotImage makes for a menu glyph and probes single pixels of it. The
 * glyph is opaque all over, so a transparent pixel in the result can only come from the ring cut
 * out around the dot. Probe positions are given in points from the bottom left, as the drawing
 * code counts them, and are turned into bitmap rows counted from the top before a pixel is read.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "app/lifecycle/MainMenu.hpp"

namespace kelvory {
namespace {

// A glyph that covers its whole 18 × 16 image in black.
std::shared_ptr<ui::DrawingImage> solidGlyph() {
    auto image = ui::DrawingImage::withSize({18, 16}, false, [](ui::Rect rect) {
        ui::GraphicsContext::current()->fillRect(rect, {0, 0, 0, 1});
        return true;
    });
    image->setTemplate(true);
    image->setAccessibilityDescription("Houses");
    return image;
}

// Alpha of the pixel whose centre is at (x, y) points, origin bottom left.
int alphaAt(const ui::Bitmap& bitmap, double scale, double x, double y) {
    const int px = static_cast<int>(std::floor(x * scale));
    // Rows count down from the top, so y is flipped before scaling: at scale 2 the bitmap is 32
    // high, and y 12.75 gives (16 - 12.75) * 2 = 6.5, which is row 6.
    const int py = static_cast<int>(std::floor((bitmap.height / scale - y) * scale));
    return static_cast<int>(bitmap.at(px, py) >> 24);
}

TEST(MainMenuDotImageTest, WithoutTheDotTheSameImageComesBack) {
    auto glyph = solidGlyph();
    // Comparing the shared pointers checks identity: an equal copy would fail.
    EXPECT_EQ(KelvoryMainMenu::updateDotImage(glyph, false), glyph);
}

TEST(MainMenuDotImageTest, TheDotSitsInTheTopRightSquareInsideATransparentRing) {
    auto glyph = solidGlyph();
    auto dotted = KelvoryMainMenu::updateDotImage(glyph, true);
    ASSERT_NE(dotted, glyph);
    EXPECT_EQ(dotted->size(), (ui::Size{18, 16}));
    EXPECT_TRUE(dotted->isTemplate());
    EXPECT_FALSE(dotted->isFlipped());
    EXPECT_EQ(dotted->accessibilityDescription(), "Update available");
    EXPECT_EQ(glyph->accessibilityDescription(), "Houses") << "the given image is left alone";

    for (double scale : {1.0, 2.0}) {
        auto bitmap = ui::renderImage(*dotted, scale);
        ASSERT_TRUE(bitmap.has_value()) << bitmap.error();
        EXPECT_EQ(bitmap->width, static_cast<int>(18 * scale));
        EXPECT_EQ(bitmap->height, static_cast<int>(16 * scale));
    }
    auto bitmap = ui::renderImage(*dotted, 2);
    ASSERT_TRUE(bitmap.has_value());
    // Pixel centres at scale 2; the dot's square is x 12–18, y 10–16, its centre (15, 13).
    struct Case {
        double x, y;
        int alpha;
        const char* what;
    };
    // Measured from (15, 13), the opaque dot probes lie about 2.26 points out, inside the radius
    // of 3. The transparent ones lie 3.76 to 3.89 out and the nearest glyph probes 4.76, so the
    // ring must end between those last two.
    const Case cases[] = {
        {15.25, 12.75, 255, "the dot's centre"},
        {12.75, 12.75, 255, "the dot's left side"},
        {17.25, 12.75, 255, "the dot's right side"},
        {15.25, 15.25, 255, "the dot's top"},
        {15.25, 10.75, 255, "the dot's bottom"},
        {17.75, 15.75, 0, "the square's top right corner lies in the ring"},
        {12.25, 15.75, 0, "the square's top left corner lies in the ring"},
        {11.25, 12.75, 0, "the ring left of the dot"},
        {15.25, 9.25, 0, "the ring below the dot's square"},
        {10.25, 12.75, 255, "the glyph left of the ring"},
        {15.25, 8.25, 255, "the glyph below the ring"},
        {2.25, 2.25, 255, "the glyph far from the dot"},
        {2.25, 15.75, 255, "the glyph's top left"},
    };
    for (const auto& c : cases) EXPECT_EQ(alphaAt(*bitmap, 2, c.x, c.y), c.alpha) << c.what;
    // The dot is black, like the glyph: the menu bar tints both.
    EXPECT_EQ(bitmap->at(30, 6), 0xFF000000u);
}

TEST(MainMenuDotImageTest, WithoutAContextTheImageDrawsNothingAndSaysSo) {
    auto dotted = KelvoryMainMenu::updateDotImage(solidGlyph(), true);
    // No renderImage call surrounds this one, so there is no current context to draw into.
    EXPECT_FALSE(dotted->drawIn({0, 0, 18, 16}));
}

}  // namespace
}  // namespace kelvory
