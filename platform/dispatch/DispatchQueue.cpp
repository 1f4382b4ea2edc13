/*
 * Tracks, per thread, which queue's work is running, and turns a relative delay into a deadline
 * for schedule().
 */
#include "platform/dispatch/DispatchQueue.hpp"

namespace kelvory {

namespace {
thread_local DispatchQueue* currentQueue = nullptr;
}

DispatchQueue* DispatchQueue::current() { return currentQueue; }

DispatchQueue::CurrentScope::CurrentScope(DispatchQueue* queue) : previous_(currentQueue) {
    currentQueue = queue;
}

// Restoring the previous queue lets scopes nest: when one for B ends inside one for A, current()
// is A again.
DispatchQueue::CurrentScope::~CurrentScope() { currentQueue = previous_; }

ScheduledWork DispatchQueue::asyncAfter(TimeInterval delay, Work work, TimeBase base) {
    if (!(delay > 0)) delay = 0;  // negative or NaN delays run as soon as possible
    return schedule(Deadline{base, clock().read(base) + toNanoseconds(delay)}, 0, std::move(work));
}

}  // namespace kelvory
