#pragma once

#include <optional>
#include <string>

#include "simmac/Geometry.hpp"

namespace kelvory::simmac {

// The edge of the positioning rectangle a popover hangs from (NSRectEdge).
enum class PopoverEdge { minX = 0, minY = 1, maxX = 2, maxY = 3 };

std::optional<PopoverEdge> popoverEdgeNamed(const std::string& name);
std::string popoverEdgeName(PopoverEdge edge);

// A popover shown beside a status item's button. It is a window of its owner at the pop-up
// menu level, so the window list and screenshots show it like any other.
struct Popover {
    int id = 0;
    int owner = 0;
    int window = 0;
    int item = 0;            // the status item whose button it is shown from
    bool transient = true;   // a click outside closes it; otherwise only its application does
    Rect anchor;             // the positioning rectangle, in screen space
    PopoverEdge edge = PopoverEdge::minY;
};

// Where a popover of the given size goes: centred on the anchor along the edge, just beyond it,
// and moved sideways to stay on the screen.
Rect popoverFrame(const Rect& anchor, PopoverEdge edge, double width, double height, const Rect& screen);

}  // namespace kelvory::simmac
