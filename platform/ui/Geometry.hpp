/*
 * Plain value types for layout and drawing, with the rectangle arithmetic they share. Nothing here
 * depends on which way y runs, so minY is simply the smaller y for a rectangle of non-negative
 * height.
 */
#pragma once

#include <algorithm>

namespace kelvory::ui {

// Points in a view's own space: origin top-left, y down (as the renderer draws).
struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double minX() const { return x; }
    double maxX() const { return x + width; }
    double midX() const { return x + width / 2; }
    double minY() const { return y; }
    double maxY() const { return y + height; }
    double midY() const { return y + height / 2; }
    Size size() const { return {width, height}; }
    // The far edges are outside, so of two rectangles side by side only one holds a point on the
    // shared edge.
    bool contains(Point p) const { return p.x >= x && p.x < maxX() && p.y >= y && p.y < maxY(); }
    bool intersects(const Rect& o) const {
        // Strict comparisons: rectangles that merely touch don't intersect.
        return x < o.maxX() && o.x < maxX() && y < o.maxY() && o.y < maxY();
    }
    Rect inset(double dx, double dy) const {
        // The size stops at zero but the origin still moves: a width of 10 inset by 8 gives x + 8
        // and width 0.
        return {x + dx, y + dy, std::max(0.0, width - 2 * dx), std::max(0.0, height - 2 * dy)};
    }
    Rect outset(double by) const { return {x - by, y - by, width + 2 * by, height + 2 * by}; }
    // The smallest rectangle holding both.
    Rect united(const Rect& o) const {
        // An empty rectangle still counts by its origin: uniting with a default Rect stretches the
        // result to 0,0.
        const double x0 = std::min(x, o.x), y0 = std::min(y, o.y);
        return {x0, y0, std::max(maxX(), o.maxX()) - x0, std::max(maxY(), o.maxY()) - y0};
    }
    bool operator==(const Rect&) const = default;
};

struct EdgeInsets {
    double top = 0;
    double leading = 0;
    double bottom = 0;
    double trailing = 0;
    bool operator==(const EdgeInsets&) const = default;
};

}  // namespace kelvory::ui
