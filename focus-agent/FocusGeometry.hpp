#pragma once

namespace kelvory {

// Points and rectangles of the decision logic, in global screen points. Kept here so the
// pure rules depend on nothing outside this folder.
struct FocusPoint {
    double x = 0;
    double y = 0;
    bool operator==(const FocusPoint&) const = default;
};

struct FocusRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double minX() const { return width < 0 ? x + width : x; }
    double minY() const { return height < 0 ? y + height : y; }
    double maxX() const { return width < 0 ? x : x + width; }
    double maxY() const { return height < 0 ? y : y + height; }
    // The usual rectangle test: the left and top edges are inside, the right and bottom ones are not.
    bool contains(FocusPoint p) const {
        return width != 0 && height != 0 && p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY();
    }
    bool operator==(const FocusRect&) const = default;
};

}  // namespace kelvory
