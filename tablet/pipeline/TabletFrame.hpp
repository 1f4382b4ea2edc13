#pragma once

#include <array>
#include <optional>
#include <span>

#include "tablet/pipeline/Rect2.hpp"

namespace kelvory {

// The on-screen rectangle (global top-left points) onto which the whole trackpad maps
// while drawing. `aspect` is always the surface's width over height; `bounds` the
// display's visible frame the drawing frame must stay inside.
struct TabletFrame {
    Rect2 rect;

    static constexpr double minimumWidth = 200.0;
    static constexpr double defaultWidthFraction = 0.45;
    static constexpr double moveGain = 3.0;

    constexpr bool operator==(const TabletFrame&) const = default;

    // Sized from the requested width (at least 200 points when the bounds allow), keeping
    // the requested centre, then pushed inside the bounds.
    static TabletFrame fitted(const Rect2& requested, double aspect, const Rect2& bounds);
    // A new frame 0.45 of the bounds wide around `centre` (the pointer).
    static TabletFrame initial(Vec2 centre, double aspect, const Rect2& bounds);
    // The frame moved and scaled by one `adjust` of the frame gesture; a scale that is not
    // a positive finite number only moves it.
    TabletFrame adjusted(double dx, double dy, double scale, Size2 surfacePoints, const Rect2& bounds,
                         double aspect) const;
    // A normalised trackpad position (clamped to 0...1) in global top-left points.
    Vec2 point(Vec2 normalized) const;

    // [x, y] offset from the screen's origin and the width; the height follows the aspect.
    std::array<double, 3> savedValues(const Rect2& screen) const;
    static std::optional<TabletFrame> restored(std::span<const double> values, const Rect2& screen,
                                               const Rect2& bounds, double aspect);
};

}  // namespace kelvory
