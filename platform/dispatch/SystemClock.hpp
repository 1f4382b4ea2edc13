#pragma once

#include "platform/dispatch/Clock.hpp"

namespace kelvory {

// The real clocks: uptime is CLOCK_MONOTONIC (stops in suspend), continuous is
// CLOCK_BOOTTIME, wall is the system clock.
class SystemClock final : public Clock {
public:
    Nanoseconds uptime() const override;
    Nanoseconds continuous() const override;
    WallTime now() const override;

    static const SystemClock& shared();
};

}  // namespace kelvory
