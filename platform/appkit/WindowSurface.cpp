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
#include "platform/foundation/LoadedCodePages.hpp"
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

// A frame as runs of equal pixels: (count, pixel) pairs. Nothing when that would take more than
// `limit` words, as it would for a picture with few runs.
// Calls `run(length, pixel)` for each run of one colour, in order, until it returns false.
template <typename Run>
void forEachRun(const std::uint8_t* pixels, std::size_t count, Run&& run) {
    std::size_t at = 0;
    while (at < count) {
        std::uint32_t pixel;
        std::memcpy(&pixel, pixels + at * 4, 4);
        std::size_t end = at + 1;
        for (std::uint32_t next; end < count && end - at < UINT32_MAX; ++end) {
            std::memcpy(&next, pixels + end * 4, 4);
            if (next != pixel) break;
        }
        if (!run(static_cast<std::uint32_t>(end - at), pixel)) return;
        at = end;
    }
}

std::optional<std::vector<std::uint32_t>> packedRuns(const std::uint8_t* pixels, std::size_t bytes, std::size_t limit) {
    const std::size_t count = bytes / 4;
    // Counted first and made at its size: a buffer grown while packing would, with its copies,
    // be the process's largest moment as the window closes.
    std::size_t words = 0;
    bool fits = true;
    forEachRun(pixels, count, [&](std::uint32_t, std::uint32_t) { return fits = (words += 2) <= limit; });
    if (!fits) return std::nullopt;
    std::vector<std::uint32_t> runs;
    runs.reserve(words);
    forEachRun(pixels, count, [&](std::uint32_t length, std::uint32_t pixel) {
        runs.push_back(length);
        runs.push_back(pixel);
        return true;
    });
    return runs;
}

void unpackRuns(const std::vector<std::uint32_t>& runs, std::uint8_t* pixels, std::size_t bytes) {
    std::size_t at = 0;
    const std::size_t count = bytes / 4;
    for (std::size_t i = 0; i + 1 < runs.size(); i += 2)
        for (std::uint32_t n = 0; n < runs[i] && at < count; ++n, ++at) std::memcpy(pixels + at * 4, &runs[i + 1], 4);
}

