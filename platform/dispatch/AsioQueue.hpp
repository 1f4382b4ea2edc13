#pragma once

// Internal: queues backed by an asio io_context. Included only by .cpp files.

#include <asio.hpp>

#include <memory>
#include <string>
#include <thread>

#include "platform/dispatch/DispatchQueue.hpp"

namespace kelvory::detail {

// The io_context a queue posts to, shared by the queue and whoever runs it.
struct AsioRunner {
    explicit AsioRunner(std::string label) : label(std::move(label)) {}
    std::string label;
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
};

// A queue whose work runs wherever its runner's io_context is run (one thread at a time).
class AsioQueue : public DispatchQueue {
public:
    explicit AsioQueue(std::shared_ptr<AsioRunner> runner);

    const std::string& label() const override { return runner_->label; }
    const Clock& clock() const override;
    void async(Work work) override;
    ScheduledWork schedule(Deadline deadline, TimeInterval leeway, Work work) override;

protected:
    void syncWork(Work work) override;
    // Runs one piece of work as `identity`'s; an escaping exception ends the process
    // with the queue's name, as an uncaught error on a dispatch queue would. Touches
    // only the runner, which outlives its context's work even if the queue is gone.
    static void runAs(const DispatchQueue* identity, AsioRunner* runner, Work& work);

    std::shared_ptr<AsioRunner> runner_;
};

// A serial queue on a thread of its own. Work already queued when the last reference
// goes away still runs; scheduled work that is not yet due is dropped.
class SerialQueue final : public AsioQueue {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue() override;

private:
    std::thread thread_;
};

}  // namespace kelvory::detail
