#pragma once

#include <array>
#include <span>
#include <string_view>

#include "tablet/pipeline/RawValue.hpp"
#include "tablet/pipeline/TouchContact.hpp"

namespace kelvory {

// Recognises a quick one-finger sideways swipe along the edge nearest the user, at the
// moment the finger lifts. Positions normalised, times in seconds.
class EdgeSwipeDetector {
public:
    struct Thresholds {
        double startBand = 0.12;
        double maxHeight = 0.18;
        double minTravel = 0.55;
        double maxBacktrack = 0.06;
        double maxVerticalSpread = 0.08;
        double minDuration = 0.12;
        double maxDuration = 1.5;

        constexpr bool operator==(const Thresholds&) const = default;
    };

    enum class Phase { idle, tracking, disqualified };

    EdgeSwipeDetector();
    explicit EdgeSwipeDetector(Thresholds thresholds) : thresholds(thresholds) {}

    // True exactly on the frame that completes a valid swipe.
    bool update(std::span<const TouchContact> contacts, bool buttonDown, double time);
    // Whether the swipe under way would count if the finger lifted now.
    bool qualifies(double time) const;
    bool couldStillSwipe(double time) const;
    void reset(bool fingersDown);
    Phase phase() const { return phase_; }

    Thresholds thresholds;

private:
    struct Track {
        int id = 0;
        Vec2 start;
        Vec2 last;
        double startTime = 0;
        double minX = 0, maxX = 0, minY = 0, maxY = 0;
        double retreatFromRight = 0;
        double retreatFromLeft = 0;
    };

    bool counts(double time) const;

    Phase phase_ = Phase::idle;
    Track track_;
};

inline EdgeSwipeDetector::EdgeSwipeDetector() : thresholds(Thresholds{}) {}

constexpr std::string_view rawValue(EdgeSwipeDetector::Phase phase) {
    switch (phase) {
        case EdgeSwipeDetector::Phase::idle: return "idle";
        case EdgeSwipeDetector::Phase::tracking: return "tracking";
        case EdgeSwipeDetector::Phase::disqualified: return "disqualified";
    }
    return "";
}

template <>
inline constexpr std::array allCases<EdgeSwipeDetector::Phase>{
    EdgeSwipeDetector::Phase::idle, EdgeSwipeDetector::Phase::tracking, EdgeSwipeDetector::Phase::disqualified};

}  // namespace kelvory
