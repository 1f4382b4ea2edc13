#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/dispatch/DispatchEnvironment.hpp"

namespace kelvory {

class RunLoop;
class RunLoopTimer;

// Seconds since 2001-01-01 00:00:00 UTC on the clock's calendar time (CFAbsoluteTimeGetCurrent).
double absoluteTimeNow(const Clock& clock);

// What a run loop serves besides its timers: an event tap's port gives one. Work reaches the
// loop it was added to while that loop runs.
class RunLoopSource {
public:
    virtual ~RunLoopSource() = default;
    // CFRunLoopSourceInvalidate: the source leaves every loop and serves nothing more.
    void invalidate();
    bool isValid() const;
    std::shared_ptr<RunLoop> loop() const;

private:
    friend class RunLoop;
    mutable std::mutex mutex_;
    std::weak_ptr<RunLoop> loop_;
    bool valid_ = true;
};

// A stand-in of a thread's CFRunLoop over the platform's queues: the thread is a serial
// queue of the dispatch environment (its own thread in the application, the test's thread
// in virtual time), so sources and timers run there and timers keep the platform's clocks.
// run() does not block the queue: what the Parts do after CFRunLoopRun returns is given to
// run() and runs on the loop's thread once the loop is stopped.
class RunLoop : public std::enable_shared_from_this<RunLoop> {
public:
    // CFRunLoopGetCurrent: the loop of the queue whose work the caller runs; none outside one.
    static std::shared_ptr<RunLoop> current();
    // CFRunLoopGetMain: the main queue's loop, which always runs.
    static std::shared_ptr<RunLoop> main(DispatchEnvironment& environment);
    // A new thread (a serial queue named `name`) whose body runs first; the body may take
    // RunLoop::current() and run it.
    static void detachThread(DispatchEnvironment& environment, std::string name, std::function<void()> body);

    explicit RunLoop(DispatchQueuePtr queue, bool alwaysRuns = false);

    // CFRunLoopAddSource / CFRunLoopRemoveSource (every mode counts as the common modes).
    void addSource(const std::shared_ptr<RunLoopSource>& source);
    void removeSource(const std::shared_ptr<RunLoopSource>& source);
    // CFRunLoopAddTimer.
    void addTimer(const std::shared_ptr<RunLoopTimer>& timer);

    // CFRunLoopRun: serves sources and timers until stop(); then `afterwards` runs on the
    // loop's thread and the loop ends (a stopped loop never runs again).
    void run(std::function<void()> afterwards = {});
    // CFRunLoopStop; safe from any thread.
    void stop();
    bool isRunning() const;

    // Runs `work` on the loop's thread while the loop runs: held until run(), dropped
    // once the loop stopped. Safe from any thread.
    void perform(std::function<void()> work);

    const DispatchQueuePtr& queue() const { return queue_; }
    const Clock& clock() const { return queue_->clock(); }

private:
    enum class State { waiting, running, stopped };
    void forget();

    DispatchQueuePtr queue_;
    mutable std::mutex mutex_;
    State state_;
    const bool alwaysRuns_;
    std::deque<std::function<void()>> held_;
    std::function<void()> afterwards_;
};

// CFRunLoopTimer: a fire date on the absolute clock, an optional repeat interval and a callout
// run on the loop it was added to.
class RunLoopTimer : public std::enable_shared_from_this<RunLoopTimer> {
public:
    RunLoopTimer(double fireDate, double interval, std::function<void(RunLoopTimer&)> callout);
    ~RunLoopTimer();

    // CFRunLoopTimerSetNextFireDate: replaces the schedule. Safe from the loop's thread.
    void setNextFireDate(double fireDate);
    double nextFireDate() const;
    // CFRunLoopTimerInvalidate.
    void invalidate();
    bool isValid() const;

private:
    friend class RunLoop;
    void schedule();
    void fire(std::uint64_t generation);

    mutable std::mutex mutex_;
    double fireDate_;
    double interval_;
    std::function<void(RunLoopTimer&)> callout_;
    std::weak_ptr<RunLoop> loop_;
    bool valid_ = true;
    std::uint64_t generation_ = 0;
    ScheduledWork pending_;
};

}  // namespace kelvory
