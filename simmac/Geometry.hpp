#pragma once

#include "platform/ui/Geometry.hpp"

namespace kelvory::simmac {

// The renderer's points and rectangles. simmac keeps them in the primary screen's space
// (origin bottom-left, y up); the window list and screenshots flip to y down.
using Point = ui::Point;
using Rect = ui::Rect;

}  // namespace kelvory::simmac
