/*
 * Plays haptic ticks and cues through the trackpad's actuator on a dispatch queue. tick() passes
 * the gate under the lock and hands the work to the queue, where the actuator is opened on first
 * need and the outcome is reported back to the gate. A failed actuation closes the actuator so the
 * next use opens a new one, while a failed open turns ticks away until reset().
 */
#include "tablet/app/TabletActuator.hpp"

#include "platform/dispatch/Clock.hpp"
#include "tablet/app/TabletLog.hpp"

namespace kelvory {

TabletActuator::TabletActuator(std::uint64_t deviceID, std::shared_ptr<TabletActuatorAPI> api, DispatchQueuePtr queue,
                               const Clock& clock)
    : deviceID_(deviceID), api_(std::move(api)), queue_(std::move(queue)), clock_(clock) {}

TabletActuator::State TabletActuator::state() const {
    std::lock_guard guard(lock_);
    return state_;
}

void TabletActuator::withState(const std::function<void(State&)>& change) {
    std::lock_guard guard(lock_);
    change(state_);
}

void TabletActuator::tick(std::int32_t actuation, float strength) {
    {
        std::lock_guard guard(lock_);
        if (state_.openFailed || !state_.gate.handOff()) return;
    }
    queue_->async([self = shared_from_this(), actuation, strength] { self->tickOnQueue(actuation, strength); });
}

void TabletActuator::tickOnQueue(std::int32_t actuation, float strength) {
    auto handle = open();
    if (!handle) {
        std::lock_guard guard(lock_);
        // tick() has already passed the gate's handOff(), so the gate must hear that started() and
        // finished() won't follow.
        state_.gate.abandoned();
        return;
    }
    const double start = toSeconds(clock_.uptime());
    {
        std::lock_guard guard(lock_);
        state_.gate.started(start);
    }
    // Runs without the lock, so state() and tick() on other threads don't wait for the framework.
    const std::int32_t status = api_->actuate(*handle, actuation, strength);
    const double end = toSeconds(clock_.uptime());
    {
        std::lock_guard guard(lock_);
        state_.gate.finished(end, status == 0);
    }
    if (status != 0) close();
}

void TabletActuator::actuateCue(std::int32_t actuation, std::function<void(bool)> done) {
    queue_->async([self = shared_from_this(), actuation, done = std::move(done)] {
        bool played = false;
        if (auto handle = self->open()) {
            // Cues skip the gate, so they aren't dropped as busy but wait their turn on the queue.
            played = self->api_->actuate(*handle, actuation, 0.0f) == 0;
            if (!played) {
                // Closing clears `tried`, so this opens a fresh actuator.
                self->close();
                if (auto again = self->open()) played = self->api_->actuate(*again, actuation, 0.0f) == 0;
            }
        }
        done(played);
    });
}

void TabletActuator::reset() {
    queue_->async([self = shared_from_this()] {
        self->close();
        // close() locks the same mutex, which isn't recursive, so the guard has to come after it.
        std::lock_guard guard(self->lock_);
        self->state_.openFailed = false;
    });
}

std::optional<TabletActuatorAPI::Handle> TabletActuator::open() {
    if (handle_) return handle_;
    // A failed open isn't repeated on each call; close() clears `tried_` and allows another
    // attempt.
    if (tried_) return std::nullopt;
    tried_ = true;
    std::optional<TabletActuatorAPI::Handle> created = api_ ? api_->create(deviceID_) : std::nullopt;
    if (!created) {
        {
            std::lock_guard guard(lock_);
            state_.openFailed = true;
        }
        tabletLog().notice(
            "Trackpad actuator unavailable: start and end clicks use NSHapticFeedbackManager, paper grain is off");
        return std::nullopt;
    }
    if (api_->open(*created) != 0) {
        // `handle_` isn't set yet, so close() wouldn't release this actuator; it has to happen
        // here.
        api_->release(*created);
        {
            std::lock_guard guard(lock_);
            state_.openFailed = true;
        }
        tabletLog().notice(
            "Trackpad actuator couldn't be opened: start and end clicks use NSHapticFeedbackManager, paper grain is off");
        return std::nullopt;
    }
    handle_ = created;
    std::lock_guard guard(lock_);
    state_.isOpen = true;
    return handle_;
}

void TabletActuator::close() {
    if (handle_) {
        api_->close(*handle_);
        api_->release(*handle_);
    }
    handle_ = std::nullopt;
    tried_ = false;
    std::lock_guard guard(lock_);
    state_.isOpen = false;
}

}  // namespace kelvory
