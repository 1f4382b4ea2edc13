#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Geometry.hpp"
#include "platform/ui/Renderer.hpp"
#include "platform/ui/View.hpp"

namespace kelvory::ui {

class TextMetrics;

// A window's last frame kept with the tree it shows, laid out, so that the next tree draws only
// what differs: a tree that looks as the last one did costs a comparison (no layout, no pixels),
// and one whose label changed repaints that label's rectangle. A custom canvas draws what its
// closure draws, which no comparison can see: it is painted again every time, within its frame.
// Main queue only (Pango).
class RetainedDrawing {
public:
    struct Stats {
        std::uint64_t layouts = 0;    // trees laid out
        std::uint64_t paints = 0;     // passes that drew pixels, whole or in part
        std::uint64_t unchanged = 0;  // trees that drew nothing
    };

    RetainedDrawing();
    ~RetainedDrawing();
    RetainedDrawing(const RetainedDrawing&) = delete;
    RetainedDrawing& operator=(const RetainedDrawing&) = delete;

    // Draws `root` into `target`, an ARGB32 image of windowPixelSize(options) holding this
    // object's last frame. Returns the rectangles drawn again (points, y down, in the whole
    // window): none when nothing changed; the whole window for the first tree, new options, or
    // after forget(). `beforePainting`, when given, hears those rectangles just before they are
    // painted, so a caller drawing straight into what is shown can keep the pixels they held.
    std::expected<std::vector<Rect>, std::string> draw(
        cairo_surface_t* target, const View& root, const RenderOptions& options,
        const std::function<void(const std::vector<Rect>&)>& beforePainting = {});
    // The target no longer holds the last frame: the next draw paints all of it.
    void forget();

    const Stats& stats() const { return stats_; }

private:
    struct Frame;
    std::unique_ptr<Frame> last_;
    std::unique_ptr<TextMetrics> metrics_;
    Stats stats_;
};

}  // namespace kelvory::ui
