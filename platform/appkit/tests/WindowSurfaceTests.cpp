// A window's content drawn into a shared surface: the window server gets exactly the pixels
// the renderer draws, only where they changed, and nothing when nothing did.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/appkit/Application.hpp"
#include "platform/appkit/WindowSurface.hpp"
#include "platform/dispatch/VirtualClock.hpp"
#include "platform/foundation/Base64.hpp"
#include "platform/ui/UI.hpp"
#include "simmac/LocalMachine.hpp"

using namespace kelvory;
using nlohmann::json;

namespace {

TEST(ChangedRects, FindTheChangedSpansAndGatherThem) {
    constexpr int width = 64, height = 64, stride = width * 4;
    struct Case {
        const char* what;
        std::vector<PixelRect> changes;  // each filled with a new colour
        PixelRect area;
        std::vector<PixelRect> expected;
    } cases[] = {
        {"nothing changed", {}, {0, 0, width, height}, {}},
        {"one pixel", {{5, 7, 1, 1}}, {0, 0, width, height}, {{5, 7, 1, 1}}},
        {"a block across bands is one rectangle", {{10, 10, 8, 20}}, {0, 0, width, height}, {{10, 10, 8, 20}}},
        {"two blocks far apart stay apart", {{0, 0, 4, 4}, {60, 60, 4, 4}}, {0, 0, width, height},
         {{0, 0, 4, 4}, {60, 60, 4, 4}}},
        {"what lies outside the area is not looked at", {{0, 0, 4, 4}, {40, 40, 4, 4}}, {32, 32, 32, 32},
         {{40, 40, 4, 4}}},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> before(stride * height, 0), after(stride * height, 0);
        for (const auto& r : c.changes)
            for (int y = r.y; y < r.y + r.height; ++y)
                for (int x = r.x; x < r.x + r.width; ++x) std::memset(&after[y * stride + x * 4], 0xab, 4);
        EXPECT_EQ(changedRects(before.data(), after.data(), stride, c.area), c.expected) << c.what;
    }
}

struct WindowSurfaceTest : ::testing::Test {
    VirtualClock clock;
    simmac::LocalMachine machine{clock};
    std::shared_ptr<simmac::MachineAccess> access =
        machine.connect({.pid = 4300, .executablePath = "/x/Kelvory", .name = "Kelvory"});
    std::shared_ptr<Application> app =
        *Application::connect(access, {.bundleIdentifier = "com.pomerind.kelvory", .name = "Kelvory"});
    int window = *app->openWindow({.title = "Panel", .frame = {100, 100, 200, 120}, .style = {}});
    ui::RenderOptions options{.size = {200, 120}, .scale = 2};

    static ui::View page(const std::string& text) {
        return ui::Form({ui::Section({ui::Text("Always the same"), ui::Text(text)})});
    }
    std::uint64_t pictureRequests() {
        return machine.with([](simmac::Machine& m) { return m.pictureRequests(); });
    }
    std::optional<ui::Bitmap> onScreen() {
        auto contents = access->request({{"op", "screen.contents"}});
        if (!contents) return std::nullopt;
        auto png = base64Decoded((*contents)["windows"].value(std::to_string(window), ""));
        if (!png) return std::nullopt;
        auto bitmap = ui::decodePNG(*png);
        if (!bitmap) return std::nullopt;
        return *bitmap;
    }
};

TEST_F(WindowSurfaceTest, TheScreenShowsTheRenderersPixelsAndOnlyChangesAreSent) {
    WindowSurface surface;
    ASSERT_TRUE(surface.draw(*access, window, page("one"), options));
    EXPECT_EQ(surface.stats().surfacesMade, 1u) << "simmac took the shared surface";
    auto expected = ui::decodePNG(*ui::renderPNG(page("one"), options));
    ASSERT_TRUE(expected);
    auto shown = onScreen();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->pixels, expected->pixels) << "the screen's picture is the renderer's, pixel for pixel";

