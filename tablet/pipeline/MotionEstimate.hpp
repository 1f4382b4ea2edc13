#pragma once

#include <optional>

#include "tablet/pipeline/FixedVector.hpp"
#include "tablet/pipeline/Vec2.hpp"

namespace kelvory {

// The pen finger's speed (mm/s) over the last ~48 ms, and its motion fraction over the
// last 0.2 s. Fixed storage: at the trackpad's 90–125 Hz the windows hold a handful of
// entries; beyond 1,300 Hz the oldest entries give way first.
class MotionEstimate {
public:
    static constexpr double baseline = 0.048;
    static constexpr double minimumBaseline = 0.032;
    static constexpr double stillSpeed = 10;
    static constexpr double movingSpeed = 40;
    static constexpr double hold = 0.2;

    struct Sample {
        double time = 0;
        double x = 0;
        double y = 0;
        constexpr bool operator==(const Sample&) const = default;
    };
    struct Recent {
        double time = 0;
        double fraction = 0;
        constexpr bool operator==(const Recent&) const = default;
    };

    // 0 at or below 10 mm/s, 1 at or above 40 mm/s.
    static double fraction(double speed);

    void update(std::optional<Vec2> position, double time);
    void reset();
    std::optional<double> motion() const;
    std::optional<double> heldMotion() const;

    const FixedVector<Sample, 64>& history() const { return history_; }
    const FixedVector<Recent, 256>& recent() const { return recent_; }
    std::optional<double> speed;

private:
    FixedVector<Sample, 64> history_;
    FixedVector<Recent, 256> recent_;
};

}  // namespace kelvory
