#pragma once

#include <optional>

#include "tablet/pipeline/Vec2.hpp"

namespace kelvory {

// Speed-adaptive low-pass filter of the pen position (Casiez, Roussel and Vogel).
struct OneEuroFilter {
    OneEuroFilter(double minCutoff, double beta, double derivativeCutoff)
        : minCutoff(minCutoff), beta(beta), derivativeCutoff(derivativeCutoff) {}

    // From the smoothing setting 0...1; none when smoothing is off (0.001 or less).
    static std::optional<OneEuroFilter> forSmoothing(double smoothing);

    Vec2 filter(Vec2 value, double time);
    void reset();

    double minCutoff;
    double beta;
    double derivativeCutoff;
    std::optional<Vec2> lastValue;
    Vec2 lastDerivative;
    std::optional<double> lastTime;
};

}  // namespace kelvory
