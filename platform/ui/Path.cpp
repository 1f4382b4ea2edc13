#include "platform/ui/Canvas.hpp"

#include <algorithm>

namespace kelvory::ui {

Path& Path::addRect(Rect r) {
    moveTo({r.minX(), r.minY()});
    lineTo({r.maxX(), r.minY()});
    lineTo({r.maxX(), r.maxY()});
    lineTo({r.minX(), r.maxY()});
    return close();
}

Path& Path::addRoundedRect(Rect r, double radius) {
    double k = std::clamp(radius, 0.0, std::min(r.width, r.height) / 2);
    if (k <= 0) return addRect(r);
    constexpr double c = 0.5523;  // cubic approximation of a quarter circle
    moveTo({r.minX() + k, r.minY()});
    lineTo({r.maxX() - k, r.minY()});
    curveTo({r.maxX() - k + k * c, r.minY()}, {r.maxX(), r.minY() + k - k * c}, {r.maxX(), r.minY() + k});
    lineTo({r.maxX(), r.maxY() - k});
    curveTo({r.maxX(), r.maxY() - k + k * c}, {r.maxX() - k + k * c, r.maxY()}, {r.maxX() - k, r.maxY()});
    lineTo({r.minX() + k, r.maxY()});
    curveTo({r.minX() + k - k * c, r.maxY()}, {r.minX(), r.maxY() - k + k * c}, {r.minX(), r.maxY() - k});
    lineTo({r.minX(), r.minY() + k});
    curveTo({r.minX(), r.minY() + k - k * c}, {r.minX() + k - k * c, r.minY()}, {r.minX() + k, r.minY()});
    return close();
}

Path& Path::addEllipse(Rect r) {
    constexpr double c = 0.5523;
    double rx = r.width / 2, ry = r.height / 2, cx = r.midX(), cy = r.midY();
    moveTo({cx + rx, cy});
    curveTo({cx + rx, cy + ry * c}, {cx + rx * c, cy + ry}, {cx, cy + ry});
    curveTo({cx - rx * c, cy + ry}, {cx - rx, cy + ry * c}, {cx - rx, cy});
    curveTo({cx - rx, cy - ry * c}, {cx - rx * c, cy - ry}, {cx, cy - ry});
    curveTo({cx + rx * c, cy - ry}, {cx + rx, cy - ry * c}, {cx + rx, cy});
    return close();
}

Path& Path::addPolygon(const std::vector<Point>& points) {
    if (points.empty()) return *this;
    moveTo(points.front());
    for (std::size_t i = 1; i < points.size(); ++i) lineTo(points[i]);
    return close();
}

}  // namespace kelvory::ui
