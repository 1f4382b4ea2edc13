/*
 * Reads each clock when asked and keeps no state; uptime() stands still while the host is
 * suspended, so it can fall behind continuous().
 */
#include "simmac/SystemClock.hpp"

#include <time.h>

namespace kelvory::simmac {

namespace {
Nanoseconds sample(clockid_t id) {
    timespec t{};
    ::clock_gettime(id, &t);
    return std::chrono::seconds(t.tv_sec) + Nanoseconds(t.tv_nsec);
}
}  // namespace

Nanoseconds SystemClock::uptime() const { return sample(CLOCK_MONOTONIC); }
Nanoseconds SystemClock::continuous() const { return sample(CLOCK_BOOTTIME); }
WallTime SystemClock::now() const { return std::chrono::system_clock::now(); }

}  // namespace kelvory::simmac
