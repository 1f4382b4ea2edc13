#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Color.hpp"
#include "platform/ui/Geometry.hpp"
#include "platform/ui/View.hpp"

// Declared as cairo.h declares it: users of this header needn't see cairo.
typedef struct _cairo_surface cairo_surface_t;

namespace kelvory::ui {

// Height of a titled window's title bar, in points.
constexpr double titleBarHeight = 28;

// The window a tree is drawn as.
struct RenderOptions {
    Size size{780, 560};          // content size in points
    double scale = 2;             // backing scale: pixels per point
    Appearance appearance = Appearance::light;
    // Draws a titled window's title bar above the content with this title.
    std::optional<std::string> windowTitle;
    bool closable = true;
    bool miniaturizable = false;
    bool zoomable = false;
    // false: a borderless window with a clear background (an overlay); only what the tree
    // draws is painted, on a transparent ground.
    bool opaque = true;
    bool operator==(const RenderOptions&) const = default;
};

// Pixels as 32-bit premultiplied ARGB in native byte order, rows top to bottom.
struct Bitmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;

    std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// Lays the tree out in the window and draws it. The PNG is (size + title bar) × scale
// pixels; errors are Cairo's status texts.
std::expected<Bitmap, std::string> renderBitmap(const View& root, const RenderOptions& options);
std::expected<std::vector<std::uint8_t>, std::string> renderPNG(const View& root, const RenderOptions& options);
std::expected<void, std::string> writePNG(const View& root, const RenderOptions& options, const std::string& path);

// A cairo surface as PNG bytes.
std::expected<std::vector<std::uint8_t>, std::string> encodedPNG(cairo_surface_t* surface);

// PNG bytes back to pixels (for tests and for compositing window images).
std::expected<Bitmap, std::string> decodePNG(const std::vector<std::uint8_t>& png);

// A window as the screen shows it, from the picture its owner handed the window server (PNG
// bytes, any pixel size) drawn into `pictureFrame` (points, y down, in the content area;
// an empty picture draws none). A titled window (options.windowTitle set) gets its window
// background and title bar, as its frame view draws them; a borderless one only the picture,
// on a transparent ground. The PNG is (size + title bar) × scale pixels.
std::expected<std::vector<std::uint8_t>, std::string> renderWindowPicture(const RenderOptions& options,
                                                                          const std::vector<std::uint8_t>& picture,
                                                                          Rect pictureFrame);

}  // namespace kelvory::ui
