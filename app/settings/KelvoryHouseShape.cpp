/*
 * Computes the house's five corners and joins them into a closed path, sharp or rounded.
 */
#include "app/settings/KelvoryHouseShape.hpp"

#include <algorithm>

namespace kelvory {

// A 19 by 14 rectangle gives 5, leaving 14 by 14 to the right. The width caps the depth so the
// base can't pass the right edge.
double KelvoryHouseShape::depth(ui::Rect r) { return std::min(r.width, r.height * 5 / 14); }

std::vector<ui::Point> KelvoryHouseShape::corners(ui::Rect r) {
    const double d = depth(r);
    return {{r.minX(), r.midY()}, {r.minX() + d, r.minY()}, {r.maxX(), r.minY()}, {r.maxX(), r.maxY()},
            {r.minX() + d, r.maxY()}};
}

ui::Path KelvoryHouseShape::path(ui::Rect r) const {
    const auto p = corners(r);
    ui::Path path;
    if (!(cornerRadius > 0)) return path.addPolygon(p);
    // The point is sharper than the other corners, so it takes a smaller rounding.
    path.moveTo({(p[4].x + p[0].x) / 2, (p[4].y + p[0].y) / 2});
    // The path starts midway along the lower slanted edge, so the point too is rounded between two
    // straight runs.
    path.arcTo(p[0], p[1], 0.6 * cornerRadius);
    path.arcTo(p[1], p[2], cornerRadius);
    path.arcTo(p[2], p[3], cornerRadius);
    path.arcTo(p[3], p[4], cornerRadius);
    path.arcTo(p[4], p[0], cornerRadius);
    return path.close();
}

}  // namespace kelvory
