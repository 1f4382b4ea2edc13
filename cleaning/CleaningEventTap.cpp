/*
 * Turns blocked input into notices for the session. start() waits while runThread() puts the tap's
 * source and the unlock timer on the new thread's loop. From then on callback() feeds unlock_,
 * rearm() moves the timer to the hold's deadline, and unlockTimerFired() decides whether the hold
 * is complete. Once finished_ is set, events pass through untouched. stop() and the thread meet
 * through runLoop_ and stopped_, both under lock_.
 */
#include "cleaning/CleaningEventTap.hpp"

#include <system_error>

#include "platform/cg/ActiveSessionTap.hpp"

namespace kelvory {

CleaningEventTap::CleaningEventTap(Environment environment, Handler handler)
    : environment_(std::move(environment)), handler_(std::move(handler)) {}

bool CleaningEventTap::start() {
    if (port_ || !environment_.events || !environment_.dispatch) return false;
    auto tap = ActiveSessionTap::create(*environment_.events, CleaningEventPolicy::mask, weak_from_this(),
                                        &CleaningEventTap::callback);
    if (!tap) return false;
    port_ = tap->port;
    source_ = tap->source;

    auto ready = environment_.dispatch->makeSemaphore(0);
    try {
        RunLoop::detachThread(*environment_.dispatch, threadName,
                              [self = shared_from_this(), ready] { self->runThread(ready); });
    } catch (const std::system_error&) {
        port_->invalidate();
        return false;
    }
    // The tap blocks nothing until the thread's loop carries its source and the timer.
    ready->wait();
    environment_.events->tapEnable(port_, true);
    return true;
}

void CleaningEventTap::runThread(std::shared_ptr<Semaphore> ready) {
    auto loop = RunLoop::current();
    std::weak_ptr<CleaningEventTap> weak = weak_from_this();
    // The timer repeats so that firing doesn't invalidate it and rearm() can move it again. It
    // holds the object weakly because the object owns the timer.
    timer_ = std::make_shared<RunLoopTimer>(never, 1e9, [weak](RunLoopTimer&) {
        if (auto self = weak.lock()) self->unlockTimerFired();
    });
    if (loop) {
        loop->addTimer(timer_);
        if (source_) loop->addSource(source_);
    }
    bool stopped;
    {
        // Publishing the loop and reading stopped_ under one lock leaves no gap: either stop()
        // finds the loop, or this thread sees the stop.
        std::lock_guard guard(lock_);
        runLoop_ = loop;
        stopped = stopped_;
    }
    ready->signal();
    // The strong reference keeps the object alive until the loop has ended and the timer and
    // source are taken down.
    auto afterwards = [self = shared_from_this(), loop] {
        self->timer_->invalidate();
        if (loop) loop->removeSource(self->source_);
    };
    if (!loop) {
        afterwards();
    } else if (stopped) {
        // Stopped before the loop could run: it never runs, and the thread lets it go.
        loop->stop();
        afterwards();
    } else {
        loop->run(afterwards);
    }
}

void CleaningEventTap::stop() {
    std::shared_ptr<RunLoop> loop;
    {
        std::lock_guard guard(lock_);
        stopped_ = true;
        // Taking the loop out under the lock lets a repeated stop() find none to end.
        loop = std::exchange(runLoop_, nullptr);
    }
    if (port_) {
        environment_.events->tapEnable(port_, false);
        port_->invalidate();
    }
    if (loop) loop->stop();
}

bool CleaningEventTap::isEnabled() const { return port_ && environment_.events->tapIsEnabled(port_); }

CGEventRef CleaningEventTap::callback(CGEventType type, CGEventRef event) {
    if (CleaningEventPolicy::isTapDisabled(type)) {
        // After an unlock the tap is off on purpose, so it must not be switched on again here.
        if (finished_ || !port_) return event;
        environment_.events->tapEnable(port_, true);
        // The tap missed whatever happened meanwhile: the hold starts over.
        unlock_.reset();
        if (timer_) timer_->setNextFireDate(never);
        if (environment_.events->tapIsEnabled(port_)) {
            deliver({CleaningTapNotice::reenabled, {}});
        } else {
            finished_ = true;
            deliver({CleaningTapNotice::lost, {}});
        }
        return event;
    }
    if (finished_) return event;
    if (!event) return event;
    // The application's own synthetic events are never blocked.
    if (event->integerValueField(kCGEventSourceUnixProcessID) == environment_.ownPID) return event;
    const double now = CleaningClock::now(environment_.dispatch->clock());
    if (type == CleaningEventPolicy::keyDownType) {
        // Only a key pressed during a hold moves the deadline and is reported; other keys are
        // swallowed without a notice.
        if (unlock_.keyDown(now)) {
            rearm(now);
            deliver({CleaningTapNotice::keys, unlock_.snapshot()});
        }
        return nullptr;
    }
    if (type == CleaningEventPolicy::flagsChangedType) {
        if (unlock_.flagsChanged(event->flags(), now)) {
            rearm(now);
            deliver({CleaningTapNotice::keys, unlock_.snapshot()});
        }
        return nullptr;
    }
    return nullptr;
}

void CleaningEventTap::rearm(double now, double minimumDelay) {
    if (!timer_) return;
    const auto deadline = unlock_.deadline();
    if (!deadline) {
        timer_->setNextFireDate(never);
        return;
    }
    // With a deadline of 103.0, a call at 101.0 waits 2 seconds. A timer that fired at 102.9998
    // waits the minimum 0.001 instead of 0.0002.
    const double delay = std::max(minimumDelay, *deadline - now);
    timer_->setNextFireDate(absoluteTimeNow(environment_.dispatch->clock()) + delay);
}

void CleaningEventTap::unlockTimerFired() {
    if (finished_) return;
    const double now = CleaningClock::now(environment_.dispatch->clock());
    if (unlock_.isUnlocked(now)) {
        // Set before the tap goes off, so a late event passes through and a switched-off notice
        // can't turn the tap on again.
        finished_ = true;
        // Input flows again at once, before the main thread has heard of it.
        if (port_) environment_.events->tapEnable(port_, false);
        deliver({CleaningTapNotice::unlocked, {}});
        return;
    }
    // Fired a hair early (the fire date is on another clock): never again at the same instant.
    rearm(now, 0.001);
}

void CleaningEventTap::deliver(CleaningTapNotice notice) {
    if (!environment_.mainQueue) return;
    // Handler and notice are copied into the block, so it doesn't depend on the tap object still
    // existing.
    environment_.mainQueue->async([handler = handler_, notice] {
        if (handler) handler(notice);
    });
}

}  // namespace kelvory
