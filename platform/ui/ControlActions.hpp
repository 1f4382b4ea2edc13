#pragma once

#include <optional>

#include "platform/ui/View.hpp"

namespace kelvory::ui {

// What operating a control asks of it, the same whether the driver works it by label or the
// window's input by pointer and keys.

// The value a slider takes for a position: inside its bounds, on its steps when it has any.
double sliderValue(const View& slider, double position);

// The value a stepper's up (direction > 0) or down arrow gives; none at that end.
std::optional<double> stepperValue(const View& stepper, int direction);

}  // namespace kelvory::ui
