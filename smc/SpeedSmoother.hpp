#pragma once

#include <optional>

#include "smc/FanLimits.hpp"

namespace kelvory {

// Rate limiting of one fan's curve target and smoothing of the temperature behind it.
class SpeedSmoother {
public:
    double rampUpPerSecond = 800;
    double rampDownPerSecond = 150;
    double deadbandRPM = 50;
    double temperatureWeight = 0.35;

    std::optional<double> currentRPM() const { return currentRPM_; }
    std::optional<double> smoothedCelsius() const { return smoothedCelsius_; }

    std::optional<double> smoothTemperature(std::optional<double> celsius);
    // `now` is seconds on one steady clock; only differences count.
    double next(double desired, double now, const FanLimits& limits);
    void reset();

    friend bool operator==(const SpeedSmoother&, const SpeedSmoother&) = default;

private:
    std::optional<double> currentRPM_;
    std::optional<double> smoothedCelsius_;
    std::optional<double> lastTime_;
};

}  // namespace kelvory
