/*
 * Runs queues on real threads. A serial queue has an Asio context drained by one thread of its
 * own, so posted work runs one piece at a time. Plain work, expired timers and sync calls all go
 * through that context and mark the queue as current while they run, which is how syncWork
 * recognises a call from its own queue. Semaphores block the calling thread on a condition
 * variable.
 */
#include "platform/dispatch/SystemDispatch.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <mutex>

#include <fmt/format.h>

#include "platform/dispatch/AsioQueue.hpp"
#include "platform/dispatch/MainLoop.hpp"
#include "platform/dispatch/SystemClock.hpp"

namespace kelvory {

namespace detail {

namespace {

// CLOCK_BOOTTIME as a chrono clock, for deadlines on the continuous clock.
struct BootClock {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<BootClock>;
    static constexpr bool is_steady = true;
    static time_point now() { return time_point(SystemClock::shared().continuous()); }
};

using BootTimer = asio::basic_waitable_timer<BootClock>;

// Holds the timer weakly because the pending wait's handler owns it; once that handler has run or
// been dropped, cancel() has nothing left to stop.
template <class Timer>
class TimerCancel final : public Cancellable {
public:
    TimerCancel(std::shared_ptr<Timer> timer) : timer_(std::move(timer)) {}
    void cancel() override {
        // Set at once on the calling thread, so a timer that has expired but whose handler is
        // still queued is suppressed too; cancelling the timer alone would come too late for it.
        if (cancelled.exchange(true)) return;
        if (auto timer = timer_.lock()) {
            // asio timers are not thread-safe: cancel on their own context.
            asio::post(timer->get_executor(), [timer] { timer->cancel(); });
        }
    }
    std::atomic<bool> cancelled{false};

private:
    std::weak_ptr<Timer> timer_;
};

template <class Timer>
ScheduledWork arm(asio::io_context& context, typename Timer::time_point at,
                  std::move_only_function<void(Work&)> run, Work work) {
    auto timer = std::make_shared<Timer>(context, at);
    auto cancel = std::make_shared<TimerCancel<Timer>>(timer);
    // The handler captures the timer itself, which keeps it alive until the wait completes or the
    // context drops it.
    timer->async_wait([timer, cancel, run = std::move(run), work = std::move(work)](
                          const std::error_code& error) mutable {
        if (error || cancel->cancelled.load()) return;
        run(work);
    });
    return ScheduledWork(cancel);
}

}  // namespace

AsioQueue::AsioQueue(std::shared_ptr<AsioRunner> runner) : runner_(std::move(runner)) {}

const Clock& AsioQueue::clock() const { return SystemClock::shared(); }

// Nobody waits for this work, so an exception has no caller to reach: it is printed with the
// queue's label and ends the process.
void AsioQueue::runAs(const DispatchQueue* identity, AsioRunner* runner, Work& work) {
    CurrentScope scope(const_cast<DispatchQueue*>(identity));
    try {
        work();
    } catch (const std::exception& e) {
        fmt::print(stderr, "uncaught exception on queue {}: {}\n", runner->label, e.what());
        std::abort();
    } catch (...) {
        fmt::print(stderr, "uncaught exception on queue {}\n", runner->label);
        std::abort();
    }
}

void AsioQueue::async(Work work) {
    asio::post(runner_->context,
               [identity = static_cast<const DispatchQueue*>(this), runner = runner_.get(),
                work = std::move(work)]() mutable { runAs(identity, runner, work); });
}

ScheduledWork AsioQueue::schedule(Deadline deadline, TimeInterval, Work work) {
    auto run = [identity = static_cast<const DispatchQueue*>(this),
                runner = runner_.get()](Work& w) { runAs(identity, runner, w); };
    // The two bases need different timer types, since an uptime deadline stands still during
    // suspend and a continuous one does not. The leeway is ignored: timers are armed for the
    // deadline itself.
    if (deadline.base == TimeBase::uptime) {
        return arm<asio::steady_timer>(runner_->context,
                                       asio::steady_timer::time_point(deadline.at), run,
                                       std::move(work));
    }
    return arm<BootTimer>(runner_->context, BootClock::time_point(deadline.at), run,
                          std::move(work));
}

void AsioQueue::syncWork(Work work) {
    // Posting and then waiting from the queue's own work would wait for itself, so the work runs
    // in place.
    if (isCurrent()) {
        work();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    // The captured references stay valid because get() below holds this frame until the promise is
    // set. An exception travels through the promise to the caller instead of aborting as in runAs.
    asio::post(runner_->context, [this, &work, &done] {
        CurrentScope scope(this);
        try {
            work();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    finished.get();
}

SerialQueue::SerialQueue(std::string label)
    : AsioQueue(std::make_shared<AsioRunner>(std::move(label))) {
    const auto& full = runner_->label;
    // pthread_setname_np rejects longer names, so the tail of the label is kept: a 20-character
    // label loses its first 5.
    auto name = full.size() > 15 ? full.substr(full.size() - 15) : full;  // the kernel keeps 15
    thread_ = std::thread([runner = runner_, name] {
        pthread_setname_np(pthread_self(), name.c_str());
        runner->context.run();
    });
}

SerialQueue::~SerialQueue() {
    // Work posted so far runs first; then the context stops and drops timers not yet due.
    asio::post(runner_->context, [runner = runner_.get()] { runner->context.stop(); });
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // last reference dropped by our own work; the thread owns the runner
    } else {
        // From any other thread, destruction waits for the handlers already queued, which carry a
        // plain pointer to this queue.
        thread_.join();
    }
}

}  // namespace detail

namespace {

class SystemSemaphore final : public Semaphore {
public:
    explicit SystemSemaphore(long initial) : count_(initial) {}

    void signal() override {
        {
            std::lock_guard lock(mutex_);
            ++count_;
        }
        cv_.notify_one();
    }

    void wait() override {
        std::unique_lock lock(mutex_);
        // The predicate covers spurious wakeups and a signal that came before the wait.
        cv_.wait(lock, [&] { return count_ > 0; });
        --count_;
    }

    bool waitUntil(Nanoseconds deadline) override {
        std::unique_lock lock(mutex_);
        // steady_clock reads CLOCK_MONOTONIC, the uptime clock.
        if (!cv_.wait_until(lock, std::chrono::steady_clock::time_point(deadline),
                            [&] { return count_ > 0; }))
            return false;
        --count_;
        return true;
    }

    bool waitFor(TimeInterval timeout) override {
        // The negated test also turns NaN into 0. A zero timeout still takes a count that is
        // available now.
        if (!(timeout > 0)) timeout = 0;
        return waitUntil(SystemClock::shared().uptime() + toNanoseconds(timeout));
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    long count_;
};

}  // namespace

SystemDispatch::SystemDispatch(MainLoop& loop) : loop_(loop) {}

SystemDispatch& SystemDispatch::shared() {
    // Concurrent first calls create one instance, and as it is never deleted, static destructors
    // can still reach it.
    static auto* dispatch = new SystemDispatch(MainLoop::shared());  // lives until exit
    return *dispatch;
}

const Clock& SystemDispatch::clock() const { return SystemClock::shared(); }

DispatchQueuePtr SystemDispatch::mainQueue() { return loop_.queue(); }

DispatchQueuePtr SystemDispatch::makeSerialQueue(std::string label) {
    return std::make_shared<detail::SerialQueue>(std::move(label));
}

std::shared_ptr<Semaphore> SystemDispatch::makeSemaphore(long initial) {
    return std::make_shared<SystemSemaphore>(initial);
}

void SystemDispatch::blockFor(TimeInterval duration) {
    if (duration > 0) std::this_thread::sleep_for(toNanoseconds(duration));
}

DispatchQueuePtr mainQueue() { return SystemDispatch::shared().mainQueue(); }

}  // namespace kelvory
