#pragma once

#include <chrono>

namespace kelvory {

// Durations as the system counts them: seconds in a double.
using TimeInterval = double;

using Nanoseconds = std::chrono::nanoseconds;
using WallTime = std::chrono::system_clock::time_point;

// Which of the two boot-relative clocks a deadline is measured on.
enum class TimeBase {
    uptime,      // stops while the machine sleeps
    continuous,  // keeps counting through sleep
};

// The machine's three clocks. Code that measures or schedules time takes a Clock
// so tests can run it in virtual time.
class Clock {
public:
    virtual ~Clock() = default;

    // Time since boot that stops while the machine sleeps.
    virtual Nanoseconds uptime() const = 0;

    // Time since boot that keeps counting through sleep.
    virtual Nanoseconds continuous() const = 0;

    // Calendar time (can jump when the user sets the clock).
    virtual WallTime now() const = 0;

    Nanoseconds read(TimeBase base) const {
        return base == TimeBase::uptime ? uptime() : continuous();
    }
};

inline TimeInterval toSeconds(Nanoseconds d) {
    return std::chrono::duration<double>(d).count();
}

// Seconds to nanoseconds; NaN gives zero and values beyond about 146 years saturate,
// so a bad interval can never overflow a deadline.
inline Nanoseconds toNanoseconds(TimeInterval s) {
    constexpr double limit = 4.6e9;  // seconds; 4.6e18 ns fits in 64 bits
    if (!(s == s)) return Nanoseconds{0};
    if (s > limit) s = limit;
    if (s < -limit) s = -limit;
    return std::chrono::duration_cast<Nanoseconds>(std::chrono::duration<double>(s));
}

}  // namespace kelvory
