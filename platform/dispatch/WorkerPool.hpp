#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/dispatch/DispatchQueue.hpp"

namespace kelvory {

// Runs work that may block for long (checking a peer's code reads its files and its /proc
// entries) side by side, each item on a thread of its own, at most `maximumThreads` at once;
// further items wait, first come first served. Threads are made as work arrives and end once
// none waits (one lingers a second for more), so an idle pool holds none. Work runs on whatever
// thread the pool gives it: it posts its result to a queue itself.
class WorkerPool {
public:
    struct State;  // shared with the pool's threads, which may outlive it

    WorkerPool(std::string label, std::size_t maximumThreads);
    // Work not yet started is dropped (destroyed here); work under way finishes on its own
    // thread, which never touches the pool again. Never waits for it.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Safe from any thread. When no thread can be made and none is running, the work runs
    // here, on the caller's thread, rather than never.
    void submit(Work work);

    // Threads running work now, and items waiting for one.
    std::size_t runningCount() const;
    std::size_t waitingCount() const;

private:
    std::shared_ptr<State> state_;
};

}  // namespace kelvory
