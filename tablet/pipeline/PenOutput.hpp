#pragma once

#include <optional>

#include "tablet/pipeline/FixedVector.hpp"
#include "tablet/pipeline/Vec2.hpp"

namespace kelvory {

// Turns pen intentions into the exact tablet events to post: every down has its up and
// nothing but entering proximity happens out of proximity. Points are global screen points.
class PenOutput {
public:
    struct Event {
        enum class Kind { proximity, move, down, drag, up };
        Kind kind = Kind::move;
        bool entering = false;  // proximity
        Vec2 point;             // move, down, drag, up
        double pressure = 0;    // down, drag

        static constexpr Event proximity(bool entering) { return {Kind::proximity, entering, {}, 0}; }
        static constexpr Event move(Vec2 p) { return {Kind::move, false, p, 0}; }
        static constexpr Event down(Vec2 p, double pressure) { return {Kind::down, false, p, pressure}; }
        static constexpr Event drag(Vec2 p, double pressure) { return {Kind::drag, false, p, pressure}; }
        static constexpr Event up(Vec2 p) { return {Kind::up, false, p, 0}; }
        constexpr bool operator==(const Event&) const = default;
    };
    using Events = FixedVector<Event, 2>;

    Events begin();
    Events reenter() const;
    Events aim(Vec2 point);
    Events press(Vec2 point, double pressure);
    Events pressure(double pressure);
    Events release();
    Events finish();

    bool inProximity = false;
    bool isDown = false;
    std::optional<Vec2> lastPoint;
    double lastPressure = 0;
};

}  // namespace kelvory
