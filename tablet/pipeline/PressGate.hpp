#pragma once

namespace kelvory {

// Decides whether a physical click becomes a pen press, holding it back for a moment
// unless it is firm or the pen finger moves.
class PressGate {
public:
    struct State {
        enum class Kind { idle, pending, pressed, ignored };
        Kind kind = Kind::idle;
        double since = 0;  // pending: when the click went down

        static constexpr State idle() { return {}; }
        static constexpr State pending(double since) { return {Kind::pending, since}; }
        static constexpr State pressed() { return {Kind::pressed, 0}; }
        static constexpr State ignored() { return {Kind::ignored, 0}; }
        constexpr bool operator==(const State&) const = default;
    };

    static constexpr double confirmDelay = 0.06;
    static constexpr double confirmTravel = 0.008;  // normalised trackpad units

    // Only from idle: true when the click presses at once (force with 1 or 2 fingers).
    bool buttonDown(double time, int fingerCount, bool force);
    // Only while pending: true when the press is confirmed now.
    bool confirm(double time, bool force, double travel);
    // Whether the click had pressed; back to idle.
    bool buttonUp();
    void reset() { state = State::idle(); }
    bool isPressed() const { return state.kind == State::Kind::pressed; }

    State state;
};

inline bool PressGate::buttonDown(double time, int fingerCount, bool force) {
    if (state.kind != State::Kind::idle) return false;
    if (fingerCount == 1 || fingerCount == 2) {
        state = force ? State::pressed() : State::pending(time);
        return force;
    }
    state = State::ignored();
    return false;
}

inline bool PressGate::confirm(double time, bool force, double travel) {
    if (state.kind != State::Kind::pending) return false;
    if (force || travel >= confirmTravel || time - state.since >= confirmDelay) {
        state = State::pressed();
        return true;
    }
    return false;
}

inline bool PressGate::buttonUp() {
    const bool was = isPressed();
    state = State::idle();
    return was;
}

}  // namespace kelvory
