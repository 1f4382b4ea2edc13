#pragma once

#include <limits>
#include <optional>

#include "focus-agent/FocusGeometry.hpp"

namespace kelvory {

// Straight-line distance, computed without overflow.
double pointDistance(FocusPoint a, FocusPoint b);

// Decides when the pointer has rested long enough. Its owner reports moves and timer
// firings with time stamps; the detector reads no clock and starts no timer itself.
struct RestDetector {
    double delay = 0;
    double jitter = 0;
    std::optional<FocusPoint> anchor;
    std::optional<FocusPoint> lastMove;
    double lastMoveTime = 0;
    bool isArmed = false;
    std::optional<double> armedAt;
    std::optional<double> deadline;
    double suppressedUntil = -std::numeric_limits<double>::infinity();

    // What to do with the owner's one timer.
    struct Command {
        enum class Kind { schedule, none, cancel };
        Kind kind = Kind::none;
        double at = 0;  // schedule
        static Command schedule(double time) { return {Kind::schedule, time}; }
        static Command none() { return {Kind::none, 0}; }
        static Command cancel() { return {Kind::cancel, 0}; }
        bool operator==(const Command&) const = default;
    };

    // What to do when the timer fires.
    struct Fire {
        enum class Kind { evaluate, reschedule, idle };
        Kind kind = Kind::idle;
        FocusPoint point;  // evaluate
        double at = 0;     // reschedule
        static Fire evaluate(FocusPoint p) { return {Kind::evaluate, p, 0}; }
        static Fire reschedule(double time) { return {Kind::reschedule, {}, time}; }
        static Fire idle() { return {Kind::idle, {}, 0}; }
        bool operator==(const Fire&) const = default;
    };

    RestDetector(double delay, double jitter) : delay(delay), jitter(jitter) {}

    Command pointerMoved(FocusPoint point, double time);
    Fire fire(double now);
    Command reanchor(FocusPoint point);
    Command suppress(double until, FocusPoint point);

    bool operator==(const RestDetector&) const = default;
};

}  // namespace kelvory
