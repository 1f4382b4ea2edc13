/*
 * Several pressure sources are brought to a common 0...1 output. Click and multitouch values pass
 * through the curve and floor, contact strength through its own mapping, and sensitivity then
 * blends each toward a constant 1.
 */
#include "tablet/pipeline/PenPressure.hpp"

#include <algorithm>
#include <cmath>

#include "tablet/pipeline/PenContactClassifier.hpp"

namespace kelvory {

namespace {
double unitOr(double v, double fallback) {
    if (!std::isfinite(v)) return fallback;
    return std::clamp(v, 0.0, 1.0);
}
}  // namespace

double PressureCurve::operator()(double p) const {
    // A NaN gamma must not turn every pressure into NaN.
    const double exponent = std::isnan(gamma) ? 1.0 : std::max(gamma, 0.05);
    return std::pow(unitOr(p, 0), exponent);
}

double PenPressure::shaped(double p) const {
    const double s = unitOr(sensitivity, 1);
    // At sensitivity 0.8, zero pressure gives 0.1 * 0.8 + 0.2 = 0.28.
    return (curve(p) * (1 - floor) + floor) * s + (1 - s);
}

double PenPressure::value(int stage, double stagePressure) const {
    const double p = stage <= 0 ? 0.0 : stage == 1 ? stagePressure : 1.0;
    return shaped(p);
}

double PenPressure::valueFromMultitouchField(double raw) const {
    // A raw 150 becomes 0.5, and values beyond full scale are clamped by the curve.
    return shaped(raw / multitouchFullScale);
}

double PenPressure::valueFromContactStrength(double strength) const {
    const double w = unitOr(sensitivity, 1);
    return StrengthPressure::value(strength) * w + (1 - w);
}

}  // namespace kelvory
