#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kelvory::simmac {

// The window server's side of windows' pixel surfaces. An owner hands over a sealed memfd of
// premultiplied ARGB32 pixels (native byte order, rows top to bottom) at the window's backing
// scale, draws into it and then names the rectangles it changed; the server copies those
// rectangles into the window's composited pixels, so a picture never shows half a frame.
// Pictures for screenshots are made from the composited pixels, and only on request.
//
// A client is never trusted: the geometry is bounded, the file must hold it and be sealed
// against shrinking (so reading the mapping can never fault), and it is mapped read-only.
class WindowSurfaces {
public:
    static constexpr int maxSide = 16384;
    static constexpr std::size_t maxBytes = std::size_t(256) << 20;
    // All windows' composited pixels together: no client can make simmac hold more.
    static constexpr std::size_t maxTotalBytes = std::size_t(1) << 30;
    static constexpr std::size_t maxRects = 256;

    struct Geometry {
        int width = 0, height = 0;  // pixels
        int stride = 0;             // bytes per row
        double scale = 1;           // pixels per point
    };

    explicit WindowSurfaces(std::size_t totalBytes = maxTotalBytes);
    ~WindowSurfaces();
    WindowSurfaces(const WindowSurfaces&) = delete;
    WindowSurfaces& operator=(const WindowSurfaces&) = delete;

    // Takes `descriptor` (closed here whatever happens) as the window's surface, replacing any
    // earlier one; its whole content counts as changed. Throws RequestError with the reason
    // when the descriptor or geometry is unusable.
    void attach(int window, int descriptor, const Geometry& geometry);
    // Copies the changed rectangles ([[x, y, width, height], ...] in pixels, clipped to the
    // surface) from the surface; no "rects": all of it. Throws RequestError when the window has
    // no surface or a rectangle is malformed. Returns the number of pixels copied.
    std::size_t damage(int window, const nlohmann::json& rects);
    void detach(int window);
    bool has(int window) const;
    std::optional<Geometry> geometry(int window) const;

    // The window's composited pixels as a base64 PNG (what a screenshot reads); none without a surface.
    std::optional<std::string> pictureBase64(int window) const;
    // One pixel of the composited surface (tests and tools); none outside it.
    std::optional<std::uint32_t> pixel(int window, int x, int y) const;

    // Forgets the surfaces of windows that no longer exist.
    void prune(const std::function<bool(int window)>& exists);

private:
    struct Surface;
    std::size_t totalBytes_;
    std::map<int, std::unique_ptr<Surface>> surfaces_;
};

}  // namespace kelvory::simmac
