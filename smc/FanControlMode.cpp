/*
 * Works out a fan speed from a temperature along a curve that is first forced into its allowed
 * range.
 */
#include "smc/FanControlMode.hpp"

#include <algorithm>
#include <cmath>

namespace kelvory {

SensorCurve SensorCurve::normalized() const {
    // std::clamp would pass NaN through; fmax/fmin settle it on the range's end.
    double start = std::fmin(std::fmax(lowCelsius, allowedLower), allowedUpper - minimumSpan);
    // The start is at most 105, so start + 5 still fits: 108 and 90 become 105 and 110.
    double full = std::fmin(std::fmax(highCelsius, start + minimumSpan), allowedUpper);
    return SensorCurve{sensorID, start, full};
}

double SensorCurve::targetRPM(std::optional<double> celsius, const FanLimits& limits) const {
    if (!celsius || !std::isfinite(*celsius)) return limits.maximum;
    SensorCurve curve = normalized();
    // Normalizing keeps the divisor at 5 or more. At 67.5 on a 50 to 85 curve the share is 0.5.
    double share = (*celsius - curve.lowCelsius) / (curve.highCelsius - curve.lowCelsius);
    if (!(share > 0)) share = 0;
    if (share > 1) share = 1;
    return limits.clamp(limits.minimum + share * (limits.maximum - limits.minimum));
}

}  // namespace kelvory
