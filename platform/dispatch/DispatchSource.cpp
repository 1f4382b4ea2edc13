/*
 * Carries events from whichever thread signals them to a handler on the source's queue.
 * signalEvent() merges into pending_ under mutex_ and keeps at most one drain() posted, which
 * takes the merged value, passes it through prepareData() and hands it to deliverNow(). suspend()
 * and resume() keep a count that gates this path, and cancel() shuts it for good. Handlers and
 * subclass hooks are called with mutex_ released, because it is not recursive and they may come
 * back into the source.
 */
#include "platform/dispatch/DispatchSource.hpp"

namespace kelvory {

DispatchSource::DispatchSource(DispatchQueuePtr queue) : queue_(std::move(queue)) {}

DispatchSource::~DispatchSource() = default;

void DispatchSource::setEventHandler(std::function<void()> handler) {
    // Declared before the lock so the replaced handler is destroyed after the unlock; its captures
    // may have destructors that call into this source.
    std::function<void()> old;
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    old = std::exchange(handler_, std::move(handler));
}

void DispatchSource::setCancelHandler(std::function<void()> handler) {
    std::function<void()> old;
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    old = std::exchange(cancelHandler_, std::move(handler));
}

void DispatchSource::resume() {
    bool first = false;
    bool deliver = false;
    {
        std::lock_guard lock(mutex_);
        if (suspendCount_ == 0) return;  // over-resuming is a no-op rather than a crash
        // Suspends nest: on a started source, two suspend() calls take the count to 2, and only
        // the second resume() gets past this line.
        if (--suspendCount_ > 0 || cancelled_) return;
        first = !started_;
        started_ = true;
        deliver = hasPending_ && !drainPosted_;
        if (deliver) drainPosted_ = true;
    }
    if (first) start();
    else resumed();
    if (deliver) queue_->async([self = shared_from_this()] { self->drain(); });
}

void DispatchSource::suspend() {
    std::lock_guard lock(mutex_);
    if (!cancelled_) ++suspendCount_;
}

void DispatchSource::cancel() {
    bool wasStarted;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        cancelled_ = true;
        wasStarted = started_;
    }
    // Stopping comes before the post, so the subclass has ended its watching by the time the
    // cancel handler runs.
    if (wasStarted) stop();
    queue_->async([self = shared_from_this()] {
        std::function<void()> handler, cancelHandler;
        {
            std::lock_guard lock(self->mutex_);
            handler = std::move(self->handler_);
            cancelHandler = std::move(self->cancelHandler_);
            self->handler_ = nullptr;
            self->cancelHandler_ = nullptr;
        }
        if (cancelHandler) cancelHandler();
    });
}

bool DispatchSource::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

bool DispatchSource::isSuspended() const {
    std::lock_guard lock(mutex_);
    return suspendCount_ > 0;
}

std::uintptr_t DispatchSource::data() const {
    std::lock_guard lock(mutex_);
    return current_;
}

void DispatchSource::signalEvent(std::uintptr_t data, Merge merge) {
    bool post = false;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        merge_ = merge;
        // Adding 2 and then 3 leaves 5 pending, while bitOr of 1 and 1 stays 1.
        pending_ = hasPending_ ? (merge == Merge::add ? pending_ + data : (pending_ | data)) : data;
        hasPending_ = true;
        if (suspendCount_ == 0 && !drainPosted_) {
            drainPosted_ = true;
            post = true;
        }
    }
    if (post) queue_->async([self = shared_from_this()] { self->drain(); });
}

void DispatchSource::drain() {
    std::uintptr_t data;
    {
        std::lock_guard lock(mutex_);
        // Cleared before the handler runs, so an event signalled meanwhile posts another drain
        // instead of being stranded in pending_.
        drainPosted_ = false;
        if (cancelled_ || suspendCount_ > 0 || !hasPending_) return;
        data = pending_;
        pending_ = 0;
        hasPending_ = false;
    }
    if (!deliverNow(prepareData(data))) {
        // Suspended in the meantime: keep the event for the resume.
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        // Puts back the raw value, not the prepared one, since prepareData() runs again on the
        // next drain.
        pending_ = hasPending_ ? (merge_ == Merge::add ? pending_ + data : (pending_ | data)) : data;
        hasPending_ = true;
        return;
    }
    afterEvent();
}

bool DispatchSource::deliverNow(std::uintptr_t data) {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_ || suspendCount_ > 0) return false;
        current_ = data;
        handler = handler_;  // a copy: the handler may replace or cancel itself
    }
    if (handler) handler();
    return true;
}

}  // namespace kelvory
