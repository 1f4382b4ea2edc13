#include "platform/appkit/WindowSurface.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <utility>

#include <cairo.h>
#include <nlohmann/json.hpp>

#include "platform/foundation/Base64.hpp"
#include "platform/ui/SurfaceRendering.hpp"
#include "simmac/DescriptorPassing.hpp"

namespace kelvory {

namespace {

// Rows looked at together: a band's changed span becomes one rectangle.
constexpr int bandHeight = 16;
// More rectangles than this are sent as the one that holds them all.
constexpr std::size_t maxRects = 64;

PixelRect unite(const PixelRect& a, const PixelRect& b) {
    const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    const int x1 = std::max(a.x + a.width, b.x + b.width), y1 = std::max(a.y + a.height, b.y + b.height);
    return {x0, y0, x1 - x0, y1 - y0};
}

void copyRect(const std::uint8_t* from, std::uint8_t* to, int stride, const PixelRect& r) {
    for (int row = r.y; row < r.y + r.height; ++row) {
        const std::size_t at = static_cast<std::size_t>(row) * stride + static_cast<std::size_t>(r.x) * 4;
        std::memcpy(to + at, from + at, static_cast<std::size_t>(r.width) * 4);
    }
}

// A frame as runs of equal pixels: (count, pixel) pairs. Nothing when that would take more than
// `limit` words, as it would for a picture with few runs.
std::optional<std::vector<std::uint32_t>> packedRuns(const std::uint8_t* pixels, std::size_t bytes, std::size_t limit) {
    std::vector<std::uint32_t> runs;
    const std::size_t count = bytes / 4;
    std::size_t at = 0;
    while (at < count) {
        std::uint32_t pixel;
        std::memcpy(&pixel, pixels + at * 4, 4);
        std::size_t end = at + 1;
        for (std::uint32_t next; end < count && end - at < UINT32_MAX; ++end) {
            std::memcpy(&next, pixels + end * 4, 4);
            if (next != pixel) break;
        }
        if (runs.size() + 2 > limit) return std::nullopt;
        runs.push_back(static_cast<std::uint32_t>(end - at));
        runs.push_back(pixel);
        at = end;
    }
    runs.shrink_to_fit();
    return runs;
}

void unpackRuns(const std::vector<std::uint32_t>& runs, std::uint8_t* pixels, std::size_t bytes) {
    std::size_t at = 0;
    const std::size_t count = bytes / 4;
    for (std::size_t i = 0; i + 1 < runs.size(); i += 2)
        for (std::uint32_t n = 0; n < runs[i] && at < count; ++n, ++at) std::memcpy(pixels + at * 4, &runs[i + 1], 4);
}

}  // namespace

std::vector<PixelRect> changedRects(const std::uint8_t* before, const std::uint8_t* after, int stride, PixelRect area) {
    std::vector<PixelRect> rects;
    if (area.width <= 0 || area.height <= 0) return rects;
    const std::size_t rowBytes = static_cast<std::size_t>(area.width) * 4;
    for (int bandTop = area.y; bandTop < area.y + area.height; bandTop += bandHeight) {
        const int bandEnd = std::min(bandTop + bandHeight, area.y + area.height);
        int minX = area.x + area.width, maxX = area.x - 1, minY = -1, maxY = -1;
        for (int row = bandTop; row < bandEnd; ++row) {
            const std::size_t offset = static_cast<std::size_t>(row) * stride + static_cast<std::size_t>(area.x) * 4;
            const auto* a = before + offset;
            const auto* b = after + offset;
            if (std::memcmp(a, b, rowBytes) == 0) continue;
            int left = 0, right = area.width - 1;
            while (std::memcmp(a + left * 4, b + left * 4, 4) == 0) ++left;
            while (std::memcmp(a + right * 4, b + right * 4, 4) == 0) --right;
            minX = std::min(minX, area.x + left);
            maxX = std::max(maxX, area.x + right);
            if (minY < 0) minY = row;
            maxY = row;
        }
        if (minY < 0) continue;
        PixelRect band{minX, minY, maxX - minX + 1, maxY - minY + 1};
        // A band that touches the last one and overlaps it across grows it instead.
        if (!rects.empty()) {
            PixelRect& last = rects.back();
            const bool touches = last.y + last.height == band.y;
            const bool overlaps = band.x < last.x + last.width && last.x < band.x + band.width;
            if (touches && overlaps) {
                last = unite(last, band);
                continue;
            }
        }
        rects.push_back(band);
    }
    if (rects.size() > maxRects) {
        PixelRect all = rects.front();
        for (const auto& r : rects) all = unite(all, r);
        rects = {all};
    }
    return rects;
}

struct WindowSurface::Shared {
    int number = 0;
    int width = 0, height = 0, stride = 0;
    double scale = 0;
    std::uint8_t* front = nullptr;  // what simmac holds: the shared mapping, or a copy when it can't map one
    std::size_t bytes = 0;
    bool mapped = false;
    bool attached = false;  // simmac has the surface (else the window's picture goes as PNG)
    int descriptor = -1;    // the shared memory's, until simmac has it
    cairo_surface_t* back = nullptr;  // where each frame is drawn
    std::vector<std::uint8_t> copy;
    std::vector<std::uint32_t> runs;  // the last frame while closed, when it packs small

