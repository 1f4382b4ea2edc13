/*
 * Smooths a stream of points with a low-pass filter whose cutoff rises with speed, so slow
 * movement is steadied and fast movement lags less. The filtered derivative sets the cutoff, which
 * sets how far the output moves toward the new point.
 */
#include "tablet/pipeline/OneEuroFilter.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kelvory {

namespace {
constexpr double defaultStep = 1.0 / 120.0;

double alpha(double cutoff, double dt) {
    // The floor on the cutoff keeps tau finite when the cutoff is zero or negative.
    const double tau = 1.0 / (2 * std::numbers::pi * std::max(cutoff, 0.000001));
    return 1.0 / (1.0 + tau / dt);
}
}  // namespace

std::optional<OneEuroFilter> OneEuroFilter::forSmoothing(double smoothing) {
    const double s = std::isfinite(smoothing) ? std::clamp(smoothing, 0.0, 1.0) : 0.0;
    if (s <= 0.001) return std::nullopt;
    // The minimum cutoff falls exponentially with smoothing: about 2.24 at 0.5 and 0.5 at 1.
    return OneEuroFilter(10 * std::pow(0.05, s), 0.01, 1.0);
}

Vec2 OneEuroFilter::filter(Vec2 x, double t) {
    // A non-finite sample would poison every later one: it passes by without touching
    // the state, and the pen stays where it was.
    if (!std::isfinite(x.x) || !std::isfinite(x.y)) return lastValue.value_or(x);
    if (!lastValue || !lastTime) {
        lastValue = x;
        lastTime = t;
        return x;
    }
    // A repeated or earlier time falls back to 1/120 s, so dt cannot be zero here.
    const double dt = t > *lastTime ? t - *lastTime : defaultStep;
    const Vec2 raw = (x - *lastValue) / dt;
    const Vec2 derivative = lastDerivative + (raw - lastDerivative) * alpha(derivativeCutoff, dt);
    const double cutoff = minCutoff + beta * derivative.length();
    const Vec2 result = *lastValue + (x - *lastValue) * alpha(cutoff, dt);
    lastValue = result;
    lastDerivative = derivative;
    if (std::isfinite(t)) lastTime = t;
    return result;
}

void OneEuroFilter::reset() {
    lastValue = std::nullopt;
    lastDerivative = Vec2::zero;
    lastTime = std::nullopt;
}

}  // namespace kelvory
