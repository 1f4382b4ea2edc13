/*
 * Runs a small state machine that turns finger contact into a held button, and combines it with
 * the physical click. A single touch waits as pending until time or travel confirms it, while a
 * second finger before then cancels it until the pen lifts.
 */
#include "tablet/pipeline/PenButton.hpp"

namespace kelvory {

std::optional<bool> PenButton::touchUpdate(bool touching, int fingers, std::optional<Vec2> pen, double t) {
    // Taken before any change, so a touch that ends while the click is still held reports no
    // release.
    const bool wasDown = isDown();
    using Kind = TouchState::Kind;
    if (style == DrawStyle::pressToDraw) {
        touch = TouchState::up();
        return changeFrom(wasDown);
    }
    switch (touch.kind) {
        case Kind::down:
            // Once confirmed, extra fingers no longer matter; only the end of contact releases it.
            if (!touching) touch = TouchState::up();
            break;
        case Kind::cancelled:
            break;  // until penLifted() or reset()
        case Kind::up:
        case Kind::pending:
            if (fingers >= 2) {
                touch = TouchState::cancelled();
            } else if (!touching) {
                touch = TouchState::up();
            } else if (touch.kind == Kind::pending) {
                if (fingers != 1) {
                    touch = TouchState::cancelled();
                } else if (t - touch.since >= 0.039999999) {
                    // A touch begun at 1.00 s is confirmed at 1.04 s even if the pen never moves.
                    touch = TouchState::down();
                } else if (touch.start && pen && touch.start->distance(*pen) >= confirmTravel) {
                    touch = TouchState::down();
                }
            } else if (fingers == 1) {
                touch = TouchState::pending(t, pen);
            } else {
                touch = TouchState::cancelled();
            }
            break;
    }
    return changeFrom(wasDown);
}

std::optional<bool> PenButton::click(bool c) {
    const bool wasDown = isDown();
    clicked = c;
    return changeFrom(wasDown);
}

std::optional<bool> PenButton::penLifted() {
    const bool wasDown = isDown();
    touch = TouchState::up();
    return changeFrom(wasDown);
}

}  // namespace kelvory
