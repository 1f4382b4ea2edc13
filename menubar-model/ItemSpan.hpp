#pragma once

namespace kelvory {

// Where an item stands in the menu bar: its left and right edge in screen points.
struct ItemSpan {
    double minX = 0;
    double maxX = 0;

    double midX() const { return (minX + maxX) * 0.5; }
    bool operator==(const ItemSpan&) const = default;
};

}  // namespace kelvory
