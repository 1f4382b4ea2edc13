/*
 * Computes the value a slider or stepper would take from its bounds and step, leaving the view
 * itself unchanged.
 */
#include "platform/ui/ControlActions.hpp"

#include <algorithm>
#include <cmath>

namespace kelvory::ui {

double sliderValue(const View& slider, double position) {
    const double lo = std::min(slider.lower, slider.upper), hi = std::max(slider.lower, slider.upper);
    double x = std::clamp(position, lo, hi);
    // Steps count from the lower bound: with 1...10 by 6, position 6 gives 7, and 10 rounds to 13,
    // clamped to 10.
    if (slider.step > 0) x = std::clamp(lo + std::round((x - lo) / slider.step) * slider.step, lo, hi);
    return x;
}

std::optional<double> stepperValue(const View& stepper, int direction) {
    const double step = stepper.step > 0 ? stepper.step : 1;
    if (direction > 0) {
        if (stepper.value >= stepper.upper) return std::nullopt;
        return std::min(stepper.upper, stepper.value + step);
    }
    if (stepper.value <= stepper.lower) return std::nullopt;
    return std::max(stepper.lower, stepper.value - step);
}

}  // namespace kelvory::ui