    // The same tree again: no pixel changed, nothing is sent.
    const auto requests = pictureRequests();
    ASSERT_TRUE(surface.draw(*access, window, page("one"), options));
    EXPECT_EQ(pictureRequests(), requests);
    EXPECT_EQ(surface.stats().unchanged, 1u);

    // One line changes: only its rectangle is sent, and the screen follows.
    ASSERT_TRUE(surface.draw(*access, window, page("two"), options));
    EXPECT_EQ(pictureRequests(), requests + 1);
    EXPECT_EQ(surface.stats().commits, 1u);
    EXPECT_GT(surface.stats().damagedPixels, 0u);
    EXPECT_LT(surface.stats().damagedPixels, 400u * 240 / 4) << "far less than the window";
    expected = ui::decodePNG(*ui::renderPNG(page("two"), options));
    shown = onScreen();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->pixels, expected->pixels);

    // Parts drawn again on their own (overlapping here) give the same pixels as the whole.
    ASSERT_TRUE(surface.draw(*access, window, page("three"), options, {ui::Rect{0, 0, 200, 120}}));
    ASSERT_TRUE(surface.draw(*access, window, page("four"), options, {ui::Rect{0, 0, 200, 70}, ui::Rect{0, 50, 200, 70}}));
    expected = ui::decodePNG(*ui::renderPNG(page("four"), options));
    shown = onScreen();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->pixels, expected->pixels);
}

TEST_F(WindowSurfaceTest, ANewWindowOrSizeGetsANewSurfaceAndTheLastFrameComesBack) {
    WindowSurface surface;
    ASSERT_TRUE(surface.draw(*access, window, page("one"), options));
    const auto before = onScreen();
    ASSERT_TRUE(app->closeWindow(window));
    window = *app->openWindow({.title = "Panel", .frame = {100, 100, 200, 120}, .style = {}});
    ASSERT_TRUE(surface.showAgain(*access, window));
    EXPECT_EQ(surface.stats().surfacesMade, 2u);
    const auto after = onScreen();
    ASSERT_TRUE(before && after);
    EXPECT_EQ(after->pixels, before->pixels);

    options.scale = 1;  // moved to a screen of backing scale 1
    ASSERT_TRUE(surface.draw(*access, window, page("one"), options));
    EXPECT_EQ(surface.stats().surfacesMade, 3u);
    const auto oneX = onScreen();
    ASSERT_TRUE(oneX);
    EXPECT_EQ(oneX->width, 200);
}

