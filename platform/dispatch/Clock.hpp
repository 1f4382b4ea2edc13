#pragma once

#include <chrono>

namespace kelvory {

// Durations as the system counts them: seconds in a double.
using TimeInterval = double;

using Nanoseconds = std::chrono::nanoseconds;
using WallTime = std::chrono::system_clock::time_point;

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
};

inline TimeInterval seconds(Nanoseconds d) {
    return std::chrono::duration<double>(d).count();
}

inline Nanoseconds nanoseconds(TimeInterval s) {
    return std::chrono::duration_cast<Nanoseconds>(std::chrono::duration<double>(s));
}

}  // namespace kelvory
