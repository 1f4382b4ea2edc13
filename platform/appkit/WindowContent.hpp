#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/appkit/WindowSurface.hpp"

namespace kelvory {

class Application;

// Hands the window server what one of the application's windows shows: the application's own
// drawing of its content, a PNG, as a view's layer does on a Mac. False when it was refused.
bool setWindowContent(Application& application, int window, std::span<const std::uint8_t> png);
// Draws `root` into the window's shared surface and hands the window server only the
// rectangles that changed (see WindowSurface::draw). False when nothing could be drawn or sent.
bool drawWindowContent(Application& application, WindowSurface& surface, int window, const ui::View& root,
                       const ui::RenderOptions& options, const std::vector<ui::Rect>& dirty = {});

}  // namespace kelvory
