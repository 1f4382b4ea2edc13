/*
 * Places the drawing frame on screen and maps trackpad positions into it. initial, adjusted and
 * restored each build a requested rectangle and pass it to fitted, which alone settles the final
 * size and position. From the request fitted uses the width and the centre; the height is
 * recomputed from the aspect.
 */
#include "tablet/pipeline/TabletFrame.hpp"

#include <algorithm>
#include <cmath>

namespace kelvory {

namespace {

// The aspect always comes from Size2::aspect, which is positive; anything else would
// make an infinite frame, so it counts as square.
double usableAspect(double aspect) {
    return std::isfinite(aspect) && aspect > 0 ? aspect : 1.0;
}

double unitClamp(double v) {
    if (!(v > 0)) return 0;  // NaN lands on the near edge rather than off screen
    return v > 1 ? 1 : v;
}

}  // namespace

TabletFrame TabletFrame::fitted(const Rect2& requested, double aspect, const Rect2& bounds) {
    aspect = usableAspect(aspect);
    // The widest frame whose height still fits: bounds of 1000 by 500 with aspect 1.6 allow 800. A
    // requested width of 100 then becomes 200, and 900 becomes 800.
    const double maxWidth = std::max(1.0, std::min(bounds.width(), bounds.height() * aspect));
    const double width = std::min(maxWidth, std::max(requested.width(), std::min(maxWidth, minimumWidth)));
    const double height = width / aspect;
    double x = requested.minX() + requested.width() / 2 - width / 2;
    double y = requested.minY() + requested.height() / 2 - height / 2;
    // The far edge is applied last, so it wins if the frame is wider than the bounds.
    x = std::min(std::max(x, bounds.minX()), bounds.maxX() - width);
    y = std::min(std::max(y, bounds.minY()), bounds.maxY() - height);
    return TabletFrame{Rect2(x, y, width, height)};
}

TabletFrame TabletFrame::initial(Vec2 centre, double aspect, const Rect2& bounds) {
    const double width = defaultWidthFraction * bounds.width();
    const double height = width / usableAspect(aspect);
    return fitted(Rect2(centre.x - width / 2, centre.y - height / 2, width, height), aspect, bounds);
}

TabletFrame TabletFrame::adjusted(double dx, double dy, double scale, Size2 surfacePoints, const Rect2& bounds,
                                  double aspect) const {
    // Scaling keeps the centre, which only dx and dy move: dx 0.1 on a surface 400 points wide
    // shifts it by 120 points.
    const double factor = std::isfinite(scale) && scale > 0 ? scale : 1.0;
    const double width = rect.width() * factor;
    const double height = width / usableAspect(aspect);
    // Trackpad y grows upwards, screen y downwards.
    const Vec2 centre = rect.center() + Vec2(moveGain * dx * surfacePoints.width, -moveGain * dy * surfacePoints.height);
    return fitted(Rect2(centre.x - width / 2, centre.y - height / 2, width, height), aspect, bounds);
}

Vec2 TabletFrame::point(Vec2 normalized) const {
    const double u = unitClamp(normalized.x);
    const double v = unitClamp(normalized.y);
    // v is flipped, so 0 lands on the bottom edge and 1 on the top.
    return {rect.minX() + rect.width() * u, rect.minY() + rect.height() * (1 - v)};
}

std::array<double, 3> TabletFrame::savedValues(const Rect2& screen) const {
    return {rect.minX() - screen.minX(), rect.minY() - screen.minY(), rect.width()};
}

// Refuses a wrong count, a non-finite value or a width that is not positive. The rest goes through
// fitted, so the frame can differ from the saved one when the bounds or aspect have changed.
std::optional<TabletFrame> TabletFrame::restored(std::span<const double> values, const Rect2& screen,
                                                 const Rect2& bounds, double aspect) {
    if (values.size() != 3) return std::nullopt;
    for (double v : values) {
        if (!std::isfinite(v)) return std::nullopt;
    }
    if (!(values[2] > 0)) return std::nullopt;
    const Rect2 requested(screen.minX() + values[0], screen.minY() + values[1], values[2],
                          values[2] / usableAspect(aspect));
    return fitted(requested, aspect, bounds);
}

}  // namespace kelvory
