/*
 * Lets one actuation call run at a time and keeps tallies of how the calls went. handOff claims
 * the single slot, started stamps the call, and finished or abandoned frees the slot. The stamps
 * left behind let perturbs judge whether a moment falls near a call. Both total and timing take
 * the same updates, but resetTiming clears only timing.
 */
#include "tablet/pipeline/ActuationGate.hpp"

#include <algorithm>

#include "tablet/pipeline/FrameClockMapping.hpp"

namespace kelvory {

std::optional<double> ActuationGate::Timing::averageCall() const {
    if (calls < 1) return std::nullopt;
    return totalCallTime / calls;
}

std::optional<double> ActuationGate::Timing::achievedRate() const {
    // n starts enclose n - 1 intervals, so 5 played calls with starts spread over 2 s give 2 per
    // second. The strict comparison also rules out a division by zero.
    if (played <= 1 || !firstStart || !lastStart || !(*firstStart < *lastStart)) return std::nullopt;
    return (played - 1) / (*lastStart - *firstStart);
}

bool ActuationGate::handOff() {
    if (!inFlight) {
        inFlight = true;
        return true;
    }
    ++total.droppedBusy;
    ++timing.droppedBusy;
    return false;
}

void ActuationGate::started(double t) {
    currentStart = t;
    lastCallStart = t;
    if (!total.firstStart) total.firstStart = t;
    if (!timing.firstStart) timing.firstStart = t;
}

void ActuationGate::finished(double t, bool played) {
    inFlight = false;
    lastCallEnd = t;
    // A call with no recorded start counts as lasting 0 s.
    const double start = currentStart.value_or(t);
    currentStart = std::nullopt;
    const double duration = std::max(t - start, 0.0);
    for (Timing* record : {&total, &timing}) {
        ++record->calls;
        record->totalCallTime += duration;
        record->longestCall = std::max(record->longestCall, duration);
        if (played) {
            ++record->played;
            record->lastStart = start;
        } else {
            ++record->failed;
        }
    }
}

void ActuationGate::abandoned() {
    inFlight = false;
    currentStart = std::nullopt;
}

bool ActuationGate::perturbs(double t) const {
    // A running call has no end yet, so every moment from 2 ms before its start counts.
    if (currentStart && t >= *currentStart - perturbationLead) return true;
    if (lastCallStart && lastCallEnd && t >= *lastCallStart - perturbationLead) {
        // A call from 10.000 to 10.010 covers 9.998 to 10.016.
        return t <= *lastCallEnd + perturbationTail;
    }
    return false;
}

bool ActuationGate::perturbs(double frameTime, double arrival, const FrameClockMapping& clock) const {
    if (!clock.isEstablished || !clock.offset) return perturbsFailSafe(arrival);
    return perturbs(frameTime - *clock.offset);
}

bool ActuationGate::perturbsFailSafe(double arrival) const {
    return inFlight || (lastCallEnd && arrival - *lastCallEnd <= failSafeTail);
}

}  // namespace kelvory
