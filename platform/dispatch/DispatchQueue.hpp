#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/dispatch/Clock.hpp"

namespace kelvory {

// A unit of work for a queue; may own move-only state.
using Work = std::move_only_function<void()>;

// A point in time on one of the boot clocks.
struct Deadline {
    TimeBase base = TimeBase::uptime;
    Nanoseconds at{0};
};

// Something scheduled that can be called off. cancel() is safe from any thread and
// idempotent; once it returns the work will not start (unless it already had).
class Cancellable {
public:
    virtual ~Cancellable() = default;
    virtual void cancel() = 0;
};

// Handle to work scheduled for later. Dropping the handle does not cancel.
class ScheduledWork {
public:
    ScheduledWork() = default;
    explicit ScheduledWork(std::shared_ptr<Cancellable> c) : cancellable_(std::move(c)) {}
    void cancel() {
        if (cancellable_) cancellable_->cancel();
    }
    explicit operator bool() const { return cancellable_ != nullptr; }

private:
    std::shared_ptr<Cancellable> cancellable_;
};

// A serial queue: work runs one item at a time, in the order it became ready.
// Implementations: the real main queue and serial queues (SystemDispatch) and the
// virtual ones of TestDispatch. Code receives queues by this interface so it runs the
// same on both.
class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
public:
    virtual ~DispatchQueue() = default;

    virtual const std::string& label() const = 0;

    // The clocks this queue's deadlines are measured on.
    virtual const Clock& clock() const = 0;

    // Runs work on the queue soon. Safe from any thread.
    virtual void async(Work work) = 0;

    // Runs work on the queue once the deadline has passed. `leeway` is how late the
    // system may fire to save wake-ups; the real queues fire on time. Safe from any thread.
    virtual ScheduledWork schedule(Deadline deadline, TimeInterval leeway, Work work) = 0;

    // Runs work on the queue after `delay` seconds on the given clock.
    ScheduledWork asyncAfter(TimeInterval delay, Work work, TimeBase base = TimeBase::uptime);

    // Runs fn on the queue and waits for it, returning its result (exceptions travel back).
    // Called on this queue itself it runs fn inline instead of deadlocking.
    template <class F>
    auto sync(F&& fn) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            syncWork(Work(std::forward<F>(fn)));
        } else {
            std::optional<R> result;
            syncWork([&] { result.emplace(fn()); });
            return std::move(*result);
        }
    }

    // Whether the calling thread is running work of this queue right now.
    bool isCurrent() const { return current() == this; }

    // The queue whose work the calling thread is running, if any.
    static DispatchQueue* current();

    // For queue implementations: marks the calling thread as running work of `queue`
    // for the guard's lifetime.
    class CurrentScope {
    public:
        explicit CurrentScope(DispatchQueue* queue);
        ~CurrentScope();
        CurrentScope(const CurrentScope&) = delete;
        CurrentScope& operator=(const CurrentScope&) = delete;

    private:
        DispatchQueue* previous_;
    };

protected:
    virtual void syncWork(Work work) = 0;
};

using DispatchQueuePtr = std::shared_ptr<DispatchQueue>;

}  // namespace kelvory
