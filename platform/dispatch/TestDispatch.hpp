#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/dispatch/DispatchEnvironment.hpp"
#include "platform/dispatch/Task.hpp"
#include "platform/dispatch/VirtualClock.hpp"

namespace kelvory {

namespace detail {
struct TestCore;
}

// Dispatch in virtual time for tests. The main queue and every serial queue made here
// run on the test thread, only when the test says so; time moves only when the test
// moves it. Work may be posted from other threads (fd sources, real processes); it runs
// at the test thread's next run.
//
// Blocking waits (semaphores, blockFor, sync into another queue) run the other queues'
// work meanwhile and move virtual time to the next deadline when nothing is ready, so a
// queue can wait for another without a real thread. They must be called on the test
// thread. A wait that can never end (nothing ready, nothing scheduled, no deadline)
// throws std::logic_error, and so does a sync that would deadlock on a real system.
// Exceptions from work propagate out of the run call.
class TestDispatch final : public DispatchEnvironment {
public:
    TestDispatch();
    ~TestDispatch() override;
    TestDispatch(const TestDispatch&) = delete;
    TestDispatch& operator=(const TestDispatch&) = delete;

    const Clock& clock() const override;
    VirtualClock& virtualClock();
    DispatchQueuePtr mainQueue() override;
    DispatchQueuePtr makeSerialQueue(std::string label) override;
    std::shared_ptr<Semaphore> makeSemaphore(long initial = 0) override;
    void blockFor(TimeInterval duration) override;

    // Runs everything ready on every queue, including work that it makes ready, without
    // moving time. Returns how many pieces of work ran.
    std::size_t runUntilIdle();

    // Moves time forward by `duration`, running every piece of work and timer that falls
    // due on any queue, in deadline order (ties in the order they were scheduled).
    void fastForwardBy(TimeInterval duration);

    // Runs and moves time to each next deadline until `done` holds, for at most `limit`
    // seconds of virtual time. Returns whether `done` holds.
    bool fastForwardUntil(const std::function<bool()>& done, TimeInterval limit = 3600);

    // Runs and moves time until nothing is ready or scheduled, for at most `limit`
    // seconds. Returns whether everything went idle (repeating timers never do).
    bool fastForwardUntilIdle(TimeInterval limit = 3600);

    // The machine sleeps for `duration`: continuous and wall time move, uptime does not.
    // Work due on the continuous clock then runs, as after a wake.
    void sleepFor(TimeInterval duration);

    // The user sets the calendar clock.
    void setWall(WallTime wall);

    // For work that arrives from real threads: runs ready work and waits in real time
    // for more until `done` holds or `realTimeout` passes. Virtual time stands still.
    bool runUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds realTimeout = std::chrono::seconds(5));

    // How long a blocking wait with nothing left in virtual time waits in real time for
    // work from other threads before virtual time jumps to its deadline. Default 0.
    void setExternalWaitGrace(std::chrono::milliseconds grace);

    // Where within its leeway a timer fires: on time (default) or as late as allowed.
    enum class LeewayPolicy { onTime, latest };
    void setLeewayPolicy(LeewayPolicy policy);

    // Work ready to run plus work scheduled for later.
    std::size_t pendingCount() const;

    // Runs a task on the main queue to its end in virtual time and returns its result.
    // Throws std::logic_error when it has not finished within `limit` seconds.
    template <class T>
    T run(Task<T> task, TimeInterval limit = 3600);

private:
    std::shared_ptr<detail::TestCore> core_;
    DispatchQueuePtr main_;
};

template <class T>
T TestDispatch::run(Task<T> task, TimeInterval limit) {
    auto box = std::make_shared<TaskResult<T>>();
    auto handle = spawn(main_, std::move(task), box);
    if (!fastForwardUntil([&] { return handle.isDone(); }, limit))
        throw std::logic_error("task did not finish in virtual time");
    return box->take();
}

}  // namespace kelvory