    ~Shared() {
        if (descriptor >= 0) ::close(descriptor);
        if (back) cairo_surface_destroy(back);
        if (mapped) ::munmap(front, bytes);
    }
    std::uint8_t* backPixels() const { return cairo_image_surface_get_data(back); }
};

WindowSurface::WindowSurface() = default;
WindowSurface::~WindowSurface() = default;

std::optional<int> WindowSurface::window() const {
    if (!shared_) return std::nullopt;
    return shared_->number;
}

void WindowSurface::forget() {
    shared_.reset();
    retained_.forget();
}

void WindowSurface::rest() {
    if (!shared_ || !shared_->front) return;
    // The drawn frame is in the back buffer too: the front copy is what simmac held.
    if (shared_->mapped) ::munmap(shared_->front, shared_->bytes);
    shared_->mapped = false;
    shared_->front = nullptr;
    std::vector<std::uint8_t>().swap(shared_->copy);
    if (shared_->descriptor >= 0) ::close(std::exchange(shared_->descriptor, -1));
    shared_->attached = false;
    // A window's frame is mostly runs of one colour: packed, it takes a small part of the buffer,
    // which goes back to the system while nothing shows it.
    cairo_surface_flush(shared_->back);
    if (auto runs = packedRuns(shared_->backPixels(), shared_->bytes, shared_->bytes / 4 / 8)) {
        shared_->runs = std::move(*runs);
        cairo_surface_destroy(std::exchange(shared_->back, nullptr));
    }
}

std::size_t WindowSurface::restingBytes() const {
    if (!shared_ || shared_->front) return 0;
    return shared_->back ? shared_->bytes : shared_->runs.size() * sizeof(std::uint32_t);
}

bool WindowSurface::allocate(int number, double scale, int width, int height) {
    // The old buffers go before the new ones are made: both at once would be the process's peak.
    shared_.reset();
    auto shared = std::make_unique<Shared>();
    shared->number = number;
    shared->width = width;
    shared->height = height;
    shared->scale = scale;
    shared->back = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    if (cairo_surface_status(shared->back) != CAIRO_STATUS_SUCCESS) return false;
    shared->stride = cairo_image_surface_get_stride(shared->back);
    shared->bytes = static_cast<std::size_t>(shared->stride) * static_cast<std::size_t>(height);

    // Sealed against resizing, so simmac can read the mapping without fear of it shrinking.
    const int fd = ::memfd_create("kelvory-window", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd >= 0) {
        if (::ftruncate(fd, static_cast<off_t>(shared->bytes)) == 0 &&
            ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0) {
            void* memory = ::mmap(nullptr, shared->bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (memory != MAP_FAILED) {
                shared->front = static_cast<std::uint8_t*>(memory);
                shared->mapped = true;
                shared->descriptor = fd;
            }
        }
        if (!shared->mapped) ::close(fd);
    }
    if (!shared->mapped) {
        shared->copy.assign(shared->bytes, 0);
        shared->front = shared->copy.data();
    }
    shared_ = std::move(shared);
    return true;
}

bool WindowSurface::handOver(simmac::MachineAccess& machine, int number) {
    Shared& s = *shared_;
    if (s.descriptor >= 0) {
        // simmac maps the surface and reads all of it; the descriptor is its own from here.
        const nlohmann::json request = {{"op", "window.surface"}, {"window", number}, {"width", s.width},
                                        {"height", s.height},     {"stride", s.stride}, {"scale", s.scale}};
        stats_.bytesSent += request.dump().size();
        auto* passing = dynamic_cast<simmac::DescriptorPassing*>(&machine);
        s.attached = passing && passing->requestPassing(request, s.descriptor).has_value();
        ::close(std::exchange(s.descriptor, -1));
        if (s.attached) {
            ++stats_.surfacesMade;
            return true;
        }
    }
    return sendPNG(machine, number);
}

bool WindowSurface::showAgain(simmac::MachineAccess& machine, int number) {
    if (!shared_) return false;
    auto last = std::move(shared_);
    if (!allocate(number, last->scale, last->width, last->height)) return false;
    cairo_surface_flush(shared_->back);
    if (last->back) {
        cairo_surface_flush(last->back);
        std::memcpy(shared_->backPixels(), last->backPixels(), last->bytes);
    } else {
        unpackRuns(last->runs, shared_->backPixels(), last->bytes);
    }
    std::memcpy(shared_->front, shared_->backPixels(), last->bytes);
    cairo_surface_mark_dirty(shared_->back);
    return handOver(machine, number);
}

bool WindowSurface::draw(simmac::MachineAccess& machine, int number, const ui::View& root,
                         const ui::RenderOptions& options, const std::vector<ui::Rect>& dirty) {
    auto size = ui::windowPixelSize(options);
    if (!size) return false;
    const auto [width, height] = *size;
    const bool fresh = !shared_ || !shared_->front || shared_->number != number || shared_->width != width ||
                       shared_->height != height || shared_->scale != options.scale;
    if (fresh) {
        retained_.forget();
        if (!allocate(number, options.scale, width, height)) {
            shared_.reset();
            return false;
        }
    }
    Shared& s = *shared_;
    const PixelRect whole{0, 0, width, height};
    auto inPixels = [&](const std::vector<ui::Rect>& rects) {
        std::vector<PixelRect> areas;
        for (const auto& d : rects) {
            const int x0 = std::clamp(static_cast<int>(std::floor(d.x * options.scale)), 0, width);
            const int y0 = std::clamp(static_cast<int>(std::floor(d.y * options.scale)), 0, height);
            const int x1 = std::clamp(static_cast<int>(std::ceil((d.x + d.width) * options.scale)), 0, width);
            const int y1 = std::clamp(static_cast<int>(std::ceil((d.y + d.height) * options.scale)), 0, height);
            if (x1 > x0 && y1 > y0) areas.push_back({x0, y0, x1 - x0, y1 - y0});
        }
        return areas;
    };
    // The parts drawn again, in whole pixels.
    std::vector<PixelRect> areas;
    if (fresh || dirty.empty()) {
        // Against the last tree: nothing when it looks the same, else what differs.
        auto drawn = retained_.draw(s.back, root, options);
        if (!drawn) return false;
        areas = fresh ? std::vector<PixelRect>{whole} : inPixels(*drawn);
    } else {
        // The caller knows what changed; the last tree no longer tells what the pixels show.
        retained_.forget();
        areas = inPixels(dirty);
        for (const auto& area : areas) {
            const ui::Rect clip{area.x / options.scale, area.y / options.scale, area.width / options.scale,
                                area.height / options.scale};
            if (auto drawn = ui::renderInto(s.back, root, options, clip); !drawn) return false;
        }
    }
    if (fresh) {
        std::memcpy(s.front, s.backPixels(), s.bytes);
        return handOver(machine, number);
    }

    std::vector<PixelRect> rects;
    for (const auto& area : areas) {
        auto changed = changedRects(s.front, s.backPixels(), s.stride, area);
        // Copied at once, so overlapping areas find nothing twice.
        for (const auto& r : changed) copyRect(s.backPixels(), s.front, s.stride, r);
        rects.insert(rects.end(), changed.begin(), changed.end());
    }
    if (rects.empty()) {
        ++stats_.unchanged;
        return true;
    }
    nlohmann::json list = nlohmann::json::array();
    for (const auto& r : rects) {
        stats_.damagedPixels += static_cast<std::uint64_t>(r.width) * static_cast<std::uint64_t>(r.height);
        list.push_back({r.x, r.y, r.width, r.height});
    }
    if (!s.attached) return sendPNG(machine, number);
    ++stats_.commits;
    const nlohmann::json request = {{"op", "window.damage"}, {"window", number}, {"rects", std::move(list)}};
    stats_.bytesSent += request.dump().size();
    return machine.request(request).has_value();
}

bool WindowSurface::sendPNG(simmac::MachineAccess& machine, int number) {
    cairo_surface_t* image = cairo_image_surface_create_for_data(shared_->front, CAIRO_FORMAT_ARGB32, shared_->width,
                                                                 shared_->height, shared_->stride);
    auto png = ui::encodedPNG(image);
    cairo_surface_destroy(image);
    if (!png) return false;
    const nlohmann::json request = {
        {"op", "window.content"}, {"window", number}, {"png", base64Encoded(std::span<const std::uint8_t>(*png))}};
    stats_.bytesSent += request["png"].get_ref<const std::string&>().size();
    return machine.request(request).has_value();
}

}  // namespace kelvory
