#pragma once

#include <optional>

#include "tablet/pipeline/ContactThresholds.hpp"
#include "tablet/pipeline/Vec2.hpp"

namespace kelvory {

// The pen's button: down while the physical click is held or, under glideToAim, while a
// confirmed one-finger touch holds it. Each operation reports the change: true (press),
// false (release) or none.
class PenButton {
public:
    struct TouchState {
        enum class Kind { pending, up, down, cancelled };
        Kind kind = Kind::up;
        double since = 0;           // pending
        std::optional<Vec2> start;  // pending

        static constexpr TouchState pending(double since, std::optional<Vec2> start) {
            return {Kind::pending, since, start};
        }
        static constexpr TouchState up() { return {}; }
        static constexpr TouchState down() { return {Kind::down, 0, std::nullopt}; }
        static constexpr TouchState cancelled() { return {Kind::cancelled, 0, std::nullopt}; }
        constexpr bool operator==(const TouchState&) const = default;
    };

    static constexpr double confirmDelay = 0.04;
    static constexpr double confirmTravel = 0.012;

    explicit PenButton(DrawStyle style) : style(style) {}

    bool isDown() const { return clicked || touch.kind == TouchState::Kind::down; }

    std::optional<bool> touchUpdate(bool classifierDown, int fingerCount, std::optional<Vec2> pen, double time);
    std::optional<bool> click(bool clicked);
    std::optional<bool> penLifted();
    void reset() {
        touch = TouchState::up();
        clicked = false;
    }

    DrawStyle style;
    TouchState touch;
    bool clicked = false;

private:
    std::optional<bool> changeFrom(bool wasDown) const {
        if (wasDown == isDown()) return std::nullopt;
        return isDown();
    }
};

}  // namespace kelvory