// A canvas is painted again on every draw, in the surface simmac reads: painting the same pixels
// names nothing, and a moved mark names where it lies, while the screen shows the canvas. On a
// plain ground that is only the mark's pixels; on stripes of many colours, too many to keep a copy
// of, it is the rows the mark lies on, across the window (compared by each row's fingerprint).
TEST_F(WindowSurfaceTest, ACanvasPaintedAgainNamesWhereItChanged) {
    struct Case {
        const char* what;
        bool striped;
        std::uint64_t leastDamage, mostDamage;  // pixels
    } cases[] = {
        // The mark left x 20 and reached x 100 (8 by 40 pixels each at scale 2): the damage spans
        // both places on those rows, nothing above or below them.
        {"a plain ground", false, 2u * 8 * 40, 2u * 40 * (208 - 40)},
        {"stripes", true, 400u * 40, 400u * 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto canvas = [striped = c.striped](double markX) {
            return ui::CustomCanvas("marks", [striped, markX](ui::Canvas& canvas) {
                canvas.fill(ui::Path().addRect({0, 0, 200, 120}), ui::Color::rgb(0.9, 0.9, 0.9));
                for (int x = 0; striped && x < 200; ++x)
                    canvas.fill(ui::Path().addRect({static_cast<double>(x), 0, 1, 120}),
                                ui::Color::rgb((x % 7) / 7.0, (x % 11) / 11.0, (x % 13) / 13.0));
                canvas.fill(ui::Path().addRect({markX, 10, 4, 20}), ui::Color::rgb(0.8, 0.1, 0.1));
            });
        };
        WindowSurface surface;
        ASSERT_TRUE(surface.draw(*access, window, canvas(20), options));
        const auto requests = pictureRequests();
        ASSERT_TRUE(surface.draw(*access, window, canvas(20), options));
        EXPECT_EQ(pictureRequests(), requests) << "the same pixels painted again";
        EXPECT_EQ(surface.stats().unchanged, 1u);

        ASSERT_TRUE(surface.draw(*access, window, canvas(100), options));
        EXPECT_EQ(pictureRequests(), requests + 1);
        EXPECT_GE(surface.stats().damagedPixels, c.leastDamage);
        EXPECT_LE(surface.stats().damagedPixels, c.mostDamage);
        const auto expected = ui::decodePNG(*ui::renderPNG(canvas(100), options));
        const auto shown = onScreen();
        ASSERT_TRUE(expected && shown);
        EXPECT_EQ(shown->pixels, expected->pixels);
    }
}

// The window's shared memory mapped in this process (simmac's side included, being in-process here).
int sharedSurfaceMappings() {
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);)
        if (line.find("kelvory-window") != std::string::npos) ++count;
    return count;
}

// A page of one-point stripes in changing colours: few pixels repeat their neighbour.
ui::View stripes() {
    return ui::CustomCanvas("stripes", [](ui::Canvas& canvas) {
        for (int x = 0; x < 200; ++x)
            canvas.fill(ui::Path().addRect({static_cast<double>(x), 0, 1, 120}),
                        ui::Color::rgb((x % 7) / 7.0, (x % 11) / 11.0, (x % 13) / 13.0));
    });
}

// Closed, the window keeps no shared surface (nor does simmac), yet opened again it shows its
// last frame at once, and the next draw goes on from there. A plain page's frame is kept packed
// in a small part of its pixels' size; one that doesn't pack small is kept as it is.
TEST_F(WindowSurfaceTest, AClosedWindowKeepsNoSharedSurfaceYetShowsItsLastFrameAgain) {
    const std::size_t pixelBytes = 400u * 240 * 4;
    struct Case {
        const char* what;
        ui::View first;
        std::size_t mostKept;  // bytes held for the last frame while closed
    } cases[] = {
        {"a plain page", page("one"), pixelBytes / 8},
        {"stripes", stripes(), pixelBytes},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        WindowSurface surface;
        ASSERT_TRUE(surface.draw(*access, window, c.first, options));
        EXPECT_EQ(surface.restingBytes(), 0u) << "open";
        const auto before = onScreen();
        ASSERT_GT(sharedSurfaceMappings(), 0);
        ASSERT_TRUE(app->closeWindow(window));
        surface.rest();
        EXPECT_EQ(sharedSurfaceMappings(), 0);
        EXPECT_GT(surface.restingBytes(), 0u);
        EXPECT_LE(surface.restingBytes(), c.mostKept);

        window = *app->openWindow({.title = "Panel", .frame = {100, 100, 200, 120}, .style = {}});
        ASSERT_TRUE(surface.showAgain(*access, window));
        const auto after = onScreen();
        ASSERT_TRUE(before && after);
        EXPECT_EQ(after->pixels, before->pixels);
        ASSERT_TRUE(surface.draw(*access, window, page("two"), options));
        const auto expected = ui::decodePNG(*ui::renderPNG(page("two"), options));
        const auto shown = onScreen();
        ASSERT_TRUE(expected && shown);
        EXPECT_EQ(shown->pixels, expected->pixels);
        EXPECT_GT(surface.stats().commits, 0u) << "drawn on from the last frame, not anew";
    }
}

}  // namespace
