// The drawing session's work on one contact frame and on one event of its tap.

#include <algorithm>
#include <cmath>

#include "app/InputBlock.hpp"
#include "platform/cg/NSEvent.hpp"
#include "tablet/app/TabletDrawingSession.hpp"
#include "tablet/app/TabletFrameOverlay.hpp"
#include "tablet/app/TabletLog.hpp"
#include "tablet/app/TabletMultitouch.hpp"
#include "tablet/app/TabletSettings.hpp"

namespace kelvory {

// Lists the current contacts first, then those that vanished, at their last known position. With
// previous ids 1 and 2 and current ids 2 and 3, the result is 2 moved, 3 began, 1 ended.
std::vector<TouchSample> TabletDrawingSession::diffContacts(const std::vector<TouchContact>& previous,
                                                            const std::vector<TouchContact>& current) const {
    auto has = [](const std::vector<TouchContact>& list, int id) {
        return std::ranges::any_of(list, [id](const TouchContact& c) { return c.id == id; });
    };
    std::vector<TouchSample> samples;
    samples.reserve(current.size() + previous.size());
    for (const auto& contact : current) {
        samples.push_back({contact.id, contact.position,
                           has(previous, contact.id) ? TouchSample::Phase::moved : TouchSample::Phase::began});
    }
    for (const auto& contact : previous) {
        if (!has(current, contact.id)) samples.push_back({contact.id, contact.position, TouchSample::Phase::ended});
    }
    return samples;
}

// True as soon as a click is down, even one the gate is still weighing or has ignored, so the
// frame gesture recognizer hears of a press before any stroke starts.
bool TabletDrawingSession::engaged() const {
    return hardwareButtonDown_ || gate_.state.kind != PressGate::State::Kind::idle || penButton_.clicked ||
           penButton_.touch.kind == PenButton::TouchState::Kind::down;
}

// Runs in a fixed order: bookkeeping, calibration, edge swipe, frame gesture, pen tracking,
// contact classification, then hover, press gate, pressure and grain. Early returns keep a frame
// that toggled the mode or belongs to a gesture from drawing as well.
void TabletDrawingSession::handleFrame(const TabletTouchFrame& frame) {
    if (!*touchesSeen_) touchesSeen_.set(true);
    // Must come before lastContacts_ is overwritten. This and the steps up to the calibration
    // check run during calibration too, so the first frame after it is compared with current
    // contacts and not with stale ones.
    const auto samples = diffContacts(lastContacts_, frame.contacts);
    lastContacts_ = frame.contacts;
    lastFrameTime_ = frame.time;
    draggedThisFrame_ = false;
    frameClock_.observe(frame.time, frame.arrival);
    lastPressureFields_.clear();
    for (const auto& [id, reading] : frame.readings) lastPressureFields_[id] = reading.pressure;
    liveness_.frameArrived(now());
    lastFrameReceived_ = now();

    if (calibrationHandler_) {
        // A copy, so the function survives if it clears or replaces calibrationHandler_ while it
        // runs.
        auto handler = calibrationHandler_;
        handler(frame);
        return;
    }

    // While drawing, the tap swallows the trackpad's button events, so the flag kept from them is
    // used; otherwise the system is asked, where bit 0 is the left button.
    const bool button = mode_.isOn ? hardwareButtonDown_
                                   : services_.machine && (NSEvent::pressedMouseButtons(*services_.machine) & 1) != 0;
    // Checked in both modes, as the same swipe starts and ends drawing.
    if (swipe_.update(frame.contacts, button, frame.time)) {
        if (mode_.isOn) {
            end(Exit::edgeSwipe);
        } else {
            start(Trigger::swipe);
        }
        swipeCuePlayed_ = false;
        return;
    }
    if (frame.contacts.empty()) {
        swipeCuePlayed_ = false;
    } else if (!swipeCuePlayed_ && !inputBlockActive && swipe_.qualifies(frame.time)) {
        // Set before playing, so the cue sounds once, when the swipe first qualifies, and not on
        // each later frame.
        swipeCuePlayed_ = true;
        playCue(mode_.isOn ? TabletHaptics::Cue::end : TabletHaptics::Cue::start);
    }

    if (!mode_.isOn || !frame_) return;

    const auto gesture = frameGesture_.update(frame.contacts, engaged());
    if (gesture.kind == FrameGestureRecognizer::Output::Kind::systemGesture) {
        end(Exit::systemGesture);
        return;
    }
    if (gesture.kind == FrameGestureRecognizer::Output::Kind::adjust) adjustFrame(gesture.translation, gesture.scale);
    // Saving waits until all fingers are off instead of happening at each step of an adjustment.
    if (frame.contacts.empty()) saveMovedFrame();

    // Taken before the tracker's update, which may change the pen's finger.
    const auto known = tracker_.penID;
    bool checkProximity = true;
    if (!known) {
        applyPenEvents(tracker_.update(samples));
    } else if (std::ranges::any_of(frame.contacts, [&](const TouchContact& c) { return c.id == *known; })) {
        applyPenEvents(tracker_.update(samples));
        checkProximity = false;
    } else {
        // The pen's finger has lifted. The touch is ended before the tracker sees the ended
        // sample, so a stroke held by touch alone gets its release first, and the classifier keeps
        // nothing for the next finger.
        classifier_.reset();
        classifierFinger_ = std::nullopt;
        // Worked out before the touch state is set to up, as it would be false afterwards. A click
        // that is still held keeps the pen down, so there is no release then.
        const bool release = !penButton_.clicked && penButton_.touch.kind == PenButton::TouchState::Kind::down;
        penButton_.touch = PenButton::TouchState::up();
        penButtonChanged(release ? std::optional<bool>(false) : std::nullopt);
        applyPenEvents(tracker_.update(samples));
        checkProximity = !tracker_.penID;
    }
    // Skipped when the pen stayed on its finger or passed to another one within this same frame;
    // otherwise a hovering pen may have to enter proximity again.
    if (checkProximity && tracker_.phase == PenPhase::hovering) post(output_.reenter());

    // Follows the tracker so the pen's finger is current, and precedes the steps below so they see
    // any press or release it causes.
    if (style_ == DrawStyle::glideToAim) updateClassifier(frame);

    // While the frame is being moved or scaled the marker is hidden, and hover, press gate,
    // pressure and grain are left out.
    if (frameGesture_.isAdjusting()) {
        overlay_->setMarker(std::nullopt, false);
        return;
    }

    if (tracker_.phase == PenPhase::hovering) {
        if (auto position = tracker_.penPosition()) {
            const Vec2 point = mapPoint(*position);
            // The point is mapped even if nothing is posted, so the filter keeps up. A skipped
            // move leaves output_.lastPoint alone, so small steps add up: two of 0.03 in one
            // direction post at the second.
            if (!output_.lastPoint || output_.lastPoint->distance(point) >= hoverMinimumMove) post(output_.aim(point));
        }
    }

    if (gate_.state.kind == PressGate::State::Kind::pending && pressStartPen_) {
        if (auto position = tracker_.penPosition()) {
            // Either condition settles the click. From (0.500, 0.400) to (0.506, 0.406) is about
            // 0.0085, past 0.008, so it draws at once without waiting for the delay.
            if (position->distance(*pressStartPen_) >= pressGateTravel || now() - gate_.state.since >= pressGateDelay) {
                gate_.state = PressGate::State::pressed();
                pressBegan();
            }
        }
    }

    if (output_.isDown) {
        const double sensitivity = *settings_.pressureSensitivity();
        std::optional<double> field;
        // The field comes from this frame's reading of the pen's finger; with none, press-to-draw
        // posts no pressure here.
        if (tracker_.penID) {
            if (auto at = lastPressureFields_.find(*tracker_.penID); at != lastPressureFields_.end()) field = at->second;
        }
        // A frame that moved the pen has dragged it already: a pressure change too small to
        // matter waits rather than posting a second drag at the same point.
        auto postPressure = [&](double pressure) {
            if (draggedThisFrame_ && std::abs(pressure - output_.lastPressure) < pressurePostingThreshold) return;
            post(output_.pressure(pressure));
        };
        // Glide-to-aim posts on each frame, from contact strength and Force Touch. Press-to-draw
        // uses the contact field just until a Force Touch stage arrives, after which
        // handleTappedEvent posts the pressure.
        if (style_ == DrawStyle::glideToAim) {
            if (field) maxFieldThisPress_ = std::max(maxFieldThisPress_, *field);
            maxLevelThisPress_ = std::max(maxLevelThisPress_, classifier_.level().value_or(0));
            postPressure(glidePressure());
        } else if (!forceThisPress_ && field) {
            maxFieldThisPress_ = std::max(maxFieldThisPress_, *field);
            postPressure(pressureSmoother_.add(PenPressure{sensitivity}.valueFromMultitouchField(*field)));
        }
    }

    grainTick(frame.time);
    overlay_->setMarker(penPoint_, output_.isDown);
}

// The larger of contact strength and Force Touch, so pressing harder can raise the pressure but
// not lower it. Contact 0.4 with force 0.6 gives 0.6; with force 0.3 it stays 0.4.
double TabletDrawingSession::glidePressure() const {
    double pressure = PenPressure{*settings_.pressureSensitivity()}.valueFromContactStrength(classifier_.strength());
    if (forcePressure_ && *forcePressure_ > pressure) pressure = *forcePressure_;
    return pressure;
}

Vec2 TabletDrawingSession::mapToFrame(Vec2 position) {
    Vec2 point = frame_ ? frame_->point(position) : Vec2{0, 0};
    // Uses the last frame's own time, since a press coming from the tap or the timer maps its
    // point between frames.
    if (filter_) point = filter_->filter(point, lastFrameTime_);
    return point;
}

// Also records the point for the marker. With no frame it returns the origin and leaves both the
// filter and the marker's point untouched.
Vec2 TabletDrawingSession::mapPoint(Vec2 position) {
    if (!frame_) return {0, 0};
    penPoint_ = mapToFrame(position);
    return *penPoint_;
}

// Carries out what the tracker decided, whether a contact frame, a tap event or the press timer
// led to it.
void TabletDrawingSession::applyPenEvents(const PenEvents& events) {
    for (const auto& event : events) {
        switch (event.kind) {
            case PenEvent::Kind::strokeBegan: {
                const Vec2 point = mapToFrame(event.position);
                if (frame_) penPoint_ = point;
                lastPostedDown_ = now();
                post(output_.press(point, downPressure()));
                break;
            }
            case PenEvent::Kind::strokeMoved: {
                const Vec2 point = mapToFrame(event.position);
                if (frame_) penPoint_ = point;
                // Read before aim() posts: moving while down is a drag, and the pressure step of
                // this frame needs to know about it.
                draggedThisFrame_ = draggedThisFrame_ || output_.isDown;
                post(output_.aim(point));
                break;
            }
            case PenEvent::Kind::strokeEnded:
                post(output_.release());
                // Tests the member and doesn't call haptics(), which would create the haptics just
                // to say that the pen is up.
                if (haptics_) haptics_->grain().penUp();
                tabletLog().info("Press ended: Force Touch max %f, contact field max %f, contact level max %f",
                                 maxForceThisPress_, maxFieldThisPress_, maxLevelThisPress_);
                break;
        }
    }
}

// An empty transition means the pen's state is unchanged. A press restarts the maxima, but under a
// held button the force and field maxima stay, because button down has already cleared them and
// values may have come in since.
void TabletDrawingSession::penButtonChanged(std::optional<bool> transition) {
    if (!transition) return;
    if (*transition) {
        maxLevelThisPress_ = classifier_.level().value_or(0);
        if (!hardwareButtonDown_) maxForceThisPress_ = maxFieldThisPress_ = 0;
    }
    applyPenEvents(tracker_.setButton(*transition));
}

// Puts the pen down for a physical click, once per click. If a touch already holds it down, the
// click is noted and the stroke goes on without a second press.
void TabletDrawingSession::pressBegan() {
    if (penButton_.clicked) return;
    penButton_.clicked = true;
    if (penButton_.touch.kind == PenButton::TouchState::Kind::down) return;
    maxLevelThisPress_ = classifier_.level().value_or(0);
    if (!hardwareButtonDown_) maxForceThisPress_ = maxFieldThisPress_ = 0;
    applyPenEvents(tracker_.setButton(true));
}

void TabletDrawingSession::pressTimerFired() {
    // Settles a click when no frame does. Checking the age guards against a timer left from an
    // earlier click: pressed at 10.00, released, and pressed again at 10.04, the first timer at
    // 10.065 finds 0.025 s and does nothing.
    if (gate_.state.kind == PressGate::State::Kind::pending && now() - gate_.state.since >= pressGateDelay) {
        gate_.state = PressGate::State::pressed();
        pressBegan();
    }
}

void TabletDrawingSession::updateClassifier(const TabletTouchFrame& frame) {
    if (!tracker_.penID) return;
    const int pen = *tracker_.penID;
    auto reading = frame.readings.find(pen);
    // A frame without a reading for the pen leaves the classifier and the button as they were.
    if (reading == frame.readings.end()) return;
    // The pen has moved to another finger. State gathered from the old one is dropped, and a
    // stroke held by touch alone is released.
    if (classifierFinger_ != pen) {
        classifier_.reset();
        classifierFinger_ = pen;
        const bool release = !penButton_.clicked && penButton_.touch.kind == PenButton::TouchState::Kind::down;
        penButton_.touch = PenButton::TouchState::up();
        penButtonChanged(release ? std::optional<bool>(false) : std::nullopt);
    }
    // Read again for each sample, so changed settings count from the next frame.
    classifier_.thresholds = settings_.contactThresholds();
    bool perturbed = false;
    ++touchSamples_;
    if (haptics_ && haptics_->actuator()) {
        const auto gate = haptics_->actuator()->state().gate;
        // Haptic pulses can disturb the readings, so the classifier is told when a sample falls
        // near one. The frame clock is what relates the frame's times to the actuator's.
        perturbed = gate.perturbs(frame.time, frame.arrival, frameClock_);
        if (perturbed) {
            ++perturbedSamples_;
            if (!frameClock_.isEstablished) ++failSafeSamples_;
        }
    }
    std::optional<Vec2> millimetres;
    for (const auto& contact : frame.contacts) {
        if (contact.id != pen) continue;
        const Size2 size = surfaceSize();
        // Turns a fraction of the surface into points, then inches, then millimetres: 0.5 across
        // 360 points is 180 / 72 * 25.4 = 63.5 mm.
        millimetres = Vec2{contact.position.x * size.width / 72 * 25.4, contact.position.y * size.height / 72 * 25.4};
    }
    (void)classifier_.update(reading->second, millimetres, frame.time, perturbed);
    // Written once, when the first pressure is reported, and not on each frame.
    if (classifier_.pressureReported() && !*settings_.pressureFieldSeen()) settings_.setPressureFieldSeen(true);
    // A touch isn't passed on as down while it could still become the edge swipe or while the
    // frame is being adjusted, so neither leaves a mark.
    const bool touchDown = classifier_.isDown() && !swipe_.couldStillSwipe(frame.time) && !frameGesture_.isAdjusting();
    penButtonChanged(penButton_.touchUpdate(touchDown, static_cast<int>(frame.contacts.size()), tracker_.penPosition(),
                                            frame.time));
}

// Pressure for the first event of a stroke. Press-to-draw prefers Force Touch, then the contact
// field of the pen's finger, then a fixed stage 1 at 0.5 when neither is known.
double TabletDrawingSession::downPressure() {
    const double sensitivity = *settings_.pressureSensitivity();
    if (style_ == DrawStyle::pressToDraw) {
        if (forcePressure_) return *forcePressure_;
        if (tracker_.penID) {
            if (auto at = lastPressureFields_.find(*tracker_.penID); at != lastPressureFields_.end())
                return pressureSmoother_.add(PenPressure{sensitivity}.valueFromMultitouchField(at->second));
        }
        return PenPressure{sensitivity}.value(1, 0.5);
    }
    return glidePressure();
}

void TabletDrawingSession::grainTick(double time) {
    // Tested before haptics(), so with grain switched off nothing is created here.
    if (!*settings_.playsHaptics() || !*settings_.paperGrain()) return;
    auto& h = haptics();
    h.grain().spacing = spacing(*settings_.grain());
    std::optional<int> pen;
    std::optional<Vec2> millimetres;
    if (output_.isDown) {
        pen = tracker_.penID;
        if (auto position = tracker_.penPosition()) {
            const Size2 size = surfaceSize();
            millimetres = Vec2{position->x * size.width / 72 * 25.4, position->y * size.height / 72 * 25.4};
        }
    }
    // Called with the pen up as well, without finger or position, so the grain sees the stroke
    // end. When a tick is due but no actuator is usable, it is dropped.
    if (h.grain().update(output_.isDown, pen, millimetres, time, output_.lastPressure)) {
        if (auto actuator = h.usableActuator()) actuator->tick(h.grainActuation(), 0.0f);
    }
}

// Handles what the tap saw between contact frames. A click goes through the gate first, and Force
// Touch updates are posted right away instead of waiting for the next frame.
void TabletDrawingSession::handleTappedEvent(const TabletTappedEvent& event) {
    using Kind = TabletTappedEvent::Kind;
    switch (event.kind) {
        case Kind::otherDevice: end(Exit::mouseUsed); return;
        case Kind::tapDisabled: end(Exit::tapDisabled); return;
        case Kind::trackpadMotion:
            // The pointer moving while contact frames have stopped is the sign that the reader has
            // stalled.
            if (mode_.isOn && liveness_.trackpadMotion(now())) readerStalled();
            return;
        case Kind::other: return;
        case Kind::buttonDown: {
            hardwareButtonDown_ = true;
            forceThisPress_ = false;
            forcePressure_ = std::nullopt;
            pressureSmoother_.reset();
            // Cleared here for the whole click; pressBegan() and penButtonChanged() leave them
            // alone while the button is down.
            maxForceThisPress_ = maxFieldThisPress_ = 0;
            pressStartPen_ = tracker_.penPosition();
            auto schedule = [this] {
                services_.mainQueue->asyncAfter(pressGateDelay + pressTimerSlack, [weakSelf = weak_from_this()] {
                    if (auto self = weakSelf.lock()) self->pressTimerFired();
                });
            };
            switch (gate_.state.kind) {
                case PressGate::State::Kind::idle:
                    // One or two fingers may draw. With none, or with three or more, the click is
                    // ignored until the button comes up.
                    if (lastContacts_.size() == 1 || lastContacts_.size() == 2) {
                        gate_.state = PressGate::State::pending(now());
                        schedule();
                    } else {
                        gate_.state = PressGate::State::ignored();
                    }
                    break;
                case PressGate::State::Kind::pending: schedule(); break;
                default: break;
            }
            return;
        }
        case Kind::buttonUp: {
            hardwareButtonDown_ = false;
            // Read before the reset, which forgets it. A click that was still pending or was
            // ignored ends here without touching the pen.
            const bool wasPressed = gate_.state.kind == PressGate::State::Kind::pressed;
            gate_.reset();
            if (wasPressed) {
                std::optional<bool> transition;
                if (penButton_.clicked) {
                    penButton_.clicked = false;
                    // If a touch still holds the pen, the stroke continues after the click is
                    // released.
                    if (penButton_.touch.kind != PenButton::TouchState::Kind::down) transition = false;
                }
                penButtonChanged(transition);
            }
            if (style_ == DrawStyle::glideToAim) forcePressure_ = std::nullopt;
            return;
        }
        case Kind::pressure: {
            // Stage 0 carries no press, so it neither marks the click as a Force Touch one nor
            // feeds the smoother.
            if (event.stage < 1) return;
            forceThisPress_ = true;
            const double sensitivity = *settings_.pressureSensitivity();
            const double value = PenPressure{sensitivity}.value(event.stage, event.pressure);
            // Joins stage and pressure into one rising number for the log: stage 2 at 0.25 gives
            // 1.25.
            maxForceThisPress_ = std::max(maxForceThisPress_, (event.stage - 1) + event.pressure);
            forcePressure_ = pressureSmoother_.add(value);
            if (gate_.state.kind == PressGate::State::Kind::pending) {
                // A stage is proof enough of a press, so the delay is cut short. forcePressure_ is
                // set above, which lets the stroke open at the measured pressure.
                gate_.state = PressGate::State::pressed();
                pressBegan();
            } else if (output_.isDown) {
                const double pressure = style_ == DrawStyle::pressToDraw ? *forcePressure_ : glidePressure();
                post(output_.pressure(pressure));
            }
            return;
        }
    }
}

}  // namespace kelvory
