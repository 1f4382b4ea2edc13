/*
 * Supplies the double-precision point, size and hash arithmetic that the geometry code builds on.
 * Equality is exact and member by member, so a NaN member makes a value unequal even to itself.
 * The hash specialisations chain the two members through hashCombine from a seed of 0, which lets
 * both types key unordered containers.
 */
#pragma once

#include <cmath>
#include <cstddef>
#include <functional>

namespace kelvory {

// A point or displacement in whichever plane the caller works in.
struct Vec2 {
    double x = 0;
    double y = 0;

    constexpr Vec2() = default;
    constexpr Vec2(double x, double y) : x(x), y(y) {}

    // Only declared here, because Vec2 is still incomplete inside its own body; the constexpr
    // definition follows the struct.
    static const Vec2 zero;

    constexpr Vec2 operator+(Vec2 o) const { return {x + o.x, y + o.y}; }
    constexpr Vec2 operator-(Vec2 o) const { return {x - o.x, y - o.y}; }
    constexpr Vec2 operator*(double k) const { return {x * k, y * k}; }
    constexpr Vec2 operator/(double k) const { return {x / k, y / k}; }
    constexpr bool operator==(const Vec2&) const = default;

    double length() const { return std::sqrt(x * x + y * y); }
    double distance(Vec2 to) const { return (*this - to).length(); }
    // Not clamped: t outside 0...1 extrapolates.
    constexpr Vec2 lerp(Vec2 to, double t) const { return *this + (to - *this) * t; }
};

inline constexpr Vec2 Vec2::zero{0, 0};

struct Size2 {
    double width = 0;
    double height = 0;

    constexpr Size2() = default;
    constexpr Size2(double width, double height) : width(width), height(height) {}
    constexpr bool operator==(const Size2&) const = default;

    // Width over height; exactly 1 unless both sides are positive.
    constexpr double aspect() const { return width > 0 && height > 0 ? width / height : 1.0; }
};

// Mixing in the shifted seed makes order count, so (1, 2) and (2, 1) normally hash differently.
inline std::size_t hashCombine(std::size_t seed, double value) {
    return seed ^ (std::hash<double>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace kelvory

template <>
struct std::hash<kelvory::Vec2> {
    std::size_t operator()(const kelvory::Vec2& v) const noexcept {
        return kelvory::hashCombine(kelvory::hashCombine(0, v.x), v.y);
    }
};

template <>
struct std::hash<kelvory::Size2> {
    std::size_t operator()(const kelvory::Size2& s) const noexcept {
        return kelvory::hashCombine(kelvory::hashCombine(0, s.width), s.height);
    }
};
