/*
 * Drives spawned coroutines: resumes their frames on the task's queue, frees the outermost frame
 * when it finishes, and settles each sleep once, by its timer or by cancellation. A mutex guards
 * the cancel flag and handler because cancel() may come from another thread.
 */
#include "platform/dispatch/Task.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace kelvory::detail {

TaskRoot::~TaskRoot() {
    // Nobody can resume the task any more: free its frames (and what they hold).
    if (frame_) frame_.destroy();
}

void TaskRoot::resume(std::coroutine_handle<> h) {
    h.resume();
    // h may be an inner frame, but its end transfers control to its parent within the same resume,
    // so the outermost frame is the one to check. It stays allocated at its final suspension until
    // destroyed here.
    if (frame_ && frame_.done()) {
        frame_.destroy();
        frame_ = {};
        {
            std::lock_guard lock(mutex_);
            cancelHandler_ = nullptr;
        }
        done_ = true;
    }
}

void TaskRoot::resumeLater(std::coroutine_handle<> h) {
    queue_->async([self = shared_from_this(), h] { self->resume(h); });
}

void TaskRoot::cancel() {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        cancelled_ = true;
        handler = std::move(cancelHandler_);
        cancelHandler_ = nullptr;
    }
    // Called with the mutex released, so the handler may use this object without deadlocking.
    if (handler) handler();
}

bool TaskRoot::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

bool TaskRoot::setCancelHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    if (cancelled_) return false;
    cancelHandler_ = std::move(handler);
    return true;
}

void TaskRoot::clearCancelHandler() {
    // Declared before the lock, so the old handler and its captures are destroyed after the mutex
    // is released.
    std::function<void()> old;
    std::lock_guard lock(mutex_);
    old = std::move(cancelHandler_);
    cancelHandler_ = nullptr;
}

bool suspendSleep(TaskRoot* root, std::coroutine_handle<> h, TimeInterval duration, TimeBase base,
                  std::shared_ptr<SleepState>& state) {
    state = std::make_shared<SleepState>();
    if (root->isCancelled()) {
        state->result = SleepResult::cancelled;
        return false;
    }
    auto strong = root->shared_from_this();
    const auto& queue = root->queue();
    if (!(duration > 0)) duration = 0;
    Deadline deadline{base, queue->clock().read(base) + toNanoseconds(duration)};
    // The timer fires on the task's queue, which is busy with this suspension until we
    // return, so registering the cancel handler afterwards cannot miss it.
    state->timer = queue->schedule(deadline, 0, [state, strong, h] {
        // The timer and the cancel handler compete on this exchange; the loser does nothing, so h
        // is not resumed twice.
        if (state->resolved.exchange(true)) return;
        state->result = SleepResult::elapsed;
        strong->resume(h);
    });
    // The root owns the handler, so a strong reference in it would be a cycle.
    std::weak_ptr<TaskRoot> weak = strong;
    bool registered = root->setCancelHandler([state, weak, h] {
        if (state->resolved.exchange(true)) return;
        state->result = SleepResult::cancelled;
        state->timer.cancel();
        if (auto r = weak.lock()) r->resumeLater(h);
    });
    if (!registered) {  // cancelled in the meantime from another thread
        if (!state->resolved.exchange(true)) {
            state->result = SleepResult::cancelled;
            state->timer.cancel();
            // False lets the coroutine carry on without suspending, with the result already set.
            return false;
        }
    }
    return true;
}

void reportUncaughtTaskError(std::exception_ptr error, const DispatchQueue& queue) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        fmt::print(stderr, "uncaught exception in a task on queue {}: {}\n", queue.label(), e.what());
    } catch (...) {
        fmt::print(stderr, "uncaught exception in a task on queue {}\n", queue.label());
    }
    std::abort();
}

}  // namespace kelvory::detail
