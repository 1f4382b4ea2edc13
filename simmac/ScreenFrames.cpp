/*
 * Compares each new picture with the last in square tiles and encodes what differs as PNG patches.
 * Both entry points end in encodedRegion, which reads straight from a picture's pixels. The last
 * picture is the only state: next replaces it on every call, so its patches are relative to the
 * call before, and a viewer that joins later has to start from whole.
 */
#include "simmac/ScreenFrames.hpp"

#include <cairo.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "platform/foundation/Base64.hpp"

namespace kelvory::simmac {

namespace {

// A rectangle of the picture as base64 PNG, without alpha: the screens are opaque, and RGB
// PNGs are smaller and come out of a browser's canvas pixel for pixel.
std::string encodedRegion(const ScreenPicture& picture, int x, int y, int width, int height) {
    auto* first = const_cast<std::uint32_t*>(&picture.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(picture.width) +
                                                              static_cast<std::size_t>(x)]);
    // The stride is the whole picture's row, so the surface views the region in place: in a
    // picture 1440 wide, a tile at (128, 64) starts at pixel 92288 and steps 5760 bytes per row.
    cairo_surface_t* region = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(first), CAIRO_FORMAT_RGB24, width,
                                                                  height, picture.width * 4);
    std::vector<std::uint8_t> png;
    cairo_surface_write_to_png_stream(
        region,
        [](void* closure, const unsigned char* data, unsigned int length) {
            auto* out = static_cast<std::vector<std::uint8_t>*>(closure);
            out->insert(out->end(), data, data + length);
            return CAIRO_STATUS_SUCCESS;
        },
        &png);
    cairo_surface_destroy(region);
    return base64Encoded(std::span<const std::uint8_t>(png));
}

// Stops at the first differing row. Both pictures are indexed with a's width, so they must have
// the same size, which next checks first.
bool tileDiffers(const ScreenPicture& a, const ScreenPicture& b, int x, int y, int width, int height) {
    const auto rowBytes = static_cast<std::size_t>(width) * 4;
    for (int row = y; row < y + height; ++row) {
        const auto at = static_cast<std::size_t>(row) * static_cast<std::size_t>(a.width) + static_cast<std::size_t>(x);
        if (std::memcmp(&a.pixels[at], &b.pixels[at], rowBytes) != 0) return true;
    }
    return false;
}

}  // namespace

ScreenFrames::Frame ScreenFrames::next(ScreenPicture picture) {
    Frame frame{picture.width, picture.height, picture.originX, picture.originY, false, {}};
    const bool sameShape = hasLast_ && last_.width == picture.width && last_.height == picture.height &&
                           last_.originX == picture.originX && last_.originY == picture.originY;
    if (!sameShape) {
        // Stored before whole is called, which reads last_ and so has a value to return here.
        last_ = std::move(picture);
        hasLast_ = true;
        return *whole();
    }
    // Changed tiles, with runs of them along a row sent as one patch.
    for (int y = 0; y < picture.height; y += tileSide) {
        const int height = std::min(tileSide, picture.height - y);
        int runStart = -1;
        // Runs one step past the right edge to close a run that reaches it: at width 150, x = 192
        // ends a run begun at 64 with width 150 - 64 = 86.
        for (int x = 0;; x += tileSide) {
            const bool inside = x < picture.width;
            const bool changed = inside && tileDiffers(last_, picture, x, y, std::min(tileSide, picture.width - x), height);
            if (changed && runStart < 0) runStart = x;
            if (!changed && runStart >= 0) {
                const int width = std::min(x, picture.width) - runStart;
                frame.patches.push_back({runStart, y, width, height, encodedRegion(picture, runStart, y, width, height)});
                runStart = -1;
            }
            if (!inside) break;
        }
    }
    last_ = std::move(picture);
    return frame;
}

std::optional<ScreenFrames::Frame> ScreenFrames::whole() const {
    if (!hasLast_) return std::nullopt;
    Frame frame{last_.width, last_.height, last_.originX, last_.originY, true, {}};
    // An empty picture has no pixel to point at, so it gets no patch.
    if (last_.width > 0 && last_.height > 0)
        frame.patches.push_back({0, 0, last_.width, last_.height, encodedRegion(last_, 0, 0, last_.width, last_.height)});
    return frame;
}

}  // namespace kelvory::simmac
