/*
 * Smooths temperatures with a weighted step towards each new one and ramps a fan's speed towards
 * its target. Both start from their first input and carry their last result until reset().
 */
#include "smc/SpeedSmoother.hpp"

#include <algorithm>
#include <cmath>

namespace kelvory {

std::optional<double> SpeedSmoother::smoothTemperature(std::optional<double> celsius) {
    if (!celsius || !std::isfinite(*celsius)) return std::nullopt;
    if (!smoothedCelsius_) smoothedCelsius_ = *celsius;
    else smoothedCelsius_ = *smoothedCelsius_ + temperatureWeight * (*celsius - *smoothedCelsius_);
    return smoothedCelsius_;
}

double SpeedSmoother::next(double desired, double now, const FanLimits& limits) {
    double wanted = limits.clamp(desired);
    if (!currentRPM_ || !lastTime_) {
        currentRPM_ = wanted;
        lastTime_ = now;
        return wanted;
    }
    double dt = now - *lastTime_;
    if (!(dt > 0)) dt = 0;  // backwards or NaN
    // A long gap between calls counts as 10 s at most, so the speed can't leap after a pause.
    dt = std::min(dt, 10.0);

    double current = *currentRPM_;
    // The limits bypass the deadband so the fan can settle exactly on them.
    if (wanted != limits.minimum && wanted != limits.maximum && std::fabs(wanted - current) < deadbandRPM) {
        lastTime_ = now;
        return current;
    }
    double step = wanted;
    // With the default rates and 2 s elapsed, 2000 towards 5000 gives 3600, while 5000 towards
    // 2000 gives 4700.
    if (wanted > current) step = std::min(wanted, current + dt * rampUpPerSecond);
    else if (wanted < current) step = std::max(wanted, current - dt * rampDownPerSecond);
    step = limits.clamp(step);
    currentRPM_ = step;
    lastTime_ = now;
    return step;
}

void SpeedSmoother::reset() {
    currentRPM_.reset();
    smoothedCelsius_.reset();
    lastTime_.reset();
}

}  // namespace kelvory
