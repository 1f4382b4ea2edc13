#pragma once

#include <memory>
#include <string>

#include "platform/dispatch/Clock.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/Semaphore.hpp"

namespace kelvory {

// Everything time- and thread-related a component needs, handed in so the same code
// runs on the real loop (SystemDispatch) and in virtual time (TestDispatch).
class DispatchEnvironment {
public:
    virtual ~DispatchEnvironment() = default;

    virtual const Clock& clock() const = 0;

    // The queue of the application's main loop.
    virtual DispatchQueuePtr mainQueue() = 0;

    // A new serial queue (its own thread in production).
    virtual DispatchQueuePtr makeSerialQueue(std::string label) = 0;

    virtual std::shared_ptr<Semaphore> makeSemaphore(long initial = 0) = 0;

    // Blocks the calling thread for `duration` seconds of uptime (a sleep on a queue).
    virtual void blockFor(TimeInterval duration) = 0;
};

}  // namespace kelvory
