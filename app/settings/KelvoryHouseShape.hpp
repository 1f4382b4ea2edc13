#pragma once

#include "platform/ui/Canvas.hpp"

namespace kelvory {

// A house outline whose pointed end faces left, filling the rectangle it is given. In a
// rectangle 19/14 of its height wide, the part right of the point is exactly square.
struct KelvoryHouseShape {
    double cornerRadius = 0;

    // The depth of the point: the smaller of the width and 5/14 of the height.
    static double depth(ui::Rect r);
    // The point, the top and bottom of its base, and the right-hand corners, in path order.
    static std::vector<ui::Point> corners(ui::Rect r);
    ui::Path path(ui::Rect r) const;

    bool operator==(const KelvoryHouseShape&) const = default;
};

}  // namespace kelvory
