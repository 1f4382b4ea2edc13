#include "platform/dispatch/WorkerPool.hpp"

#include <pthread.h>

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
    std::deque<Work> waiting;
    std::size_t running = 0;
    bool closed = false;
};

namespace {

void runSafely(Work& work, const std::string& label) noexcept {
    try {
        work();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "uncaught exception in worker %s: %s\n", label.c_str(), error.what());
    } catch (...) {
        std::fprintf(stderr, "uncaught exception in worker %s\n", label.c_str());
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
}

void WorkerPool::submit(Work work) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) return;
        if (state_->running >= state_->maximum) {
            state_->waiting.push_back(std::move(work));
            return;
        }
        ++state_->running;
    }
    // The thread holds the state, not the pool: the pool may go while the work goes on.
    auto worker = [state = state_](Work first) mutable {
        const std::string name = state->label.substr(0, 15);
        pthread_setname_np(pthread_self(), name.c_str());
        Work work = std::move(first);
        for (;;) {
            runSafely(work, state->label);
            work = nullptr;  // what the work held goes before the next starts
            std::lock_guard lock(state->mutex);
            if (state->closed || state->waiting.empty()) {
                --state->running;
                return;
            }
            work = std::move(state->waiting.front());
            state->waiting.pop_front();
        }
    };
    // Out of threads or memory: the work waits for a thread that is running; with none it
    // runs here.
    try {
        auto box = std::make_shared<Work>(std::move(work));
        try {
            std::thread([worker, box]() mutable { worker(std::move(*box)); }).detach();
            return;
        } catch (...) {
            work = std::move(*box);
        }
    } catch (...) {
        // The box could not be made; the work was never moved into it.
    }
    bool runHere = false;
    {
        std::lock_guard lock(state_->mutex);
        --state_->running;
        if (state_->running > 0 && !state_->closed) {
            state_->waiting.push_back(std::move(work));
        } else {
            runHere = true;
        }
    }
    if (runHere) runSafely(work, state_->label);
}

std::size_t WorkerPool::runningCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->running;
}

std::size_t WorkerPool::waitingCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiting.size();
}

}  // namespace kelvory