// The rectangles of `area` whose rows changed: `changedSpan(row)` gives a row's first and last
// changed pixel (offsets into the area) or nothing; each band's spans become one rectangle,
// gathered into a few.
template <typename ChangedSpan>
std::vector<PixelRect> differingRects(PixelRect area, ChangedSpan changedSpan) {
    std::vector<PixelRect> rects;
    if (area.width <= 0 || area.height <= 0) return rects;
    for (int bandTop = area.y; bandTop < area.y + area.height; bandTop += bandHeight) {
        const int bandEnd = std::min(bandTop + bandHeight, area.y + area.height);
        int minX = area.x + area.width, maxX = area.x - 1, minY = -1, maxY = -1;
        for (int row = bandTop; row < bandEnd; ++row) {
            const std::optional<std::pair<int, int>> span = changedSpan(row);
            if (!span) continue;
            minX = std::min(minX, area.x + span->first);
            maxX = std::max(maxX, area.x + span->second);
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

// Where two rows of `width` pixels differ: their first and last differing pixel, closed in from
// each end a block of pixels at a time, then by pixel.
std::optional<std::pair<int, int>> differingSpan(const std::uint8_t* a, const std::uint8_t* b, int width) {
    if (std::memcmp(a, b, static_cast<std::size_t>(width) * 4) == 0) return std::nullopt;
    constexpr int block = 16;
    int left = 0, right = width - 1;
    while (left + block <= width && std::memcmp(a + left * 4, b + left * 4, block * 4) == 0) left += block;
    while (std::memcmp(a + left * 4, b + left * 4, 4) == 0) ++left;
    while (right + 1 - block >= left && std::memcmp(a + (right + 1 - block) * 4, b + (right + 1 - block) * 4, block * 4) == 0)
        right -= block;
    while (std::memcmp(a + right * 4, b + right * 4, 4) == 0) --right;
    return std::pair{left, right};
}

// A row's fingerprint: four chains, each taking every fourth word as (state ^ word) × an odd
// number, which is one-to-one in both, so a change to a single word always shows and changes
// to several meet by chance alone (one in 2^64 for each chain they touch).
struct RowPrint {
    std::uint64_t lanes[4];
    friend bool operator==(const RowPrint&, const RowPrint&) = default;
};

RowPrint rowPrint(const std::uint8_t* bytes, std::size_t size) {
    constexpr std::uint64_t odd = 0x9E3779B97F4A7C15ull;
    RowPrint print{{1, 2, 3, 4}};
    std::size_t at = 0;
    for (; at + 32 <= size; at += 32)
        for (int lane = 0; lane < 4; ++lane) {
            std::uint64_t word;
            std::memcpy(&word, bytes + at + 8 * lane, 8);
            print.lanes[lane] = (print.lanes[lane] ^ word) * odd;
        }
    for (int lane = 0; at + 4 <= size; at += 4, lane = (lane + 1) % 4) {
        std::uint32_t pixel;
        std::memcpy(&pixel, bytes + at, 4);
        print.lanes[lane] = (print.lanes[lane] ^ pixel) * odd;
    }
    return print;
}

// Row `y` of an image of `stride`-byte rows, from `area`'s left edge.
const std::uint8_t* areaRow(const std::uint8_t* image, int stride, const PixelRect& area, int y) {
    return image + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(area.x) * 4;
}

bool surfaceAreasOverlap(const PixelRect& a, const PixelRect& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// Areas that overlap become the one that holds them, so no pixel is looked at twice.
std::vector<PixelRect> disjointSurfaceAreas(std::vector<PixelRect> areas) {
    for (bool merged = true; merged;) {
        merged = false;
        for (std::size_t i = 0; i < areas.size() && !merged; ++i)
            for (std::size_t j = i + 1; j < areas.size() && !merged; ++j)
                if (surfaceAreasOverlap(areas[i], areas[j])) {
                    areas[i] = unite(areas[i], areas[j]);
                    areas.erase(areas.begin() + static_cast<std::ptrdiff_t>(j));
                    merged = true;
                }
    }
    return areas;
}

// What some areas of a surface showed, kept to compare with once they are drawn again: each area's
// rows one after another as runs of equal pixels (a window's pixels are mostly runs of one colour,
// so this takes a small part of their size). Areas whose runs would pass `mostRunWords` keep only
// each row's fingerprint, so a page drawn again over most of the window costs a few kilobytes
// beside its surface, not a copy of it: their changed rows are named across the area.
class AreaSnapshot {
public:
    static constexpr std::size_t mostRunWords = 64 * 1024;

    void keep(const std::uint8_t* pixels, int stride, const std::vector<PixelRect>& areas) {
        for (const auto& a : areas) {
            Kept kept{a, runs_.size(), prints_.size(), false};
            const std::size_t rowBytes = static_cast<std::size_t>(a.width) * 4;
            auto row = [&](int y) { return areaRow(pixels, stride, a, y); };
            std::uint32_t pixel = 0, count = 0;
            auto add = [&](std::uint32_t value, std::uint32_t n) {
                if (count > 0 && value == pixel && count <= UINT32_MAX - n) {
                    count += n;
                    return;
                }
                if (count > 0) {
                    runs_.push_back(count);
                    runs_.push_back(pixel);
                }
                pixel = value;
                count = n;
            };
            for (int y = a.y; y < a.y + a.height && !kept.printed; ++y) {
                const std::uint8_t* bytes = row(y);
                // A row of one colour (most of a window's) is one comparison of the row with itself
                // a pixel along.
                if (std::memcmp(bytes, bytes + 4, rowBytes - 4) == 0) {
                    std::uint32_t value;
                    std::memcpy(&value, bytes, 4);
                    add(value, static_cast<std::uint32_t>(a.width));
                } else {
                    forEachRun(bytes, static_cast<std::size_t>(a.width), [&](std::uint32_t length, std::uint32_t value) {
                        add(value, length);
                        return true;
                    });
                }
                kept.printed = runs_.size() > mostRunWords;
            }
            if (kept.printed) {
                runs_.resize(kept.runsFrom);
                runs_.shrink_to_fit();
                for (int y = a.y; y < a.y + a.height; ++y) prints_.push_back(rowPrint(row(y), rowBytes));
            } else if (count > 0) {
                runs_.push_back(count);
                runs_.push_back(pixel);
            }
            kept_.push_back(kept);
        }
    }

    // The rectangles of the areas where `pixels` now differ from what was kept.
    std::vector<PixelRect> changes(const std::uint8_t* pixels, int stride) const {
        std::vector<PixelRect> rects;
        std::vector<std::uint32_t> line;
        for (const auto& kept : kept_) {
            const PixelRect& a = kept.area;
            const std::size_t rowBytes = static_cast<std::size_t>(a.width) * 4;
            auto now = [&](int y) { return areaRow(pixels, stride, a, y); };
            std::vector<PixelRect> changed;
            if (kept.printed) {
                changed = differingRects(a, [&](int y) -> std::optional<std::pair<int, int>> {
                    if (rowPrint(now(y), rowBytes) == prints_[kept.printsFrom + static_cast<std::size_t>(y - a.y)])
                        return std::nullopt;
                    return std::pair{0, a.width - 1};
                });
            } else {
                std::size_t run = kept.runsFrom;
                std::uint32_t left = run < runs_.size() ? runs_[run] : 0;
                line.resize(static_cast<std::size_t>(a.width));
                changed = differingRects(a, [&](int y) {
                    for (std::uint32_t x = 0, width = static_cast<std::uint32_t>(a.width); x < width;) {
                        while (left == 0 && run + 2 < runs_.size()) left = runs_[run += 2];
                        // Runs that end early (never, as kept) repeat their last pixel.
                        const std::uint32_t take = left == 0 ? width - x : std::min(left, width - x);
                        std::fill_n(line.data() + x, take, runs_[run + 1]);
                        x += take;
                        left = left == 0 ? 0 : left - take;
                    }
                    return differingSpan(reinterpret_cast<const std::uint8_t*>(line.data()), now(y), a.width);
                });
            }
            rects.insert(rects.end(), changed.begin(), changed.end());
        }
        return rects;
    }

private:
    struct Kept {
        PixelRect area;
        std::size_t runsFrom = 0, printsFrom = 0;
        bool printed = false;
    };
    std::vector<Kept> kept_;
    std::vector<std::uint32_t> runs_;  // (count, pixel) pairs
    std::vector<RowPrint> prints_;
};

}  // namespace

std::vector<PixelRect> changedRects(const std::uint8_t* before, const std::uint8_t* after, int stride, PixelRect area) {
    return differingRects(area, [&](int row) {
        return differingSpan(areaRow(before, stride, area, row), areaRow(after, stride, area, row), area.width);
    });
}

struct WindowSurface::Shared {
    int number = 0;
    int width = 0, height = 0, stride = 0;
    double scale = 0;
    // What simmac holds and what each frame is drawn into: the shared mapping, or a private copy
    // when it can't map one. simmac copies out only the rectangles named to it, so drawing in
    // place shows nothing half drawn.
    std::uint8_t* front = nullptr;
    std::size_t bytes = 0;
    bool mapped = false;
    bool attached = false;  // simmac has the surface (else the window's picture goes as PNG)
    int descriptor = -1;    // the shared memory's, until simmac has it
    cairo_surface_t* drawn = nullptr;  // cairo's view of `front`
    std::vector<std::uint8_t> copy;
    // The last frame while closed: packed when it packs small, else as it is.
    std::vector<std::uint32_t> runs;
    std::vector<std::uint8_t> kept;

    ~Shared() {
        if (descriptor >= 0) ::close(descriptor);
        if (drawn) cairo_surface_destroy(drawn);
        if (mapped) ::munmap(front, bytes);
    }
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
    Shared& s = *shared_;
    cairo_surface_flush(s.drawn);
    cairo_surface_destroy(std::exchange(s.drawn, nullptr));
    // A window's frame is mostly runs of one colour: packed, it takes a small part of the buffer,
    // which goes back to the system while nothing shows it.
    if (auto runs = packedRuns(s.front, s.bytes, s.bytes / 4 / 8)) s.runs = std::move(*runs);
    else if (s.mapped) s.kept.assign(s.front, s.front + s.bytes);
    else s.kept = std::move(s.copy);
    if (s.mapped) ::munmap(s.front, s.bytes);
    s.mapped = false;
    s.front = nullptr;
    std::vector<std::uint8_t>().swap(s.copy);
    if (s.descriptor >= 0) ::close(std::exchange(s.descriptor, -1));
    s.attached = false;
}

std::size_t WindowSurface::restingBytes() const {
    if (!shared_ || shared_->front) return 0;
    return shared_->kept.size() + shared_->runs.size() * sizeof(std::uint32_t);
}

bool WindowSurface::allocate(int number, double scale, int width, int height) {
    // The old buffer goes before the new one is made: both at once would be the process's peak.
    shared_.reset();
    auto shared = std::make_unique<Shared>();
    shared->number = number;
    shared->width = width;
    shared->height = height;
    shared->scale = scale;
    shared->stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width);
    if (shared->stride <= 0) return false;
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
    shared->drawn = cairo_image_surface_create_for_data(shared->front, CAIRO_FORMAT_ARGB32, width, height, shared->stride);
    if (cairo_surface_status(shared->drawn) != CAIRO_STATUS_SUCCESS) return false;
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
    if (last->front) {
        // Still open (shown again without closing): its pixels are the last frame.
        cairo_surface_flush(last->drawn);
        last->kept.assign(last->front, last->front + last->bytes);
    }
    if (!allocate(number, last->scale, last->width, last->height)) return false;
    cairo_surface_flush(shared_->drawn);
    if (!last->kept.empty()) std::memcpy(shared_->front, last->kept.data(), last->bytes);
    else unpackRuns(last->runs, shared_->front, last->bytes);
    cairo_surface_mark_dirty(shared_->drawn);
    return handOver(machine, number);
}

bool WindowSurface::draw(simmac::MachineAccess& machine, int number, const ui::View& root,
                         const ui::RenderOptions& options, const std::vector<ui::Rect>& dirty) {
    const bool letGoOfCode = std::exchange(letGoOfCodeBeforePainting_, false);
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
    auto inPixels = [&](const std::vector<ui::Rect>& rects) {
        std::vector<PixelRect> areas;
        for (const auto& d : rects) {
            const int x0 = std::clamp(static_cast<int>(std::floor(d.x * options.scale)), 0, width);
            const int y0 = std::clamp(static_cast<int>(std::floor(d.y * options.scale)), 0, height);
            const int x1 = std::clamp(static_cast<int>(std::ceil((d.x + d.width) * options.scale)), 0, width);
            const int y1 = std::clamp(static_cast<int>(std::ceil((d.y + d.height) * options.scale)), 0, height);
            if (x1 > x0 && y1 > y0) areas.push_back({x0, y0, x1 - x0, y1 - y0});
        }
        return disjointSurfaceAreas(std::move(areas));
    };
    // The parts about to be drawn again, in whole pixels, and what they showed until now (packed:
    // a page switch draws most of the window again), compared afterwards to name only the pixels
    // that changed.
    std::vector<PixelRect> areas;
    AreaSnapshot before;
    auto keepBefore = [&](std::vector<PixelRect> drawnAgain) {
        areas = std::move(drawnAgain);
        cairo_surface_flush(s.drawn);
        before.keep(s.front, s.stride, areas);
    };
    if (fresh || dirty.empty()) {
        // Against the last tree: nothing when it looks the same, else what differs.
        auto drawn = retained_.draw(s.drawn, root, options, [&](const std::vector<ui::Rect>& rects) {
            if (letGoOfCode) (void)releaseLoadedCodePages();
            if (!fresh) keepBefore(inPixels(rects));
        });
        if (!drawn) return false;
    } else {
        // The caller knows what changed; the last tree no longer tells what the pixels show.
        retained_.forget();
        keepBefore(inPixels(dirty));
        for (const auto& area : areas) {
            const ui::Rect clip{area.x / options.scale, area.y / options.scale, area.width / options.scale,
                                area.height / options.scale};
            if (auto drawn = ui::renderInto(s.drawn, root, options, clip); !drawn) return false;
        }
    }
    cairo_surface_flush(s.drawn);
    if (fresh) return handOver(machine, number);

    const std::vector<PixelRect> rects = before.changes(s.front, s.stride);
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
