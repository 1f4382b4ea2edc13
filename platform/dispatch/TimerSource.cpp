/*
 * Turns a timer's schedule into work placed on its queue. schedule() and start() may come in
 * either order; the later one arms the timer. fired() then works out how many intervals have
 * passed, re-arms a repeating timer and delivers the count, while resumed() hands over fires that
 * could not be delivered earlier. Rescheduling, stopping and re-arming raise generation_, so work
 * armed under an older number does nothing. The state is guarded by mutex_, which is released
 * before delivery and before cancelling.
 */
#include "platform/dispatch/TimerSource.hpp"

#include <cmath>

namespace kelvory {

std::shared_ptr<TimerSource> TimerSource::make(DispatchQueuePtr queue) {
    return std::make_shared<TimerSource>(std::move(queue));
}

std::shared_ptr<TimerSource> TimerSource::repeating(DispatchQueuePtr queue, TimeInterval interval,
                                                    TimeInterval tolerance, std::function<void()> handler) {
    auto timer = make(std::move(queue));
    timer->schedule(interval, interval, tolerance);
    timer->setEventHandler(std::move(handler));
    timer->resume();
    return timer;
}

std::shared_ptr<TimerSource> TimerSource::once(DispatchQueuePtr queue, TimeInterval after,
                                               TimeInterval tolerance, std::function<void()> handler) {
    auto timer = make(std::move(queue));
    timer->schedule(after, std::nullopt, tolerance);
    timer->setEventHandler(std::move(handler));
    timer->resume();
    return timer;
}

void TimerSource::schedule(TimeInterval after, std::optional<TimeInterval> interval, TimeInterval leeway,
                           TimeBase base) {
    ScheduledWork old;
    {
        std::lock_guard lock(mutex_);
        // Written as a negation so that NaN, like a negative delay, becomes 0.
        if (!(after > 0)) after = 0;
        base_ = base;
        deadline_ = queue()->clock().read(base) + toNanoseconds(after);
        interval_.reset();
        if (interval && std::isfinite(*interval) && *interval > 0) {
            // At least 1 µs, so a tiny interval cannot spin.
            interval_ = std::max(toNanoseconds(*interval), Nanoseconds(1000));
        }
        leeway_ = leeway > 0 && std::isfinite(leeway) ? leeway : 0;
        scheduled_ = true;
        missed_ = 0;
        // Taken out under the lock but cancelled after it; if the old work is already waiting for
        // the lock in fired(), the raised generation turns it away.
        old = std::exchange(pending_, {});
        ++generation_;
        if (running_) armLocked();
    }
    old.cancel();
}

void TimerSource::start() {
    std::lock_guard lock(mutex_);
    running_ = true;
    if (scheduled_) armLocked();
}

// deadline_ and scheduled_ are kept, so a later start() arms for the same deadline, even one
// already past.
void TimerSource::stop() {
    ScheduledWork old;
    {
        std::lock_guard lock(mutex_);
        running_ = false;
        ++generation_;
        old = std::exchange(pending_, {});
    }
    old.cancel();
}

void TimerSource::resumed() {
    std::weak_ptr<TimerSource> weak = std::static_pointer_cast<TimerSource>(shared_from_this());
    // The queued work holds the timer weakly and so does not keep it alive.
    queue()->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        std::uintptr_t fires;
        {
            std::lock_guard lock(self->mutex_);
            fires = std::exchange(self->missed_, 0);
        }
        if (fires > 0 && !self->deliverNow(fires)) {
            std::lock_guard lock(self->mutex_);
            self->missed_ += fires;
        }
    });
}

void TimerSource::armLocked() {
    auto generation = generation_;
    std::weak_ptr<TimerSource> weak = std::static_pointer_cast<TimerSource>(shared_from_this());
    pending_ = queue()->schedule(Deadline{base_, deadline_}, leeway_, [weak, generation] {
        if (auto self = weak.lock()) self->fired(generation);
    });
}

void TimerSource::fired(std::uint64_t generation) {
    std::uintptr_t fires = 1;
    {
        std::lock_guard lock(mutex_);
        if (generation != generation_ || !running_) return;
        auto now = queue()->clock().read(base_);
        if (interval_) {
            // Keep the phase; count the fires that were missed.
            auto late = now - deadline_;
            // With a 10 s interval, a deadline at 100 s and a run at 125 s, late is 25 s and extra
            // is 2: three fires are reported and the next deadline is 130 s, not 135 s.
            std::uintptr_t extra = late > Nanoseconds::zero() ? static_cast<std::uintptr_t>(late / *interval_) : 0;
            fires += extra;
            deadline_ += *interval_ * static_cast<long long>(extra + 1);
            ++generation_;
            armLocked();
        } else {
            // Cleared so that a later start() does not arm a one-shot that has already fired.
            scheduled_ = false;
            pending_ = {};
        }
        fires += std::exchange(missed_, 0);
    }
    if (!deliverNow(fires)) {
        std::lock_guard lock(mutex_);
        missed_ += fires;
    }
}

}  // namespace kelvory
