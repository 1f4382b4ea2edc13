#include "platform/dispatch/WorkerPool.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace kelvory {

struct WorkerPool::State {
    std::string label;
    std::size_t maximum = 1;
    mutable std::mutex mutex;
    std::condition_variable arrived;  // work for a lingering thread, or the pool closed
    std::deque<Work> waiting;
    std::size_t threads = 0;  // alive, running work or lingering
    std::size_t idle = 0;     // lingering for work
    bool closed = false;
};

namespace {

// A thread that ran out of work waits this long for more before it ends, and only one does:
// a burst of work reuses it instead of making a thread per item, and an idle pool soon holds
// none.
constexpr auto linger = std::chrono::seconds(1);
constexpr std::size_t maximumIdle = 1;

void runSafely(Work& work, const std::string& label) noexcept {
    try {
        work();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "uncaught exception in worker %s: %s\n", label.c_str(), error.what());
    } catch (...) {
        std::fprintf(stderr, "uncaught exception in worker %s\n", label.c_str());
    }
}

// A thread's life: its first item, then whatever waits, lingering a moment for more.
void work(const std::shared_ptr<WorkerPool::State>& state, Work first) {
    const std::string name = state->label.substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
    Work item = std::move(first);
    for (;;) {
        runSafely(item, state->label);
        item = nullptr;  // what the work held goes before the next starts
        std::unique_lock lock(state->mutex);
        if (state->waiting.empty() && !state->closed && state->idle < maximumIdle) {
            ++state->idle;
            state->arrived.wait_for(lock, linger, [&] { return state->closed || !state->waiting.empty(); });
            --state->idle;
        }
        if (state->closed || state->waiting.empty()) {
            --state->threads;
            return;
        }
        item = std::move(state->waiting.front());
        state->waiting.pop_front();
    }
}

}  // namespace

WorkerPool::WorkerPool(std::string label, std::size_t maximumThreads) : state_(std::make_shared<State>()) {
    state_->label = std::move(label);
    state_->maximum = maximumThreads > 0 ? maximumThreads : 1;
}

WorkerPool::~WorkerPool() {
    std::deque<Work> dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        dropped.swap(state_->waiting);
    }
    state_->arrived.notify_all();
}

void WorkerPool::submit(Work item) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) return;
        // A lingering thread not yet claimed takes it; else a new thread, up to the most.
        if (state_->idle > state_->waiting.size() || state_->threads >= state_->maximum) {
            state_->waiting.push_back(std::move(item));
            state_->arrived.notify_one();
            return;
        }
        ++state_->threads;
    }
    // Out of threads or memory: the work waits for a thread that is alive; with none it runs
    // here. The thread holds the state, not the pool: the pool may go while the work goes on.
    try {
        auto box = std::make_shared<Work>(std::move(item));
        try {
            std::thread([state = state_, box]() mutable { work(state, std::move(*box)); }).detach();
            return;
        } catch (...) {
            item = std::move(*box);
        }
    } catch (...) {
        // The box could not be made; the work was never moved into it.
    }
    bool runHere = false;
    {
        std::lock_guard lock(state_->mutex);
        --state_->threads;
        if (state_->threads > 0 && !state_->closed) {
            state_->waiting.push_back(std::move(item));
            state_->arrived.notify_one();
        } else {
            runHere = true;
        }
    }
    if (runHere) runSafely(item, state_->label);
}

std::size_t WorkerPool::runningCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads - state_->idle;
}

std::size_t WorkerPool::waitingCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiting.size();
}

}  // namespace kelvory
