/*
 * Combines and shrinks rectangles by working on their edges, returning new values.
 */
#include "tablet/pipeline/Rect2.hpp"

#include <algorithm>

namespace kelvory {

Rect2 Rect2::unionWith(const Rect2& other) const {
    return corners(std::min(minX(), other.minX()), std::min(minY(), other.minY()),
                   std::max(maxX(), other.maxX()), std::max(maxY(), other.maxY()));
}

Rect2 Rect2::insetBy(double d) const {
    // The size stops at zero but the origin still moves: x 0 and width 10 inset by 6 give x 6 and
    // width 0.
    return Rect2(origin.x + d, origin.y + d, std::max(size.width - 2 * d, 0.0), std::max(size.height - 2 * d, 0.0));
}

std::optional<Rect2> Rect2::intersection(const Rect2& other) const {
    const double x = std::max(minX(), other.minX());
    const double y = std::max(minY(), other.minY());
    const double width = std::min(maxX(), other.maxX()) - x;
    const double height = std::min(maxY(), other.maxY()) - y;
    // Written as a negation so that a NaN extent also gives none.
    if (!(width > 0 && height > 0)) return std::nullopt;
    return Rect2(x, y, width, height);
}

}  // namespace kelvory
