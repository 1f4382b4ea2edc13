/*
 * Each reading is smoothed over time and reduced to a level, where 1 or more asks for contact and
 * 0 or less asks for lift. The state flips only after the level has stayed there for a hold time,
 * and values in between restart the holds without changing it. Motion decides which size band
 * applies and how much pressure counts. strength() reads the same smoothed state to say how firm
 * the contact is.
 */
#include "tablet/pipeline/PenContactClassifier.hpp"

#include <algorithm>
#include <cmath>

namespace kelvory {

namespace {
constexpr double holdSlack = 0.000000001;

bool positiveFinite(double v) {
    return std::isfinite(v) && v > 0;
}
double reported(double v) {
    return positiveFinite(v) ? v : 0.0;
}
}  // namespace

double PenContactClassifier::level(const Smoothed& s, std::optional<double> motion) const {
    // Unknown motion is treated as full motion here, which selects the moving band.
    const double g = motion ? std::clamp(*motion, 0.0, 1.0) : 1.0;
    const ContactBand band = thresholds.stillSize.lerp(thresholds.movingSize, g);
    // With lift at 4 and down at 6, a size of 5 gives level 0.5.
    double result = (s.size - band.lift) / (band.down - band.lift);
    if (pressureReported_ && thresholds.movingPressure) {
        // Pressure counts in proportion to motion. When motion is unknown, it counts only if the
        // size alone already reaches the still band's down threshold.
        const double w = motion ? *motion : (s.size >= thresholds.stillSize.down ? 1.0 : 0.0);
        const ContactBand& p = *thresholds.movingPressure;
        result = std::max(result, (s.pressure - p.lift) / (p.down - p.lift) * w);
    }
    return std::isfinite(result) ? result : 0.0;
}

std::optional<bool> PenContactClassifier::update(const ContactReading& reading, std::optional<Vec2> position,
                                                 double t, bool perturbed) {
    // Times come from the frame clock; a non-finite one would freeze the smoothing and the
    // holds for good.
    if (!std::isfinite(t)) return std::nullopt;
    lastReading_ = reading;
    // Both flags stay set once a positive value has been seen, and reset() leaves them alone.
    if (positiveFinite(reading.pressure)) pressureReported_ = true;
    if (positiveFinite(reading.density)) densityReported_ = true;
    motion_.update(position, t);
    const Smoothed fresh{reported(reading.size), reported(reading.pressure), reported(reading.density)};
    if (perturbed) lastPerturbed_ = t;

    if (smoothed_ && lastTime_) {
        const double tau = perturbed ? timing.perturbedSmoothing : timing.smoothing;
        // The weight follows the elapsed time: 8 ms with a 10 ms constant gives about 0.55, with
        // 30 ms about 0.23. A clock that steps back gives 0, leaving the smoothed values as they
        // were.
        const double alpha = tau > 0 ? 1 - std::exp(-std::max(t - *lastTime_, 0.0) / tau) : 1.0;
        smoothed_->size += alpha * (fresh.size - smoothed_->size);
        smoothed_->pressure += alpha * (fresh.pressure - smoothed_->pressure);
        smoothed_->density += alpha * (fresh.density - smoothed_->density);
    } else {
        smoothed_ = fresh;
    }
    lastTime_ = t;

    // While up, the fastest recent motion counts, so a finger that has just slowed is still judged
    // largely by the moving band. While down, only the current speed does.
    const std::optional<double> m = isDown_ ? motion_.motion() : motion_.heldMotion();
    const double current = level(*smoothed_, m);
    level_ = current;

    if (isDown_) {
        if (current <= 0) {
            if (!belowSince_) belowSince_ = t;
            // A disturbance within the last 36 ms lengthens the lift hold from 20 to 36 ms with
            // the default timing.
            const double hold = t - lastPerturbed_ <= timing.perturbedLiftHold ? timing.perturbedLiftHold
                                                                               : timing.liftHold;
            if (t - *belowSince_ >= hold - holdSlack) {
                isDown_ = false;
                belowSince_ = std::nullopt;
                aboveSince_ = std::nullopt;
                return false;
            }
        } else {
            belowSince_ = std::nullopt;
        }
        return std::nullopt;
    }

    bool vetoed = false;
    // The veto needs a known motion below one half, so a fast or unmeasured contact is never
    // vetoed.
    if (densityReported_ && thresholds.stillDensityFloor && m && *m < 0.5) {
        vetoed = smoothed_->density < *thresholds.stillDensityFloor;
    }
    // Updated only at a level that asks for contact; otherwise the previous verdict stays.
    if (current >= 1) densityVetoed_ = vetoed;
    // A perturbed or vetoed frame falls through and clears aboveSince_, so the down hold has to
    // start over.
    if (current >= 1 && !perturbed && !vetoed) {
        if (!aboveSince_) aboveSince_ = t;
        if (t - *aboveSince_ >= timing.downHold - holdSlack) {
            isDown_ = true;
            aboveSince_ = std::nullopt;
            belowSince_ = std::nullopt;
            return true;
        }
        return std::nullopt;
    }
    aboveSince_ = std::nullopt;
    return std::nullopt;
}

double PenContactClassifier::strength() const {
    if (!smoothed_) return 0;
    const std::optional<double> speed = motion_.speed;
    // Uses the current speed even while up, unlike the level in update(), which then uses the held
    // motion.
    const double g = speed ? MotionEstimate::fraction(*speed) : 1.0;
    const ContactBand band = thresholds.stillSize.lerp(thresholds.movingSize, g);
    const double s = band.firmness(smoothed_->size);
    if (!pressureReported_ || !thresholds.movingPressure) return s;
    const double w = speed ? g : (smoothed_->size >= thresholds.stillSize.down ? 1.0 : 0.0);
    const double q = thresholds.movingPressure->firmness(smoothed_->pressure);
    return std::max(s, w * q);
}

void PenContactClassifier::reset() {
    isDown_ = false;
    level_ = std::nullopt;
    smoothed_ = std::nullopt;
    lastReading_ = std::nullopt;
    lastTime_ = std::nullopt;
    aboveSince_ = std::nullopt;
    belowSince_ = std::nullopt;
    lastPerturbed_ = -std::numeric_limits<double>::infinity();
    motion_.reset();
    densityVetoed_ = false;
}

double StrengthPressure::value(double strength) {
    if (std::isnan(strength)) return floor;
    // A strength of 0.5 gives about 0.64, and 0 still gives the floor of 0.15.
    return floor + (1 - floor) * std::pow(std::clamp(strength, 0.0, 1.0), gamma);
}

}  // namespace kelvory
