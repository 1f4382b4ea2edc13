/*
 * Each finite position joins a short history, and speed is the straight-line distance from the
 * oldest kept sample to the newest, divided by the time between them. update() also logs that
 * speed as a 0...1 fraction, so motion() answers for the current speed while heldMotion() returns
 * the highest fraction still inside the hold window.
 */
#include "tablet/pipeline/MotionEstimate.hpp"

#include <algorithm>
#include <cmath>

namespace kelvory {

double MotionEstimate::fraction(double v) {
    return std::clamp((v - stillSpeed) / (movingSpeed - stillSpeed), 0.0, 1.0);
}

void MotionEstimate::update(std::optional<Vec2> position, double t) {
    if (!position || !std::isfinite(position->x) || !std::isfinite(position->y) || !std::isfinite(t)) return;
    if (!history_.empty() && history_.back().time > t) {
        // The clock went back.
        history_.clear();
        recent_.clear();
    }
    if (history_.full()) history_.eraseFront(1);
    history_.push_back(Sample{t, position->x, position->y});
    std::size_t drop = 0;
    while (history_.size() - drop > 2 && t - history_[drop + 1].time >= baseline) ++drop;
    history_.eraseFront(drop);

    const Sample& oldest = history_.front();
    const double span = t - oldest.time;
    // A lone sample has span 0, so this also guards the division below.
    if (!(span >= 0.031999999)) {
        speed = std::nullopt;
        return;
    }
    speed = Vec2(oldest.x, oldest.y).distance(*position) / span;

    if (recent_.full()) recent_.eraseFront(1);
    recent_.push_back(Recent{t, fraction(*speed)});
    std::size_t kept = 0;
    for (std::size_t i = 0; i < recent_.size(); ++i) {
        if (!(t - recent_[i].time > hold)) recent_[kept++] = recent_[i];
    }
    recent_.truncate(kept);
}

void MotionEstimate::reset() {
    history_.clear();
    recent_.clear();
    speed = std::nullopt;
}

std::optional<double> MotionEstimate::motion() const {
    if (!speed) return std::nullopt;
    return fraction(*speed);
}

std::optional<double> MotionEstimate::heldMotion() const {
    if (!speed || recent_.empty()) return std::nullopt;
    double best = recent_.front().fraction;
    for (const Recent& r : recent_) best = std::max(best, r.fraction);
    return best;
}

}  // namespace kelvory
