/*
 * Tracks proximity, button state, last point and last pressure, and returns the events each
 * request calls for. begin() has to come first, since aiming and pressing yield nothing out of
 * proximity, and finish() closes the session.
 */
#include "tablet/pipeline/PenOutput.hpp"

#include <cmath>

namespace kelvory {

namespace {
double clampedPressure(double p) {
    if (!std::isfinite(p) || p < 0) return 0;
    return p > 1 ? 1 : p;
}
}  // namespace

PenOutput::Events PenOutput::begin() {
    if (inProximity) return {};
    inProximity = true;
    return {Event::proximity(true)};
}

PenOutput::Events PenOutput::reenter() const {
    // Announces proximity again only while hovering, so a stroke in progress is not interrupted.
    if (inProximity && !isDown) return {Event::proximity(true)};
    return {};
}

PenOutput::Events PenOutput::aim(Vec2 point) {
    if (!inProximity) return {};
    lastPoint = point;
    return {isDown ? Event::drag(point, lastPressure) : Event::move(point)};
}

PenOutput::Events PenOutput::press(Vec2 point, double p) {
    if (!inProximity) return {};
    const double clamped = clampedPressure(p);
    lastPoint = point;
    lastPressure = clamped;
    // A press while already down becomes a drag, so no second down is sent without an up.
    if (isDown) return {Event::drag(point, clamped)};
    isDown = true;
    return {Event::down(point, clamped)};
}

PenOutput::Events PenOutput::pressure(double p) {
    const double clamped = clampedPressure(p);
    // An unchanged pressure sends nothing.
    if (!isDown || !lastPoint || clamped == lastPressure) return {};
    lastPressure = clamped;
    return {Event::drag(*lastPoint, clamped)};
}

PenOutput::Events PenOutput::release() {
    if (!isDown) return {};
    isDown = false;
    lastPressure = 0;
    if (lastPoint) return {Event::up(*lastPoint)};
    return {};
}

PenOutput::Events PenOutput::finish() {
    // The up must precede leaving proximity; together they fill the two places in Events.
    Events out = release();
    if (inProximity) {
        inProximity = false;
        out.push_back(Event::proximity(false));
    }
    return out;
}

}  // namespace kelvory
