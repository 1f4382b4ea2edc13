#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/ui/Geometry.hpp"
#include "platform/ui/Renderer.hpp"
#include "platform/ui/RetainedDrawing.hpp"
#include "simmac/MachineAccess.hpp"

namespace kelvory {

// A rectangle of pixels, y down.
struct PixelRect {
    int x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// The rectangles where two images of the same size differ (rows of `stride` bytes, 4-byte
// pixels), looked for within `area`: whole rows' changed spans, gathered into a few rectangles.
std::vector<PixelRect> changedRects(const std::uint8_t* before, const std::uint8_t* after, int stride, PixelRect area);

// One window's content as the window server holds it: a shared-memory pixel surface
// (premultiplied ARGB at the window's backing scale) that this process draws into and simmac
// composites from, as a window server hands an application a surface. Each draw renders into the
// surface only what differs from the last tree (nothing, not even a layout, for a tree that looks
// the same), keeping aside what those parts showed, and names to simmac only the rectangles whose
// pixels changed; a draw that changes no pixel sends nothing. There is no second full-size
// buffer. Main queue only.
class WindowSurface {
public:
    struct Stats {
        std::uint64_t surfacesMade = 0;  // shared surfaces handed over
        std::uint64_t commits = 0;       // damage requests sent
        std::uint64_t unchanged = 0;     // draws that changed no pixel and sent nothing
        std::uint64_t damagedPixels = 0;
        std::uint64_t bytesSent = 0;     // request text sent to simmac
    };

    WindowSurface();
    ~WindowSurface();
    WindowSurface(const WindowSurface&) = delete;
    WindowSurface& operator=(const WindowSurface&) = delete;

    // Draws `root` as the window `number` (its size and backing scale from `options`) and hands
    // simmac what changed. With `dirty` rectangles (points, y down) only those parts are drawn
    // again and looked at; none: the whole window. A new window number, size or scale makes a
    // new surface. Where simmac can't take a surface, the window's picture goes as PNG instead.
    // False when nothing could be drawn or sent.
    bool draw(simmac::MachineAccess& machine, int number, const ui::View& root, const ui::RenderOptions& options,
              const std::vector<ui::Rect>& dirty = {});
    // The window opened again as `number`: it shows the last frame again, on a new surface.
    bool showAgain(simmac::MachineAccess& machine, int number);
    // The window closed and may open again: the shared surface goes (simmac let go of its side
    // with the window); the last frame stays, once, for showAgain (packed where it packs small).
    void rest();
    // The next draw lets go of the loaded code (releaseLoadedCodePages) once the page is laid out
    // and before it is painted: a window's first frame is the most the application does at once,
    // and what built and laid out the page (its text, dates and numbers formatted) needn't stay
    // resident while the frame is painted.
    void letGoOfCodeBeforePainting() { letGoOfCodeBeforePainting_ = true; }
    // What the last frame takes while the window is closed (0 while it is open).
    std::size_t restingBytes() const;
    // The window closed for good: the next draw starts with a new surface.
    void forget();

    const Stats& stats() const { return stats_; }
    std::optional<int> window() const;

private:
    struct Shared;
    bool allocate(int number, double scale, int width, int height);
    bool handOver(simmac::MachineAccess& machine, int number);
    bool sendPNG(simmac::MachineAccess& machine, int number);

    std::unique_ptr<Shared> shared_;
    ui::RetainedDrawing retained_;  // the tree the back buffer shows
    Stats stats_;
    bool letGoOfCodeBeforePainting_ = false;
};

}  // namespace kelvory
