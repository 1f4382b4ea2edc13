#pragma once

#include "platform/dispatch/Clock.hpp"

namespace kelvory::simmac {

// The host's clocks, for the server: uptime from the monotonic clock, continuous time
// from the boot-time clock (which counts suspend), calendar time from the system clock.
class SystemClock final : public Clock {
public:
    Nanoseconds uptime() const override;
    Nanoseconds continuous() const override;
    WallTime now() const override;
};

}  // namespace kelvory::simmac
