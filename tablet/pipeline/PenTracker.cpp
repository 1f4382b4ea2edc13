/*
 * Follows fingers across frames, picks one as the pen and reports its strokes as began, moved and
 * ended events. update applies the whole batch of samples first, then takes one decision from the
 * state: choose a pen when there is none, allow a takeover while hovering, or report movement
 * while drawing. setButton and setTrigger change the same phase between frames. penID is set while
 * phase is hovering or drawing and empty while it is idle, so the two must change together.
 */
#include "tablet/pipeline/PenTracker.hpp"

namespace kelvory {

PenTracker::Finger* PenTracker::find(int id) {
    for (Finger& f : fingers_) {
        if (f.id == id) return &f;
    }
    return nullptr;
}

void PenTracker::add(const TouchSample& sample, bool eligible) {
    // A finger beyond the capacity is not tracked; it can never be the pen.
    if (fingers_.full()) return;
    // Landing order: a larger value means a later finger, which choosePen and switchPenIfTakenOver
    // prefer.
    ++nextOrder;
    fingers_.push_back(Finger{sample.id, sample.position, sample.position, nextOrder, eligible});
}

void PenTracker::releasePen(PenEvents& out) {
    // Read before phase is overwritten, because only a drawing pen has a stroke to end.
    const PenPhase was = phase;
    penID = std::nullopt;
    phase = PenPhase::idle;
    // Fingers already down when the pen lifted never become the pen.
    for (Finger& f : fingers_) f.eligible = false;
    if (was == PenPhase::drawing) out.push_back(PenEvent::strokeEnded());
}

// Takes the newest eligible finger, so of orders 3 and 5 the finger with 5 becomes the pen.
// Without one the tracker stays idle.
void PenTracker::choosePen(PenEvents& out) {
    const Finger* chosen = nullptr;
    for (const Finger& f : fingers_) {
        if (f.eligible && (!chosen || f.order > chosen->order)) chosen = &f;
    }
    if (!chosen) return;
    penID = chosen->id;
    const Vec2 at = chosen->position;
    // Takeover distance counts from this moment; travel from before the choice is dropped.
    for (Finger& f : fingers_) f.anchor = f.position;
    if (trigger == DrawTrigger::touch || isButtonDown) {
        phase = PenPhase::drawing;
        out.push_back(PenEvent::strokeBegan(at));
    } else {
        phase = PenPhase::hovering;
    }
}

// Needs penID to be set, since it is dereferenced. A hovering pen has no open stroke, so changing
// it sends no event.
void PenTracker::switchPenIfTakenOver() {
    const Finger* candidate = nullptr;
    for (const Finger& f : fingers_) {
        if (!f.eligible || f.id == *penID) continue;
        // Straight distance from the anchor, not path length: 0.03 away is too little, 0.04 is
        // enough.
        if (f.position.distance(f.anchor) < takeoverDistance) continue;
        if (!candidate || f.order > candidate->order) candidate = &f;
    }
    if (!candidate) return;
    penID = candidate->id;
    for (Finger& f : fingers_) f.anchor = f.position;
}

PenEvents PenTracker::update(std::span<const TouchSample> samples) {
    PenEvents out;
    bool penMoved = false;
    for (const TouchSample& sample : samples) {
        Finger* known = find(sample.id);
        switch (sample.phase) {
            case TouchSample::Phase::ended:
            case TouchSample::Phase::cancelled: {
                if (!known) break;
                const bool wasPen = penID && *penID == sample.id;
                fingers_.erase(static_cast<std::size_t>(known - fingers_.begin()));
                if (wasPen) {
                    releasePen(out);
                    penMoved = false;
                }
                break;
            }
            case TouchSample::Phase::began:
            case TouchSample::Phase::moved:
            case TouchSample::Phase::stationary:
                if (!known) {
                    // A finger the tracker did not see land never becomes the pen.
                    add(sample, sample.phase == TouchSample::Phase::began);
                } else if (known->position != sample.position) {
                    known->position = sample.position;
                    if (penID && *penID == sample.id) penMoved = true;
                }
                break;
        }
    }
    if (!penID) {
        choosePen(out);
    } else if (phase == PenPhase::hovering) {
        switchPenIfTakenOver();
    } else if (phase == PenPhase::drawing && penMoved) {
        // One event for the whole frame, with the position left by the pen's last sample.
        if (auto at = penPosition()) out.push_back(PenEvent::strokeMoved(*at));
    }
    return out;
}

PenEvents PenTracker::setButton(bool down) {
    PenEvents out;
    if (down == isButtonDown) return out;
    // Stored in touch mode and while idle too, so that choosePen can start a stroke at once for a
    // button already held.
    isButtonDown = down;
    if (trigger == DrawTrigger::touch) return out;
    if (!down) {
        if (phase == PenPhase::drawing) {
            phase = PenPhase::hovering;
            out.push_back(PenEvent::strokeEnded());
        }
    } else if (phase == PenPhase::hovering) {
        if (auto at = penPosition()) {
            phase = PenPhase::drawing;
            out.push_back(PenEvent::strokeBegan(*at));
        }
    }
    return out;
}

PenEvents PenTracker::setTrigger(DrawTrigger newTrigger) {
    PenEvents out;
    const bool changed = newTrigger != trigger;
    trigger = newTrigger;
    if (changed && phase == PenPhase::drawing) {
        phase = PenPhase::hovering;
        out.push_back(PenEvent::strokeEnded());
    }
    return out;
}

PenEvents PenTracker::reset() {
    PenEvents out;
    if (phase == PenPhase::drawing) out.push_back(PenEvent::strokeEnded());
    // The trigger, the button state and nextOrder survive a reset.
    fingers_.clear();
    penID = std::nullopt;
    phase = PenPhase::idle;
    return out;
}

std::optional<Vec2> PenTracker::penPosition() const {
    if (!penID) return std::nullopt;
    for (const Finger& f : fingers_) {
        if (f.id == *penID) return f.position;
    }
    return std::nullopt;
}

}  // namespace kelvory
