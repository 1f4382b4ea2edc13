#pragma once

#include <optional>

namespace kelvory {

struct PressureCurve {
    double gamma = 1.0;

    static const PressureCurve linear;

    // p clamped to 0...1 (not finite: 0), raised to max(gamma, 0.05).
    double operator()(double p) const;
    constexpr bool operator==(const PressureCurve&) const = default;
};

inline constexpr PressureCurve PressureCurve::linear{1.0};

// Maps a raw pressure to the one sent to applications, shaped by the user's sensitivity:
// sensitivity 0 sends a constant 1, sensitivity 1 spans the floor 0.1 to 1.
struct PenPressure {
    static constexpr double floor = 0.1;
    static constexpr double multitouchFullScale = 300.0;

    double sensitivity = 0.8;
    PressureCurve curve = PressureCurve::linear;

    // Force Touch click stage: 0 or less is 0, 1 the stage pressure, 2 or more full.
    double value(int stage, double stagePressure) const;
    // The contact's own pressure field, full scale 300.
    double valueFromMultitouchField(double raw) const;
    // The contact classifier's strength, through the synthetic pressure; no curve.
    double valueFromContactStrength(double strength) const;
    // The shaping of a raw 0...1 value.
    double shaped(double p) const;

    constexpr bool operator==(const PenPressure&) const = default;
};

// Exponential smoothing of one number.
struct ScalarSmoother {
    double weight = 0;
    std::optional<double> value;

    explicit ScalarSmoother(double weight) : weight(weight) {}

    double add(double x) {
        value = value ? *value + (x - *value) * weight : x;
        return *value;
    }
    void reset() { value = std::nullopt; }
};

}  // namespace kelvory
