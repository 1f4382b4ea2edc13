/*
 * Places a popover against one edge of its anchor and converts edge names to values and back.
 * popoverFrame sets it directly beyond the chosen edge, and `within` shifts it only along that
 * edge, so staying on the screen never pushes it over the anchor. The name table is indexed by the
 * enum's values, so both must keep the same order.
 */
#include "simmac/Popover.hpp"

#include <algorithm>

namespace kelvory::simmac {

namespace {

constexpr const char* kEdgeNames[] = {"minX", "minY", "maxX", "maxY"};

// Keeps [at, at + length) inside [low, high) where it fits; else starts it at low.
double within(double at, double length, double low, double high) {
    // This early return also guarantees std::clamp a lower bound no greater than the upper.
    if (length >= high - low) return low;
    return std::clamp(at, low, high - length);
}

}  // namespace

std::optional<PopoverEdge> popoverEdgeNamed(const std::string& name) {
    for (int i = 0; i < 4; ++i)
        if (name == kEdgeNames[i]) return static_cast<PopoverEdge>(i);
    return std::nullopt;
}

std::string popoverEdgeName(PopoverEdge edge) { return kEdgeNames[static_cast<int>(edge)]; }

Rect popoverFrame(const Rect& anchor, PopoverEdge edge, double width, double height, const Rect& screen) {
    switch (edge) {
        case PopoverEdge::minY:
        case PopoverEdge::maxY: {
            const double x = within(anchor.midX() - width / 2, width, screen.minX(), screen.maxX());
            const double y = edge == PopoverEdge::minY ? anchor.minY() - height : anchor.maxY();
            return {x, y, width, height};
        }
        case PopoverEdge::minX:
        case PopoverEdge::maxX: {
            const double y = within(anchor.midY() - height / 2, height, screen.minY(), screen.maxY());
            const double x = edge == PopoverEdge::minX ? anchor.minX() - width : anchor.maxX();
            return {x, y, width, height};
        }
    }
    return {};
}

}  // namespace kelvory::simmac
