/*
 * Recognizes a resting pointer with a single pending deadline that moves don't restart. A move
 * beyond the jitter arms the detector; fire then reports the rest or asks for a later deadline. A
 * reported rest becomes the new anchor, so the next one needs another move.
 */
#include "focus-agent/RestDetector.hpp"

#include <algorithm>
#include <cmath>

namespace kelvory {

double pointDistance(FocusPoint a, FocusPoint b) { return std::hypot(a.x - b.x, a.y - b.y); }

RestDetector::Command RestDetector::pointerMoved(FocusPoint point, double time) {
    lastMove = point;
    lastMoveTime = time;
    if (time < suppressedUntil) {
        anchor = point;
        isArmed = false;
        if (deadline) {
            deadline.reset();
            return Command::cancel();
        }
        return Command::none();
    }
    if (!isArmed) {
        if (anchor && pointDistance(*anchor, point) <= jitter) return Command::none();
        isArmed = true;
        armedAt = time;
    }
    // The pending timer stays; fire allows for this move through lastMoveTime.
    if (deadline) return Command::none();
    deadline = time + delay;
    return Command::schedule(*deadline);
}

RestDetector::Fire RestDetector::fire(double now) {
    deadline.reset();
    if (!isArmed || !lastMove) return Fire::idle();
    if (now < suppressedUntil) {
        anchor = lastMove;
        isArmed = false;
        return Fire::idle();
    }
    // A timer may fire up to 1 ms early.
    if (now - lastMoveTime + 0.001 >= delay) {
        anchor = lastMove;
        isArmed = false;
        return Fire::evaluate(*lastMove);
    }
    // With a delay of 0.1 and moves at 0 and 0.06, the timer fires at 0.1 and is set again for
    // 0.16.
    deadline = lastMoveTime + delay;
    return Fire::reschedule(*deadline);
}

RestDetector::Command RestDetector::reanchor(FocusPoint point) {
    anchor = point;
    isArmed = false;
    armedAt.reset();
    if (deadline) {
        deadline.reset();
        return Command::cancel();
    }
    return Command::none();
}

RestDetector::Command RestDetector::suppress(double until, FocusPoint point) {
    // A shorter suppression can't cut a longer one short.
    suppressedUntil = std::max(suppressedUntil, until);
    return reanchor(point);
}

}  // namespace kelvory
