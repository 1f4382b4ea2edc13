#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/dispatch/DispatchQueue.hpp"

namespace kelvory {

// What timers, read, signal, process-exit and vnode sources have in common: handlers that
// run on the source's queue, a suspend count, and cancellation.
//
// A source starts inactive: set its handlers, then resume() once to start it. Events
// that arrive while it is suspended are merged and delivered on resume. cancel() is safe
// from any thread: once it returns no event handler starts any more (when called on the
// source's own queue this is exact; from another thread a handler that was already
// starting finishes). The cancel handler then runs once on the queue, after which both
// handlers are released (breaking cycles through what they capture).
class DispatchSource : public std::enable_shared_from_this<DispatchSource> {
public:
    virtual ~DispatchSource();
    DispatchSource(const DispatchSource&) = delete;
    DispatchSource& operator=(const DispatchSource&) = delete;

    void setEventHandler(std::function<void()> handler);
    void setCancelHandler(std::function<void()> handler);

    void resume();
    void suspend();
    void cancel();
    bool isCancelled() const;

    // Inside the event handler: the data of the event being handled (fires merged for a
    // timer, signals merged for a signal source, bytes readable for a read source, event
    // flags for a vnode source).
    std::uintptr_t data() const;

    const DispatchQueuePtr& queue() const { return queue_; }

protected:
    enum class Merge { add, bitOr };

    explicit DispatchSource(DispatchQueuePtr queue);

    // Called once, on the first resume (outside the lock).
    virtual void start() = 0;
    // Called once on cancel, after start() (outside the lock); after it returns the
    // subclass sends no more events.
    virtual void stop() = 0;
    // Called after a resume() that ended a suspension (not the first start).
    virtual void resumed() {}
    // Called on the queue after each delivered event (read sources re-arm here).
    virtual void afterEvent() {}
    // The data to deliver, computed on the queue just before the handler runs.
    virtual std::uintptr_t prepareData(std::uintptr_t pending) { return pending; }

    // Records an event from any thread and has it delivered on the queue.
    void signalEvent(std::uintptr_t data, Merge merge);

    // For subclasses that deliver on the queue themselves (timers): runs the handler now
    // with `data` unless cancelled or suspended. Returns false when it did not run.
    bool deliverNow(std::uintptr_t data);

    bool isSuspended() const;

    mutable std::mutex mutex_;

private:
    void drain();

    DispatchQueuePtr queue_;
    std::function<void()> handler_;
    std::function<void()> cancelHandler_;
    int suspendCount_ = 1;  // inactive until the first resume
    bool started_ = false;
    bool cancelled_ = false;
    bool drainPosted_ = false;
    std::uintptr_t pending_ = 0;
    Merge merge_ = Merge::add;
    bool hasPending_ = false;
    std::uintptr_t current_ = 0;
};

}  // namespace kelvory
