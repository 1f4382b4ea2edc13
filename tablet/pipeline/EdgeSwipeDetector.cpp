/*
 * Follows a single finger from the edge band and decides at lift-off whether its path was a swipe.
 * update moves between the phases and gathers extremes and retreats in track_, which counts then
 * checks against the thresholds. A disqualified sequence stays so until a frame without contacts
 * or a reset with no fingers down.
 */
#include "tablet/pipeline/EdgeSwipeDetector.hpp"

#include <algorithm>
#include <cmath>

namespace kelvory {

bool EdgeSwipeDetector::counts(double time) const {
    const double dx = track_.last.x - track_.start.x;
    const double duration = time - track_.startTime;
    // The net direction picks which retreat matters. For x going 0.1, 0.8, 0.75 the swipe is
    // rightward and its retreat is 0.05, within the 0.06 allowed.
    const double retreat = track_.last.x >= track_.start.x ? track_.retreatFromRight : track_.retreatFromLeft;
    return std::abs(dx) >= thresholds.minTravel && retreat <= thresholds.maxBacktrack &&
           track_.maxY - track_.minY <= thresholds.maxVerticalSpread && thresholds.minDuration <= duration &&
           duration <= thresholds.maxDuration;
}

bool EdgeSwipeDetector::update(std::span<const TouchContact> contacts, bool buttonDown, double time) {
    if (contacts.empty()) {
        // The lifting frame carries no position, so counts uses the last tracked one, with the
        // lift time as the end. It must run before the phase is cleared.
        const bool recognised = phase_ == Phase::tracking && counts(time);
        phase_ = Phase::idle;
        return recognised;
    }
    if (contacts.size() != 1 || buttonDown) {
        phase_ = Phase::disqualified;
        return false;
    }
    const TouchContact& contact = contacts.front();
    const double x = contact.position.x;
    const double y = contact.position.y;
    switch (phase_) {
        case Phase::disqualified:
            break;
        case Phase::idle:
            if (y <= thresholds.startBand) {
                track_ = Track{contact.id, contact.position, contact.position, time, x, x, y, y, 0, 0};
                phase_ = Phase::tracking;
            } else {
                // A finger that lands above the band cannot become a swipe by sliding down into
                // it.
                phase_ = Phase::disqualified;
            }
            break;
        case Phase::tracking:
            // Another id means the finger was replaced. The negated comparison also rejects a NaN
            // height.
            if (contact.id != track_.id || !(y <= thresholds.maxHeight)) {
                phase_ = Phase::disqualified;
                break;
            }
            track_.last = contact.position;
            track_.minX = std::min(track_.minX, x);
            track_.maxX = std::max(track_.maxX, x);
            track_.minY = std::min(track_.minY, y);
            track_.maxY = std::max(track_.maxY, y);
            track_.retreatFromRight = std::max(track_.retreatFromRight, track_.maxX - x);
            track_.retreatFromLeft = std::max(track_.retreatFromLeft, x - track_.minX);
            break;
    }
    return false;
}

bool EdgeSwipeDetector::qualifies(double time) const {
    return phase_ == Phase::tracking && counts(time);
}

bool EdgeSwipeDetector::couldStillSwipe(double time) const {
    return phase_ == Phase::tracking && time - track_.startTime <= thresholds.maxDuration;
}

void EdgeSwipeDetector::reset(bool fingersDown) {
    // Fingers already down were not seen landing, so they must lift before a swipe can begin.
    phase_ = fingersDown ? Phase::disqualified : Phase::idle;
}

}  // namespace kelvory
