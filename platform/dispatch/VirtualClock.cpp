/*
 * Holds three times behind one mutex, so a reader never sees a single clock half moved. Reading
 * two clocks takes the lock twice, and a move may fall in between.
 */
#include "platform/dispatch/VirtualClock.hpp"

namespace kelvory {

// Both boot clocks start equal, so continuous_ minus uptime_ is the total time slept.
VirtualClock::VirtualClock(Nanoseconds uptime, WallTime wall)
    : uptime_(uptime), continuous_(uptime), wall_(wall) {}

Nanoseconds VirtualClock::uptime() const {
    std::lock_guard lock(mutex_);
    return uptime_;
}

Nanoseconds VirtualClock::continuous() const {
    std::lock_guard lock(mutex_);
    return continuous_;
}

WallTime VirtualClock::now() const {
    std::lock_guard lock(mutex_);
    return wall_;
}

void VirtualClock::advance(Nanoseconds d) {
    if (d <= Nanoseconds::zero()) return;  // time never runs backwards
    std::lock_guard lock(mutex_);
    uptime_ += d;
    continuous_ += d;
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
}

void VirtualClock::sleepFor(Nanoseconds d) {
    if (d <= Nanoseconds::zero()) return;
    std::lock_guard lock(mutex_);
    continuous_ += d;
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
}

void VirtualClock::setWall(WallTime t) {
    std::lock_guard lock(mutex_);
    wall_ = t;
}

}  // namespace kelvory
