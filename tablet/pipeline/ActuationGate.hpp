#pragma once

#include <optional>

namespace kelvory {

class FrameClockMapping;

// Admits one haptic actuation at a time (the rest are dropped as busy), records when
// calls start and end, and tells whether a moment lies in a call's perturbation window.
// Host uptime seconds. Constant time and allocation-free: it runs under its owner's lock.
struct ActuationGate {
    struct Timing {
        int played = 0;
        int droppedBusy = 0;
        int failed = 0;
        int calls = 0;
        double totalCallTime = 0;
        double longestCall = 0;
        std::optional<double> firstStart;
        std::optional<double> lastStart;

        std::optional<double> averageCall() const;
        // Played calls per second between the first and last played start.
        std::optional<double> achievedRate() const;
        constexpr bool operator==(const Timing&) const = default;
    };

    static constexpr double perturbationLead = 0.002;
    static constexpr double perturbationTail = 0.006;
    static constexpr double failSafeTail = 0.04;

    bool handOff();
    void started(double time);
    void finished(double time, bool played);
    void abandoned();
    void resetTiming() { timing = Timing(); }

    bool perturbs(double sampleTime) const;
    // Judges a frame by its capture mapped onto host uptime, or by its arrival while the
    // mapping is not established.
    bool perturbs(double frameTime, double arrival, const FrameClockMapping& clock) const;
    bool perturbsFailSafe(double arrival) const;

    Timing total;
    Timing timing;
    bool inFlight = false;
    std::optional<double> currentStart;
    std::optional<double> lastCallStart;
    std::optional<double> lastCallEnd;

    constexpr bool operator==(const ActuationGate&) const = default;
};

}  // namespace kelvory
