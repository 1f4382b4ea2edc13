/*
 * Checks how a WorkerPool shares its threads: how many items run at once, in what order waiting
 * ones start, and what becomes of threads, failing items and the pool's own end. Items block in a
 * Gate, which holds the pool in a known state while the test reads its counts; opening the gate
 * lets them finish. What the threads do later is polled for with a time limit.
 */
#include "platform/dispatch/WorkerPool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kelvory {
namespace {

using namespace std::chrono_literals;

// A gate work waits at until the test opens it, and a record of what started and in what order.
class Gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        // Wakes everyone, since blocked items and a waiting test share this condition variable.
        changed_.notify_all();
    }
    void pass(int item) {
        std::unique_lock lock(mutex_);
        // Recorded before blocking, so waitForStarted counts items that are still held at the
        // gate. Once the gate is open, items pass without stopping.
        started_.push_back(item);
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    bool waitForStarted(std::size_t count) {
        std::unique_lock lock(mutex_);
        // The limit turns work that never starts into a failed assertion instead of a hang.
        return changed_.wait_for(lock, 30s, [&] { return started_.size() >= count; });
    }
    std::vector<int> started() {
        std::lock_guard lock(mutex_);
        return started_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> started_;
    bool open_ = false;
};

// Polls (generously) for what the pool's threads do.
bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::size_t threadsOfThisProcess() {
    std::size_t count = 0;
    // Linux lists one entry here for each thread of the process.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

TEST(WorkerPool, RunsBlockingWorkSideBySideUpToItsMaximumAndTheRestInTurn) {
    WorkerPool pool("test.pool", 3);
    Gate gate;
    for (int item = 0; item < 5; ++item) pool.submit([&gate, item] { gate.pass(item); });
    // Three block at once; none of them holds up the others' start.
    ASSERT_TRUE(gate.waitForStarted(3));
    EXPECT_EQ(pool.runningCount(), 3u);
    EXPECT_EQ(pool.waitingCount(), 2u);
    auto first = gate.started();
    // Three threads race to the gate, so which items started is certain but their order is not.
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<int>{0, 1, 2}));
    gate.open();
    ASSERT_TRUE(gate.waitForStarted(5));
    EXPECT_TRUE(eventually([&] { return pool.runningCount() == 0; }));
}

TEST(WorkerPool, WorkWaitingForAThreadStartsInTheOrderItCame) {
    WorkerPool pool("test.pool", 1);
    Gate gate;
    for (int item = 0; item < 5; ++item) pool.submit([&gate, item] { gate.pass(item); });
    ASSERT_TRUE(gate.waitForStarted(1));
    EXPECT_EQ(pool.waitingCount(), 4u);
    gate.open();
    ASSERT_TRUE(gate.waitForStarted(5));
    // Not sorted here: with a single thread, the order of starting is the order of submission.
    EXPECT_EQ(gate.started(), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(eventually([&] { return pool.runningCount() == 0; }));
}

TEST(WorkerPool, AnIdlePoolHoldsNoThreadAndAFailingItemStopsNoOther) {
    // Taken before the pool exists, as the level the thread count must fall back to.
    const std::size_t before = threadsOfThisProcess();
    WorkerPool pool("test.pool", 4);
    std::atomic<int> done = 0;
    for (int round = 0; round < 3; ++round) {
        for (int item = 0; item < 8; ++item) {
            pool.submit([&done, item] {
                // Odd items throw. The four even ones of each round must still count, giving 3 × 4
                // = 12.
                if (item % 2) throw std::runtime_error("a failing item");
                ++done;
            });
        }
        ASSERT_TRUE(eventually([&] { return pool.runningCount() == 0 && pool.waitingCount() == 0; }));
    }
    EXPECT_EQ(done.load(), 12);
    // Polled because a thread may still be ending after the pool's counts reach zero.
    EXPECT_TRUE(eventually([&] { return threadsOfThisProcess() <= before; }))
        << threadsOfThisProcess() << " threads, " << before << " before";
}

TEST(WorkerPool, GoingAwayDropsWorkNotBegunAndLetsRunningWorkFinish) {
    Gate gate;
    // Moved into the waiting closure below, which then is the one owner, so the weak pointer
    // expires when that closure is destroyed.
    auto waitingHeld = std::make_shared<int>(0);
    std::weak_ptr<int> waitingState = waitingHeld;
    std::atomic<bool> finished = false, ranLate = false;
    {
        WorkerPool pool("test.pool", 1);
        pool.submit([&] {
            gate.pass(0);
            finished = true;
        });
        pool.submit([&ranLate, held = std::move(waitingHeld)] { ranLate = true; });
        // Makes sure the first item has begun; otherwise it too could be dropped with the pool.
        ASSERT_TRUE(gate.waitForStarted(1));
    }  // gone without waiting for the work under way
    // Checked while the first item is still held at the gate, so the pool's destructor can't have
    // waited for it.
    EXPECT_TRUE(waitingState.expired()) << "the waiting work was destroyed with the pool";
    gate.open();
    // The running item uses gate and finished after the pool is gone, which is why both are
    // declared outside its scope.
    EXPECT_TRUE(eventually([&] { return finished.load(); }));
    EXPECT_FALSE(ranLate.load());
}

}  // namespace
}  // namespace kelvory
