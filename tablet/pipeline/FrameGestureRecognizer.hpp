#pragma once

#include <span>

#include "tablet/pipeline/FixedVector.hpp"
#include "tablet/pipeline/TouchContact.hpp"

namespace kelvory {

// Tells apart, one frame at a time while drawing, two fingers moving the drawing frame
// and three or more fingers making a system gesture.
class FrameGestureRecognizer {
public:
    struct Output {
        enum class Kind { none, adjust, systemGesture };
        Kind kind = Kind::none;
        Vec2 translation;    // adjust: move of the two fingers' midpoint, trackpad y up
        double scale = 1.0;  // adjust: their spread now over their spread before

        static constexpr Output none() { return {}; }
        static constexpr Output adjust(Vec2 translation, double scale) { return {Kind::adjust, translation, scale}; }
        static constexpr Output systemGesture() { return {Kind::systemGesture, {}, 1.0}; }
        constexpr bool operator==(const Output&) const = default;
    };

    static constexpr double startTravel = 0.02;
    static constexpr double systemTravel = 0.025;
    static constexpr double minimumSpread = 0.001;

    // `buttonDown`: the pen is in use, which blocks the sequence.
    Output update(std::span<const TouchContact> contacts, bool buttonDown);
    bool isAdjusting() const { return state_ == State::adjusting; }

private:
    enum class State { idle, watching, adjusting, blocked };

    void watchAll(std::span<const TouchContact> contacts);
    const Vec2* firstPosition(int id) const;

    State state_ = State::idle;
    // watching: where each finger of the sequence was first seen (lifted ones stay).
    FixedVector<TouchContact, 2 * maximumContacts> first_;
    // adjusting: the pair (ascending), their midpoint and distance on the last frame.
    int pair_[2] = {0, 0};
    Vec2 centre_;
    double spread_ = 0;
};

}  // namespace kelvory
