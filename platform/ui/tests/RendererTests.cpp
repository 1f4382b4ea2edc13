/*
 * Renders view trees into bitmaps or PNG data and checks single pixels, whole images or counts of
 * pixels. Pixels are 32-bit values with alpha in the top byte, then red, green and blue. Tests
 * that read fixed positions set scale to 1, so that a point in the layout is one pixel in the
 * bitmap. Where the window background matters, it is taken from a rendering of Empty() with the
 * same options, not from a fixed colour. Rendering and decoding return results that are false on
 * failure, so these are asserted before they are dereferenced.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>

#include "platform/ui/Renderer.hpp"
#include "platform/ui/ViewDump.hpp"
#include "platform/ui/tests/SampleForm.hpp"

namespace kelvory::ui {
namespace {

// A set keeps one entry per pixel value, so its size is the number of different colours; the same
// colour with another alpha counts again.
std::size_t distinctColors(const Bitmap& b) {
    std::set<std::uint32_t> colors(b.pixels.begin(), b.pixels.end());
    return colors.size();
}

TEST(Renderer, PNGHasTheBackingScaleAndIsNotBlank) {
    sample::Model model;
    RenderOptions options;
    // Scale is left at its default here, and the expected 1120 × 960 pixels show that this is 2
    // per point.
    options.size = {560, 480};
    auto png = renderPNG(sample::body(model), options);
    ASSERT_TRUE(png) << png.error();
    auto bitmap = decodePNG(*png);
    ASSERT_TRUE(bitmap) << bitmap.error();
    EXPECT_EQ(bitmap->width, 1120);
    EXPECT_EQ(bitmap->height, 960);
    EXPECT_GT(distinctColors(*bitmap), 50u);  // text, controls and section boxes, not one flat colour
}

TEST(Renderer, TitleBarAddsItsHeight) {
    RenderOptions options;
    options.size = {300, 200};
    options.scale = 1;
    options.windowTitle = "General";
    auto bitmap = renderBitmap(Text("Hello"), options);
    ASSERT_TRUE(bitmap) << bitmap.error();
    // options.size is the content alone; the title bar comes on top of it and shifts everything
    // below.
    EXPECT_EQ(bitmap->height, 200 + static_cast<int>(titleBarHeight));
    // The close button is red; miniaturize and zoom are greyed out.
    std::uint32_t close = bitmap->at(14, 14);
    // Shifting by 16 gives the red byte and by 8 the green one. High red with much lower green is
    // enough to tell the close button from a grey one.
    EXPECT_GT((close >> 16) & 0xff, 200u);
    EXPECT_LT((close >> 8) & 0xff, 140u);
    std::uint32_t zoom = bitmap->at(54, 14);
    EXPECT_LT((zoom >> 8) & 0xff, 0xf0u);
    // Red and green within 3 of each other mean grey here. They are converted to double first, as
    // the difference of two unsigned values would wrap around below zero.
    EXPECT_NEAR(double((zoom >> 16) & 0xff), double((zoom >> 8) & 0xff), 3);
}

TEST(Renderer, DarkAndLightDiffer) {
    sample::Model model;
    RenderOptions light;
    light.size = {400, 300};
    light.scale = 1;
    // Copied from light, so that the appearance is the only thing that differs between the two
    // images.
    RenderOptions dark = light;
    dark.appearance = Appearance::dark;
    auto a = renderBitmap(sample::body(model), light);
    auto b = renderBitmap(sample::body(model), dark);
    ASSERT_TRUE(a && b);
    // The sum of the three channels, from 0 to 765. Above 600 means more than 200 per channel on
    // average, below 150 less than 50.
    auto luminance = [](std::uint32_t p) { return ((p >> 16) & 0xff) + ((p >> 8) & 0xff) + (p & 0xff); };
    // The window background: light is bright, dark is dark.
    EXPECT_GT(luminance(a->at(5, 5)), 600u);
    EXPECT_LT(luminance(b->at(5, 5)), 150u);
}

TEST(Renderer, CustomDrawingLandsInItsFrame) {
    View tree = VStack(HAlignment::leading, 0,
                       {CustomCanvas("square", [](Canvas& c) {
                            // Drawing coordinates start at the canvas's own corner and size() is
                            // its frame, here 20 × 10, so this fills the frame exactly.
                            c.fill(Path().addRect({0, 0, c.size().width, c.size().height}), Color::rgb(1, 0, 0));
                        }).frame(20, 10)});
    RenderOptions options;
    options.size = {100, 50};
    options.scale = 1;
    auto b = renderBitmap(tree, options);
    ASSERT_TRUE(b);
    // The window's content starts at the top left; the canvas is 20 x 10 there.
    EXPECT_EQ(b->at(10, 5), 0xFFFF0000u);
    // One probe to the right of the canvas and one below it, to catch drawing that spills out or
    // is scaled up.
    EXPECT_NE(b->at(30, 5), 0xFFFF0000u);
    EXPECT_NE(b->at(10, 15), 0xFFFF0000u);
}

TEST(Renderer, APictureIsFittedCentredAndATemplateTintsOnlyWhereItIsOpaque) {
    // A 20 × 10 picture: red on its left half, clear on its right; and one with no alpha at all.
    RenderOptions source;
    // The test pictures come from the renderer itself. With opaque off, the half that isn't drawn
    // keeps zero alpha; switching it on below gives a picture of the same size that is solid
    // everywhere.
    source.size = {20, 10};
    source.scale = 1;
    source.opaque = false;
    const auto halfRed = renderPNG(CustomCanvas("", [](Canvas& c) { c.fill(Path().addRect({0, 0, 10, 10}), Color::rgb(1, 0, 0)); })
                                       .frame(20, 10),
                                   source);
    source.opaque = true;
    const auto solid = renderPNG(Empty(), source);
    ASSERT_TRUE(halfRed && solid);

    RenderOptions options;
    options.size = {40, 40};
    options.scale = 1;
    const auto ground = renderBitmap(Empty(), options);
    ASSERT_TRUE(ground);
    const std::uint32_t none = ground->at(20, 20), red = 0xFFFF0000u, green = 0xFF00FF00u;
    // Starts like a PNG but can't be decoded. Such bytes must leave the canvas empty without
    // making the whole rendering fail.
    const std::vector<std::uint8_t> broken{0x89, 'P', 'N', 'G', 1, 2, 3};
    struct Case {
        const char* what;
        std::vector<std::uint8_t> png;
        std::optional<Color> tint;
        std::uint32_t left, right;  // mid-height, a quarter in from each side
    };
    // A tint replaces the picture's colours but keeps its alpha: the red half turns green and the
    // clear half stays clear. A picture without any clear pixels therefore turns into a plain
    // green rectangle.
    const Case cases[] = {
        {"as drawn", *halfRed, std::nullopt, red, none},
        {"a template", *halfRed, Color::rgb(0, 1, 0), green, none},
        {"an opaque template", *solid, Color::rgb(0, 1, 0), green, green},
        {"bytes that aren't a picture", broken, Color::rgb(0, 1, 0), none, none},
        {"no bytes", {}, std::nullopt, none, none},
    };
    // The scale is the smaller of 40 / 20 and 40 / 10, which is 2. The height becomes 20, and the
    // 20 points left over are split into two bands of 10.
    for (const auto& c : cases) {
        // Fitted into 40 × 40: 40 × 20 between y 10 and 30; the bands above and below stay clear.
        auto drawn = renderBitmap(CustomCanvas("", [&](Canvas& canvas) { canvas.drawImage(c.png, {0, 0, 40, 40}, c.tint); })
                                      .frame(40, 40),
                                  options);
        ASSERT_TRUE(drawn) << c.what;
        EXPECT_EQ(drawn->at(10, 20), c.left) << c.what;
        EXPECT_EQ(drawn->at(30, 20), c.right) << c.what;
        // One row in each band: 4 is above the picture and 35 below it, so a picture stretched to
        // fill the square would be caught.
        for (const int y : {4, 35}) EXPECT_EQ(drawn->at(10, y), none) << c.what << " at y " << y;
    }
}

TEST(Renderer, UnknownSymbolsDrawAPlaceholderNotNothing) {
    RenderOptions options;
    options.size = {40, 40};
    options.scale = 1;
    auto empty = renderBitmap(Empty(), options);
    auto unknown = renderBitmap(Image("no.such.symbol").frame(30, 30), options);
    ASSERT_TRUE(empty && unknown);
    // Compares every pixel: a name the renderer doesn't know must leave some mark, so that a
    // misspelt symbol is noticed.
    EXPECT_NE(empty->pixels, unknown->pixels);
}

TEST(Renderer, ANonOpaqueWindowKeepsWhatItDoesNotDrawTransparent) {
    View tree = CustomCanvas("dot", [](Canvas& c) {
                    c.fill(Path().addRect({10, 10, 10, 10}), Color::rgb(1, 0, 0));
                    c.fill(Path().addRect({30, 10, 10, 10}), Color::rgb(0, 0, 1, 0.5));
                }).frame(50, 30);
    RenderOptions options;
    options.size = {50, 30};
    options.scale = 1;
    // Rendered before opaque is switched off, so both images come from the same tree and options
    // but for that flag.
    auto opaque = renderBitmap(tree, options);
    options.opaque = false;
    auto clear = renderBitmap(tree, options);
    ASSERT_TRUE(opaque && clear);
    EXPECT_EQ(opaque->at(2, 2) >> 24, 0xffu);
    // Zero in all four bytes: the untouched area holds neither alpha nor leftover background
    // colour.
    EXPECT_EQ(clear->at(2, 2), 0u);
    EXPECT_EQ(clear->at(15, 15), 0xFFFF0000u);
    // Half of 255 is 127.5, so rounding either way is accepted.
    EXPECT_NEAR(double(clear->at(35, 15) >> 24), 128, 1) << "half-transparent drawing stays half transparent";
    // Through PNG, as a window's picture travels to the window server.
    auto png = renderPNG(tree, options);
    ASSERT_TRUE(png);
    auto decoded = decodePNG(*png);
    ASSERT_TRUE(decoded);
    // The clear pixel has to survive encoding and decoding unchanged, or a see-through window
    // would get a visible ground.
    EXPECT_EQ(decoded->at(2, 2), 0u);
}

TEST(Renderer, TheToolSymbolsAreDrawnNotThePlaceholder) {
    RenderOptions options;
    options.size = {40, 40};
    options.scale = 1;
    // One placeholder image serves as the reference for all names; equal pixels would mean that a
    // name fell through to it.
    auto unknown = renderBitmap(Image("no.such.symbol").frame(30, 30), options);
    for (const char* name : {"hand.draw", "hand.draw.fill", "eye", "eye.slash"}) {
        auto drawn = renderBitmap(Image(name).frame(30, 30), options);
        ASSERT_TRUE(unknown && drawn);
        EXPECT_NE(drawn->pixels, unknown->pixels) << name;
    }
}

TEST(Renderer, SymbolsKeepTheirFontSizeInALargerFrame) {
    RenderOptions options;
    options.size = {40, 40};
    options.scale = 1;
    auto empty = renderBitmap(Empty(), options);
    // Covers a plain image and a symbol in a button, as both have to take the glyph's size from
    // the font and not from the frame.
    for (View glyph : {Image("xmark").fontStyle(Font::system(9, FontWeight::bold)),
                       SymbolButton("xmark", "Dismiss", [] {}).fontStyle(Font::system(9)).buttonStyleOf(ButtonStyle::plain)}) {
        // Leading alignment and no spacing put the 40 × 40 frame exactly over the window, so the
        // glyph's centre is expected near (20, 20).
        auto drawn = renderBitmap(VStack(HAlignment::leading, 0, {glyph.frame(40, 40)}), options);
        ASSERT_TRUE(empty && drawn);
        int inside = 0, outside = 0;
        for (int y = 0; y < 40; ++y) {
            for (int x = 0; x < 40; ++x) {
                // Pixels equal to the empty window are background; only what the glyph changed is
                // counted.
                if (drawn->at(x, y) == empty->at(x, y)) continue;
                // A square of 15 × 15 pixels, from 13 to 27 each way. That leaves room for a
                // 9-point glyph, while one stretched to the frame would reach beyond it.
                bool central = std::abs(x - 20) <= 7 && std::abs(y - 20) <= 7;
                // The conditional yields the counter itself, not a copy, so the increment lands in
                // the chosen one.
                ++(central ? inside : outside);
            }
        }
        EXPECT_GT(inside, 0) << dumpLine(glyph);
        EXPECT_EQ(outside, 0) << dumpLine(glyph);  // a 9-point glyph, not one stretched to 40 points
    }
}

TEST(Renderer, GradientBackgroundIsLighterAtTheTop) {
    RenderOptions options;
    options.size = {40, 40};
    options.scale = 1;
    auto luminance = [](std::uint32_t p) { return ((p >> 16) & 0xff) + ((p >> 8) & 0xff) + (p & 0xff); };
    for (bool gradient : {false, true}) {
        // Draws nothing of its own, so the pixels read below are the background alone.
        View badge = CustomCanvas("badge", [](Canvas&) {}).frame(28, 28);
        if (gradient) badge.backgroundGradientOf(Color::blue(), 7);
        else badge.backgroundColor(Color::blue(), 7);
        auto b = renderBitmap(VStack(HAlignment::leading, 0, {badge}), options);
        ASSERT_TRUE(b);
        // Both probes are in the middle column, away from the corners, two pixels in from the top
        // and from the bottom edge. The plain background is the counter-check: there the two must
        // be identical.
        if (gradient) EXPECT_GT(luminance(b->at(14, 2)), luminance(b->at(14, 25)) + 30);
        else EXPECT_EQ(b->at(14, 2), b->at(14, 25));
    }
}

TEST(Renderer, ARowsSecondLineTakesItsOwnColour) {
    RenderOptions options;
    options.size = {360, 120};
    options.scale = 1;
    auto reddish = [](const Bitmap& b) {
        std::size_t count = 0;
        for (auto p : b.pixels) {
            const int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, bl = p & 0xff;
            // Red has to lead both other channels by more than 80, which rules out greys. Blended
            // glyph edges may fall short of that, so the test asks for just over 20 pixels, not an
            // exact count.
            if (r > g + 80 && r > bl + 80) ++count;
        }
        return count;
    };
    // The uncoloured run shows that nothing else in the row is reddish; without it, a red control
    // could pass for coloured text.
    for (bool coloured : {false, true}) {
        View row = Toggle("Shortcut", false, {}).detail("MMMM WWWW MMMM");
        if (coloured) row.detailColor(Color::red());
        auto b = renderBitmap(Form({Section({row})}), options);
        ASSERT_TRUE(b);
        if (coloured) EXPECT_GT(reddish(*b), 20u);
        else EXPECT_EQ(reddish(*b), 0u);
    }
}

TEST(Renderer, BadSizesAndBadPNGsGiveErrors) {
    RenderOptions options;
    // A side of zero and a far too large one both have to come back as an error, not as an empty
    // image or a huge allocation.
    options.size = {0, 100};
    EXPECT_FALSE(renderPNG(Empty(), options));
    options.size = {100000, 100};
    EXPECT_FALSE(renderPNG(Empty(), options));
    EXPECT_FALSE(decodePNG({1, 2, 3}));
    // Empty input is tested on its own, as there is not even a first byte to look at.
    EXPECT_FALSE(decodePNG({}));
}

// Writes the sample window for a person to look at when KELVORY_UI_SAMPLES names a folder.
TEST(Renderer, WritesSamplePNGsWhenAsked) {
    const char* folder = std::getenv("KELVORY_UI_SAMPLES");
    // An ordinary run has the variable unset and stops here, so it writes no files.
    if (!folder) GTEST_SKIP() << "set KELVORY_UI_SAMPLES to a folder to write sample images";
    sample::Model model;
    model.update([](sample::Settings& s) { s.mode = "constant"; s.launchAtLogin = true; });
    for (auto appearance : {Appearance::light, Appearance::dark}) {
        RenderOptions options;
        options.appearance = appearance;
        options.windowTitle = "General";
        std::string name = appearance == Appearance::light ? "light" : "dark";
        auto written = writePNG(sample::window(model), options, std::string(folder) + "/sample-" + name + ".png");
        ASSERT_TRUE(written) << written.error();
    }
    // Changed only after the light and dark windows are written, so the alert shows up in the
    // later picture alone.
    model.confirmingReset.set(true);
    RenderOptions options;
    options.windowTitle = "General";
    ASSERT_TRUE(writePNG(sample::window(model), options, std::string(folder) + "/sample-alert.png"));
    // The same options go on to the gallery, which therefore keeps the "General" title but gets a
    // fixed size.
    options.size = {560, 560};
    ASSERT_TRUE(writePNG(sample::gallery(), options, std::string(folder) + "/sample-gallery.png"));
}

}  // namespace
}  // namespace kelvory::ui

namespace kelvory::ui {
namespace {

TEST(Renderer, NonsenseValuesStillDraw) {
    double nan = std::nan("");
    // Comparisons with NaN are false, so a range check written as value < low or value > high lets
    // it through, and it can then spread into frames and font sizes. The tree adds bounds in
    // falling order, negative sizes, an empty picker and a split width of 5000 in a 300-point
    // window.
    View tree = Form({Section({Slider("Speed", nan, 5, 1, {}), Stepper("Step", nan, nan, nan, 0, {}),
                               ProgressView("Progress", nan), Text("Big").fontStyle(Font::system(nan)),
                               Text("Negative").frame(-5, -5).padding(-3), Picker("Empty", "", {}, {}),
                               SplitView(Empty(), Empty(), 5000)})});
    RenderOptions options;
    options.size = {300, 400};
    options.scale = 1;
    auto b = renderBitmap(tree, options);
    // Only success is checked: such values must neither crash nor fail the rendering, and how they
    // look is left open.
    EXPECT_TRUE(b) << b.error();
}

}  // namespace
}  // namespace kelvory::ui
