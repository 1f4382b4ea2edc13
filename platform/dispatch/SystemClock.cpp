/*
 * Reads the kernel's monotonic and boot-time clocks as nanosecond counts and takes wall time from
 * std::chrono.
 */
#include "platform/dispatch/SystemClock.hpp"

#include <time.h>

namespace kelvory {

namespace {
Nanoseconds readClock(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    // 2 s and 5 ns give 2'000'000'005; the cast widens the seconds before the multiplication,
    // which could overflow a 32-bit time_t.
    return Nanoseconds{static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec};
}
}  // namespace

Nanoseconds SystemClock::uptime() const { return readClock(CLOCK_MONOTONIC); }
Nanoseconds SystemClock::continuous() const { return readClock(CLOCK_BOOTTIME); }
WallTime SystemClock::now() const { return std::chrono::system_clock::now(); }

const SystemClock& SystemClock::shared() {
    static const SystemClock clock;
    return clock;
}

}  // namespace kelvory
