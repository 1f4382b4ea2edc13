/*
 * Classifies a touch sequence frame by frame as a two-finger adjustment, a system gesture or
 * neither. It starts by watching, measuring each finger's travel from where it was first seen,
 * then moves to adjusting or blocked. Blocked lasts until a frame has no contacts, so a system
 * gesture is reported once per sequence.
 */
#include "tablet/pipeline/FrameGestureRecognizer.hpp"

#include <algorithm>

namespace kelvory {

// The pointer refers into first_, so it must not be kept across a change to that list.
const Vec2* FrameGestureRecognizer::firstPosition(int id) const {
    for (const TouchContact& c : first_) {
        if (c.id == id) return &c.position;
    }
    return nullptr;
}

void FrameGestureRecognizer::watchAll(std::span<const TouchContact> contacts) {
    state_ = State::watching;
    first_.clear();
    for (const TouchContact& c : contacts) first_.push_back(c);
}

FrameGestureRecognizer::Output FrameGestureRecognizer::update(std::span<const TouchContact> contacts,
                                                              bool buttonDown) {
    const std::size_t n = contacts.size();
    if (n == 0) {
        state_ = State::idle;
        return Output::none();
    }
    // Checked before the state switch, so a button press also ends an adjustment in progress.
    if (buttonDown) {
        state_ = State::blocked;
        return Output::none();
    }
    switch (state_) {
        case State::idle:
            watchAll(contacts);
            return Output::none();
        case State::blocked:
            return Output::none();
        case State::watching: {
            for (const TouchContact& c : contacts) {
                // A known id keeps its first position, so travel accumulates over the sequence and
                // slow movement still reaches the threshold.
                if (firstPosition(c.id)) continue;
                if (first_.full()) {
                    // Make room by forgetting a finger that has lifted; with none, the
                    // newcomer is simply not measured.
                    for (std::size_t i = 0; i < first_.size(); ++i) {
                        const bool present = std::any_of(contacts.begin(), contacts.end(),
                                                         [&](const TouchContact& o) { return o.id == first_[i].id; });
                        if (!present) {
                            first_.erase(i);
                            break;
                        }
                    }
                }
                first_.push_back(c);
            }
            // Three or more fingers must each travel a little further, 0.025 instead of 0.02.
            const double threshold = n <= 2 ? startTravel : systemTravel;
            std::size_t moved = 0;
            for (const TouchContact& c : contacts) {
                const Vec2* start = firstPosition(c.id);
                if (start && c.position.distance(*start) >= threshold) ++moved;
            }
            if (n >= 3) {
                if (moved >= 3) {
                    state_ = State::blocked;
                    return Output::systemGesture();
                }
                return Output::none();
            }
            if (n == 2 && moved == 2) {
                state_ = State::adjusting;
                pair_[0] = std::min(contacts[0].id, contacts[1].id);
                pair_[1] = std::max(contacts[0].id, contacts[1].id);
                // The baseline is taken here, after the starting travel, so the first adjust
                // output holds only the movement since this frame and the drawing frame does not
                // jump.
                centre_ = (contacts[0].position + contacts[1].position) * 0.5;
                spread_ = contacts[0].position.distance(contacts[1].position);
            }
            return Output::none();
        }
        case State::adjusting: {
            // The ids are compared in ascending order because the contacts may be listed either
            // way round.
            if (n == 2 && std::min(contacts[0].id, contacts[1].id) == pair_[0] &&
                std::max(contacts[0].id, contacts[1].id) == pair_[1]) {
                const Vec2 centre = (contacts[0].position + contacts[1].position) * 0.5;
                const double spread = contacts[0].position.distance(contacts[1].position);
                // Both values are relative to the previous frame: a spread going from 0.30 to 0.33
                // gives a scale of 1.1. Nearly coincident fingers keep the scale at 1 rather than
                // divide by a tiny spread.
                const Output out = Output::adjust(centre - centre_, spread_ > minimumSpread ? spread / spread_ : 1.0);
                centre_ = centre;
                spread_ = spread;
                return out;
            }
            // Losing or swapping a finger ends the adjustment, and the remaining fingers cannot
            // resume it until all have lifted.
            if (n < 3) {
                state_ = State::blocked;
                return Output::none();
            }
            // Extra fingers may be starting a system gesture, so travel is measured afresh from
            // this frame and the adjustment's own movement does not count towards it.
            watchAll(contacts);
            return Output::none();
        }
    }
    return Output::none();
}

}  // namespace kelvory
