/*
 * Builds the outlines that a canvas fills, strokes or clips to. Rectangles, rounded rectangles,
 * ellipses, polygons and arcs are turned into the same four elements: move, line, curve and close.
 * The builders return the path itself so that calls chain, and arcTo carries on from the point
 * where the elements so far leave off.
 */
#include "platform/ui/Canvas.hpp"

#include <algorithm>
#include <cmath>

namespace kelvory::ui {

Path& Path::addRect(Rect r) {
    moveTo({r.minX(), r.minY()});
    lineTo({r.maxX(), r.minY()});
    lineTo({r.maxX(), r.maxY()});
    lineTo({r.minX(), r.maxY()});
    return close();
}

// A radius beyond half the shorter side is cut to it: a 40 × 20 rectangle with radius 50 gets 10
// and becomes a capsule. Zero or less gives square corners.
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

// Works backwards from the last element. After a close the pen is back at the start of its
// subpath, so the nearest earlier move gives the point; an empty path has none.
std::optional<Point> Path::currentPoint() const {
    for (auto e = elements_.rbegin(); e != elements_.rend(); ++e) {
        switch (e->op) {
        case Op::move:
        case Op::line: return e->points[0];
        case Op::curve: return e->points[2];
        case Op::close:
            for (auto m = e; m != elements_.rend(); ++m)
                if (m->op == Op::move) return m->points[0];
            return std::nullopt;
        }
    }
    return std::nullopt;
}

Path& Path::arcTo(Point corner, Point toward, double radius) {
    auto from = currentPoint();
    if (!from) return moveTo(corner);
    const double ax = from->x - corner.x, ay = from->y - corner.y;
    const double bx = toward.x - corner.x, by = toward.y - corner.y;
    const double la = std::hypot(ax, ay), lb = std::hypot(bx, by);
    // Without a radius, or with a side of no length, there is no corner to round, so the path runs
    // straight to it.
    if (!(radius > 0) || la == 0 || lb == 0) return lineTo(corner);
    const double ux = ax / la, uy = ay / la, vx = bx / lb, vy = by / lb;
    const double cosine = std::clamp(ux * vx + uy * vy, -1.0, 1.0);
    const double theta = std::acos(cosine);  // the angle at the corner
    if (theta < 1e-9 || M_PI - theta < 1e-9) return lineTo(corner);
    // For a right angle tan 45° is 1, so the arc starts and ends one radius from the corner;
    // sharper corners push both points further out.
    const double reach = radius / std::tan(theta / 2);  // corner to each tangent point
    const Point start{corner.x + ux * reach, corner.y + uy * reach};
    const Point end{corner.x + vx * reach, corner.y + vy * reach};
    // One cubic per arc: the turn is under 180°, well within a cubic's accuracy.
    const double k = 4.0 / 3.0 * std::tan((M_PI - theta) / 4) * radius;
    lineTo(start);
    return curveTo({start.x - ux * k, start.y - uy * k}, {end.x - vx * k, end.y - vy * k}, end);
}

}  // namespace kelvory::ui
