#pragma once

#include "platform/dispatch/Clock.hpp"

namespace kelvory {

// A counting semaphore whose waits go through the dispatch environment: the real one
// blocks the thread; the test one runs other queues' work and moves virtual time.
class Semaphore {
public:
    virtual ~Semaphore() = default;

    // Adds one to the count and wakes a waiter. Safe from any thread.
    virtual void signal() = 0;

    // Takes one from the count, waiting while it is zero.
    virtual void wait() = 0;

    // As wait(), giving up once the uptime clock reaches `deadline`. True when taken.
    virtual bool waitUntil(Nanoseconds deadline) = 0;

    // As wait(), giving up after `timeout` seconds. True when taken.
    virtual bool waitFor(TimeInterval timeout) = 0;
};

}  // namespace kelvory
