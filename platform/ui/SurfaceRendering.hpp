#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/Renderer.hpp"

namespace kelvory::ui {

// Drawing into a surface that outlives one picture (a window's shared pixels).

// How far a piece may paint beyond its frame (a focus ring, a shadow, a popover's arrow): the painter
// skips pieces outside a clip by this reach, and a changed piece damages its frame this far out.
inline constexpr double paintReach = 12;

// The window's size in pixels: (size + title bar) × scale, rounded up; an error for a size
// that can't be drawn.
std::expected<std::pair<int, int>, std::string> windowPixelSize(const RenderOptions& options);

// Draws the tree into `target`, an ARGB32 image surface of windowPixelSize(options), as
// renderBitmap would: the same pixels. With `clip` (points, y down, in the whole window) only
// that part is cleared and drawn again, the rest is left as it was.
std::expected<void, std::string> renderInto(cairo_surface_t* target, const View& root, const RenderOptions& options,
                                            std::optional<Rect> clip = std::nullopt);

struct LayoutNode;

// Draws a tree already placed (layoutTree at options.size) into `target` as renderInto does; with
// `clip` (points, y down, in the whole window) only within those rectangles, skipping the pieces
// that lie outside them.
std::expected<void, std::string> renderPlaced(cairo_surface_t* target, const LayoutNode& layout,
                                              const RenderOptions& options, const std::vector<Rect>* clip);

}  // namespace kelvory::ui
