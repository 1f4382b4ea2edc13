#pragma once

#include <optional>

#include "tablet/pipeline/Vec2.hpp"

namespace kelvory {

// A rectangle whose origin is its minimum corner (top-left in screen space).
struct Rect2 {
    Vec2 origin;
    Size2 size;

    constexpr Rect2() = default;
    constexpr Rect2(Vec2 origin, Size2 size) : origin(origin), size(size) {}
    constexpr Rect2(double x, double y, double width, double height) : origin(x, y), size(width, height) {}
    // From two corners, not reordered: a max below the min gives a negative size.
    static constexpr Rect2 corners(double minX, double minY, double maxX, double maxY) {
        return Rect2(minX, minY, maxX - minX, maxY - minY);
    }
    constexpr bool operator==(const Rect2&) const = default;

    constexpr double minX() const { return origin.x; }
    constexpr double minY() const { return origin.y; }
    constexpr double width() const { return size.width; }
    constexpr double height() const { return size.height; }
    constexpr double maxX() const { return origin.x + size.width; }
    constexpr double maxY() const { return origin.y + size.height; }
    constexpr Vec2 center() const { return origin + Vec2(size.width, size.height) * 0.5; }

    // All four edges count as inside.
    constexpr bool contains(Vec2 p) const {
        return origin.x <= p.x && p.x <= maxX() && origin.y <= p.y && p.y <= maxY();
    }
    Rect2 unionWith(const Rect2& other) const;
    Rect2 insetBy(double d) const;
    // None unless the overlap has positive width and height (touching edges give none).
    std::optional<Rect2> intersection(const Rect2& other) const;
};

}  // namespace kelvory

template <>
struct std::hash<kelvory::Rect2> {
    std::size_t operator()(const kelvory::Rect2& r) const noexcept {
        return kelvory::hashCombine(std::hash<kelvory::Vec2>{}(r.origin), std::hash<kelvory::Size2>{}(r.size));
    }
};
