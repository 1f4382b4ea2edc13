#pragma once

#include <optional>

#include "tablet/pipeline/Rect2.hpp"

namespace kelvory {

// Flips between bottom-left and top-left screen coordinates; its own inverse.
struct ScreenSpace {
    static constexpr Rect2 flipped(const Rect2& r, double mainDisplayHeight) {
        return Rect2(r.minX(), mainDisplayHeight - (r.minY() + r.height()), r.width(), r.height());
    }
    static constexpr Vec2 flipped(Vec2 p, double mainDisplayHeight) { return {p.x, mainDisplayHeight - p.y}; }
};

// The trackpad surface: its size and the fallback when the device reports none.
struct TrackpadGeometry {
    static constexpr double millimetersPerInch = 25.4;
    static constexpr double pointsPerInch = 72.0;
    static constexpr Size2 defaultSizeMillimeters{124.8, 76.8};
    static constexpr Size2 defaultSizePoints{353.76377952755905, 217.70078740157481};

    static constexpr Size2 points(Size2 millimeters) {
        return {millimeters.width / millimetersPerInch * pointsPerInch,
                millimeters.height / millimetersPerInch * pointsPerInch};
    }
    static constexpr Size2 millimeters(Size2 points) {
        return {points.width / pointsPerInch * millimetersPerInch, points.height / pointsPerInch * millimetersPerInch};
    }
    static constexpr Vec2 millimeters(Vec2 points) {
        return {points.x / pointsPerInch * millimetersPerInch, points.y / pointsPerInch * millimetersPerInch};
    }
    // Bounds included; NaN is never plausible.
    static constexpr bool isPlausible(Size2 points) {
        return points.width >= 100 && points.width <= 1000 && points.height >= 60 && points.height <= 800;
    }
    // The surface in points from the device's reported size in millimetres, or the default
    // when it reports none, a side that is not positive, or an implausible size.
    static constexpr Size2 surfacePoints(std::optional<Size2> reportedMillimeters) {
        if (!reportedMillimeters || !(reportedMillimeters->width > 0) || !(reportedMillimeters->height > 0)) {
            return defaultSizePoints;
        }
        const Size2 size = points(*reportedMillimeters);
        return isPlausible(size) ? size : defaultSizePoints;
    }
};

// Normalised trackpad positions (y up) on a canvas with its origin at (0, 0) and y down.
struct TrackpadMapping {
    Size2 canvasSize;

    constexpr explicit TrackpadMapping(Size2 canvasSize) : canvasSize(canvasSize) {}
    constexpr bool operator==(const TrackpadMapping&) const = default;

    Vec2 canvasPoint(Vec2 normalized) const;
    // Not clamped.
    constexpr Vec2 normalizedPoint(Vec2 canvas) const {
        return {canvas.x / canvasSize.width, 1 - canvas.y / canvasSize.height};
    }
};

inline Vec2 TrackpadMapping::canvasPoint(Vec2 normalized) const {
    auto clamp = [](double v) { return !(v > 0) ? 0.0 : (v > 1 ? 1.0 : v); };
    return {canvasSize.width * clamp(normalized.x), canvasSize.height * (1 - clamp(normalized.y))};
}

}  // namespace kelvory
