/*
 * Maps pixel files that window owners hand over and keeps a private copy of each window's pixels.
 * attach checks the descriptor and geometry, maps the file and copies all of it; damage later
 * copies just the named rectangles. pixel and pictureBase64 read the copy and not the mapping, so
 * what an owner draws stays unseen until the next damage. Bad requests are thrown as RequestError
 * before any stored pixels change.
 */
#include "simmac/WindowSurfaces.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>

#include <cairo.h>
#include <nlohmann/json.hpp>

#include "platform/foundation/Base64.hpp"
#include "simmac/Machine.hpp"

namespace kelvory::simmac {

using nlohmann::json;

// Owns one mapping together with the pixels copied from it. It is held through unique_ptr, because
// a copied Surface would unmap the same memory twice.
struct WindowSurfaces::Surface {
    Geometry geometry;
    const std::uint8_t* mapped = nullptr;
    std::size_t mappedBytes = 0;
    std::vector<std::uint32_t> composited;  // width × height, rows packed

    ~Surface() {
        if (mapped) ::munmap(const_cast<std::uint8_t*>(mapped), mappedBytes);
    }

    // Does no bounds check: callers pass a rectangle already inside the surface. The two sides
    // step differently, by stride in bytes and by width in pixels. With width 100 and stride 512,
    // pixel (10, 2) is read at byte 2 × 512 + 40 = 1064 and stored at index 210.
    void copy(int x, int y, int width, int height) {
        const auto w = static_cast<std::size_t>(width);
        for (int row = y; row < y + height; ++row)
            std::memcpy(&composited[static_cast<std::size_t>(row) * geometry.width + x],
                        mapped + static_cast<std::size_t>(row) * geometry.stride + static_cast<std::size_t>(x) * 4, w * 4);
    }
};

namespace {

// Closes the descriptor on every way out of attach, including a throw. A mapping stays valid after
// its descriptor is closed.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Keeps each coordinate well within int, so the narrowing cast in wholeNumber loses nothing.
constexpr std::int64_t maxRectCoordinate = std::int64_t(1) << 30;

// Refuses a number written as a float, even 3.0, since JSON integers and floats are distinct types
// here.
int wholeNumber(const json& value, const char* what) {
    if (!value.is_number_integer()) throw RequestError(std::string("a rectangle's ") + what + " is a whole number of pixels");
    const auto n = value.get<std::int64_t>();
    if (n < -maxRectCoordinate || n > maxRectCoordinate) throw RequestError(std::string("a rectangle's ") + what + " is out of range");
    return static_cast<int>(n);
}

}  // namespace

WindowSurfaces::WindowSurfaces(std::size_t totalBytes) : totalBytes_(totalBytes) {}
WindowSurfaces::~WindowSurfaces() = default;

void WindowSurfaces::attach(int window, int descriptor, const Geometry& g) {
    // Must come before the first check, so that a refused request does not leak the descriptor.
    Descriptor owned{descriptor};
    if (descriptor < 0) throw RequestError("no surface came with the request");
    if (g.width < 1 || g.height < 1 || g.width > maxSide || g.height > maxSide)
        throw RequestError("a surface is 1 to " + std::to_string(maxSide) + " pixels on each side");
    // Written as a negated range so that NaN, which fails both comparisons, is refused as well.
    if (!(g.scale >= 1 && g.scale <= 4)) throw RequestError("a surface's scale is from 1 to 4");
    // The side limit above keeps width × 4 far from overflowing. A width of 100 allows strides
    // from 400 to 4496 in steps of 4, which leaves room for row padding.
    if (g.stride < g.width * 4 || g.stride % 4 != 0 || g.stride > g.width * 4 + 4096)
        throw RequestError("a surface's stride holds a row of 4-byte pixels");
    const std::size_t bytes = static_cast<std::size_t>(g.stride) * static_cast<std::size_t>(g.height);
    // Needed besides the side limit: 16384 × 16384 pixels of 4 bytes would be 1 GB.
    if (bytes > maxBytes) throw RequestError("a surface holds at most 256 MB");
    // Adds up the copies, not the mappings, so row padding does not count. The window's present
    // surface is left out because the new one replaces it.
    std::size_t held = static_cast<std::size_t>(g.width) * static_cast<std::size_t>(g.height) * 4;
    for (const auto& [number, surface] : surfaces_)
        if (number != window) held += surface->composited.size() * 4;
    if (held > totalBytes_) throw RequestError("the window server holds no more surface memory");
    struct stat status{};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode))
        throw RequestError("a surface is a shared-memory file");
    if (status.st_size < 0 || static_cast<std::size_t>(status.st_size) < bytes)
        throw RequestError("the surface's file is smaller than its pixels");
    // Unsealed, the owner could shrink the file under the mapping and fault the reader.
    const int seals = ::fcntl(descriptor, F_GET_SEALS);
    if (seals < 0 || !(seals & F_SEAL_SHRINK)) throw RequestError("a surface's file must be sealed against shrinking");
    // MAP_SHARED lets the owner's later drawing show through this mapping, so damage needs no new
    // attach.
    void* mapped = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, descriptor, 0);
    if (mapped == MAP_FAILED) throw RequestError(std::string("cannot map the surface: ") + std::strerror(errno));
    auto surface = std::make_unique<Surface>();
    surface->geometry = g;
    surface->mapped = static_cast<const std::uint8_t*>(mapped);
    surface->mappedBytes = bytes;
    surface->composited.assign(static_cast<std::size_t>(g.width) * static_cast<std::size_t>(g.height), 0);
    surface->copy(0, 0, g.width, g.height);
    // Replacing the entry destroys the earlier Surface, which unmaps its file. A throw before this
    // point leaves the earlier surface in use.
    surfaces_[window] = std::move(surface);
}

