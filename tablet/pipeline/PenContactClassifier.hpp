#pragma once

#include <limits>
#include <optional>

#include "tablet/pipeline/ContactThresholds.hpp"
#include "tablet/pipeline/MotionEstimate.hpp"

namespace kelvory {

// Decides from the pen contact's smoothed size (and, while it moves, pressure) when it
// is down (a firm touch that draws) and when it lifts back to a light glide. Hysteresis
// between two thresholds, still and moving bands blended by speed, hold times, slower
// smoothing on frames disturbed by the actuator, and a density veto for flat finger pads.
class PenContactClassifier {
public:
    struct Timing {
        double smoothing = 0.01;
        double perturbedSmoothing = 0.03;
        double downHold = 0.012;
        double liftHold = 0.02;
        double perturbedLiftHold = 0.036;

        constexpr bool operator==(const Timing&) const = default;
    };

    struct Smoothed {
        double size = 0;
        double pressure = 0;
        double density = 0;
        constexpr bool operator==(const Smoothed&) const = default;
    };

    PenContactClassifier(const ContactThresholds& thresholds, const Timing& timing, bool pressureReported)
        : thresholds(thresholds), timing(timing), pressureReported_(pressureReported) {}

    // True when the contact has just gone down, false when it has just lifted, none
    // otherwise. `position` in millimetres; a non-finite time is ignored altogether.
    std::optional<bool> update(const ContactReading& reading, std::optional<Vec2> position, double time,
                               bool perturbed);
    double level(const Smoothed& smoothed, std::optional<double> motion) const;
    // 0...1: how far the smoothed contact is past the down threshold toward the firm one.
    double strength() const;
    void reset();

    ContactThresholds thresholds;
    Timing timing;

    bool isDown() const { return isDown_; }
    std::optional<double> level() const { return level_; }
    const std::optional<Smoothed>& smoothed() const { return smoothed_; }
    const std::optional<ContactReading>& lastReading() const { return lastReading_; }
    bool pressureReported() const { return pressureReported_; }
    bool densityReported() const { return densityReported_; }
    const MotionEstimate& motion() const { return motion_; }
    bool densityVetoed() const { return densityVetoed_; }
    std::optional<double> lastTime() const { return lastTime_; }
    std::optional<double> aboveSince() const { return aboveSince_; }
    std::optional<double> belowSince() const { return belowSince_; }
    double lastPerturbed() const { return lastPerturbed_; }

private:
    bool isDown_ = false;
    std::optional<double> level_;
    std::optional<Smoothed> smoothed_;
    std::optional<ContactReading> lastReading_;
    bool pressureReported_ = false;
    bool densityReported_ = false;
    MotionEstimate motion_;
    bool densityVetoed_ = false;
    std::optional<double> lastTime_;
    std::optional<double> aboveSince_;
    std::optional<double> belowSince_;
    double lastPerturbed_ = -std::numeric_limits<double>::infinity();
};

// The synthetic pen pressure of a contact strength: 0.15 + 0.85 · strength^0.8.
struct StrengthPressure {
    static constexpr double floor = 0.15;
    static constexpr double gamma = 0.8;

    static double value(double strength);
};

}  // namespace kelvory
