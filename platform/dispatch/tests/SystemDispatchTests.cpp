/*
 * Runs the dispatch classes on real threads and the real clock. Work goes from the test to a
 * MainLoop or a serial queue, and the test gets its results back through sync, a semaphore, or a
 * run that returns after stop. Short delays therefore cost real time, and the checks rest on order
 * and generous limits rather than exact times.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/dispatch/MainLoop.hpp"
#include "platform/dispatch/SystemClock.hpp"
#include "platform/dispatch/SystemDispatch.hpp"
#include "platform/dispatch/TimerSource.hpp"

namespace kelvory {
namespace {

TEST(SystemClock, ClocksMoveForwardTogether) {
    const auto& clock = SystemClock::shared();
    // Uptime is read first, so the time passing between the two reads can only help the comparison
    // below.
    auto up = clock.uptime();
    auto cont = clock.continuous();
    EXPECT_GE(cont, up);  // boot time includes suspended time
    EXPECT_LE(up, clock.uptime());
}

TEST(SystemDispatch, MainLoopRunsAsyncAsyncAfterAndSyncAcrossThreads) {
    MainLoop loop;
    SystemDispatch dispatch(loop);
    auto main = dispatch.mainQueue();
    auto worker = dispatch.makeSerialQueue("com.pomerind.kelvory.tests.worker");
    std::vector<std::string> order;  // touched on the main queue only
    // Written on the worker's thread and read on this one, hence atomic.
    std::atomic<bool> workerSawItself{false};

    main->async([&] { order.push_back("async"); });
    // Queued before the shorter delay, so the order checked at the end must come from the due
    // times and not from the order of submission.
    main->asyncAfter(0.1, [&] { order.push_back("after 100 ms"); });
    main->asyncAfter(0.01, [&] { order.push_back("after 10 ms"); });
    worker->async([&] {
        workerSawItself = worker->isCurrent() && !main->isCurrent();
        // sync from a worker thread into the main loop, with a result
        int value = main->sync([&] {
            order.push_back("sync from worker");
            return 5;
        });
        // The value is captured by copy, since the worker's local is gone when this runs. At 300
        // ms it is the last of the five entries, and it stops the loop only after the others.
        main->asyncAfter(0.3, [&, value] {
            order.push_back("done " + std::to_string(value));
            loop.stop();
        });
    });
    loop.run();

    EXPECT_TRUE(workerSawItself);
    ASSERT_EQ(order.size(), 5u);
    EXPECT_EQ(order.front(), "async");
    EXPECT_EQ(order.back(), "done 5");
    auto at = [&](const std::string& s) { return std::find(order.begin(), order.end(), s) - order.begin(); };
    EXPECT_LT(at("after 10 ms"), at("after 100 ms"));
}

TEST(SystemDispatch, SerialQueueKeepsOrderAndSyncReturnsResultsAndErrors) {
    auto& dispatch = SystemDispatch::shared();
    auto queue = dispatch.makeSerialQueue("order");
    std::vector<int> seen;
    for (int i = 0; i < 100; ++i) queue->async([&seen, i] { seen.push_back(i); });
    // sync waits its turn behind the 100 queued items, so all of them have run and this thread may
    // read the vector.
    EXPECT_EQ(queue->sync([&] { return seen.size(); }), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_THROW(queue->sync([] { throw std::runtime_error("x"); }), std::runtime_error);
    bool nested = queue->sync([&] { return queue->sync([&] { return queue->isCurrent(); }); });
    EXPECT_TRUE(nested);  // sync onto the current queue runs inline
}

TEST(SystemDispatch, QueueDestroyedWithPendingTimerStopsPromptly) {
    auto queue = SystemDispatch::shared().makeSerialQueue("short-lived");
    std::atomic<bool> fired{false};
    // Due in an hour: if destroying the queue waited for pending timers, the test would hang.
    queue->asyncAfter(3600, [&] { fired = true; });
    auto before = std::chrono::steady_clock::now();
    queue.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
    EXPECT_FALSE(fired);
}

TEST(SystemDispatch, RealTimerRepeatsAndStopsWhenCancelled) {
    MainLoop loop;
    auto main = loop.queue();
    int fires = 0;
    std::shared_ptr<TimerSource> timer = TimerSource::make(main);
    timer->schedule(0.005, 0.005, 0.001);
    timer->setEventHandler([&] {
        if (++fires == 3) {
            timer->cancel();
            // The loop runs on for 30 ms, six periods of 5 ms, so a timer that survived its cancel
            // would push the count past 3.
            main->asyncAfter(0.03, [&] { loop.stop(); });
        }
    });
    timer->resume();
    loop.run();
    EXPECT_EQ(fires, 3);
}

TEST(SystemDispatch, SemaphoreWaitsWithADeadline) {
    auto& dispatch = SystemDispatch::shared();
    auto semaphore = dispatch.makeSemaphore();
    auto queue = dispatch.makeSerialQueue("signaller");
    EXPECT_FALSE(semaphore->waitFor(0.01));
    // The lambda holds its own reference to the semaphore. The 5 s below are only an upper limit,
    // as the signal comes after about 10 ms.
    queue->asyncAfter(0.01, [semaphore] { semaphore->signal(); });
    EXPECT_TRUE(semaphore->waitFor(5));
}

TEST(SystemDispatch, StopBeforeRunMakesRunReturnAtOnce) {
    MainLoop loop;
    loop.stop();
    // A stop made beforehand is remembered, but this run uses it up: the second run stays until
    // its own work stops it.
    loop.run();
    bool ran = false;
    loop.queue()->async([&] {
        ran = true;
        loop.stop();
    });
    loop.run();
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace kelvory