std::size_t WindowSurfaces::damage(int window, const json& rects) {
    auto at = surfaces_.find(window);
    if (at == surfaces_.end()) throw RequestError("window " + std::to_string(window) + " has no surface");
    Surface& surface = *at->second;
    const auto& g = surface.geometry;
    // Null means the whole surface, whereas an empty list copies nothing and returns 0.
    if (rects.is_null()) {
        surface.copy(0, 0, g.width, g.height);
        return static_cast<std::size_t>(g.width) * static_cast<std::size_t>(g.height);
    }
    if (!rects.is_array() || rects.size() > maxRects)
        throw RequestError("“rects” is a list of at most " + std::to_string(maxRects) + " [x, y, width, height]");
    struct Clipped {
        int x, y, w, h;
    };
    // All rectangles are checked and clipped before the first copy, so a malformed one late in the
    // list leaves the pixels untouched.
    std::vector<Clipped> clipped;
    for (const auto& r : rects) {
        if (!r.is_array() || r.size() != 4) throw RequestError("a rectangle is [x, y, width, height]");
        const int x = wholeNumber(r[0], "x"), y = wholeNumber(r[1], "y");
        const int w = wholeNumber(r[2], "width"), h = wholeNumber(r[3], "height");
        if (w < 0 || h < 0) throw RequestError("a rectangle's size is not negative");
        const int x0 = std::clamp(x, 0, g.width), y0 = std::clamp(y, 0, g.height);
        // The sum is taken in 64 bits because two values of 2^30 overflow an int. On a surface 100
        // wide, x = -10 with width 30 gives columns 0 to 20, and x = 90 with width 30 gives 90 to
        // 100.
        const int x1 = static_cast<int>(std::clamp<std::int64_t>(std::int64_t(x) + w, 0, g.width));
        const int y1 = static_cast<int>(std::clamp<std::int64_t>(std::int64_t(y) + h, 0, g.height));
        // Drops rectangles that are empty or lie wholly outside.
        if (x1 > x0 && y1 > y0) clipped.push_back({x0, y0, x1 - x0, y1 - y0});
    }
    std::size_t copied = 0;
    for (const auto& c : clipped) {
        surface.copy(c.x, c.y, c.w, c.h);
        // Overlapping rectangles are counted once for each copy, so the total can exceed the
        // surface's area.
        copied += static_cast<std::size_t>(c.w) * static_cast<std::size_t>(c.h);
    }
    return copied;
}

void WindowSurfaces::detach(int window) { surfaces_.erase(window); }

void WindowSurfaces::prune(const std::function<bool(int window)>& exists) {
    // erase returns the next iterator, which keeps the loop valid after a removal.
    for (auto it = surfaces_.begin(); it != surfaces_.end();) it = exists(it->first) ? std::next(it) : surfaces_.erase(it);
}

bool WindowSurfaces::has(int window) const { return surfaces_.contains(window); }

std::optional<WindowSurfaces::Geometry> WindowSurfaces::geometry(int window) const {
    auto at = surfaces_.find(window);
    if (at == surfaces_.end()) return std::nullopt;
    return at->second->geometry;
}

std::optional<std::uint32_t> WindowSurfaces::pixel(int window, int x, int y) const {
    auto at = surfaces_.find(window);
    if (at == surfaces_.end()) return std::nullopt;
    const auto& g = at->second->geometry;
    // Checked on both axes, because an x past the row's end would otherwise read a pixel of the
    // next row.
    if (x < 0 || y < 0 || x >= g.width || y >= g.height) return std::nullopt;
    return at->second->composited[static_cast<std::size_t>(y) * g.width + x];
}

std::optional<std::string> WindowSurfaces::pictureBase64(int window) const {
    auto at = surfaces_.find(window);
    if (at == surfaces_.end()) return std::nullopt;
    const Surface& surface = *at->second;
    const auto& g = surface.geometry;
    // Cairo's ARGB32 is these pixels' format, rows packed (4 × width is a valid stride).
    cairo_surface_t* image = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(surface.composited.data())), CAIRO_FORMAT_ARGB32,
        g.width, g.height, g.width * 4);
    std::vector<std::uint8_t> png;
    // Cairo hands over the PNG in pieces, which the callback appends. If the image could not be
    // created, its error status comes back from this call too, so one check covers both.
    const auto status = cairo_surface_write_to_png_stream(
        image,
        [](void* closure, const unsigned char* data, unsigned int length) {
            auto* out = static_cast<std::vector<std::uint8_t>*>(closure);
            out->insert(out->end(), data, data + length);
            return CAIRO_STATUS_SUCCESS;
        },
        &png);
    // Destroyed before the status check so that both exits release it. The pixels still belong to
    // the Surface.
    cairo_surface_destroy(image);
    if (status != CAIRO_STATUS_SUCCESS) return std::nullopt;
    return base64Encoded(std::span<const std::uint8_t>(png));
}

}  // namespace kelvory::simmac
