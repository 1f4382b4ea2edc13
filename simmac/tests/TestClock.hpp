/*
 * Serves uptime, continuous and wall time from one atomic count of nanoseconds, so advance moves
 * all three together.
 */
#pragma once

#include <atomic>

#include "platform/dispatch/Clock.hpp"

namespace kelvory::simmac::testing {

// A clock that moves only when the test moves it.
class TestClock final : public Clock {
public:
    Nanoseconds uptime() const override { return Nanoseconds(ticks_.load()); }
    Nanoseconds continuous() const override { return Nanoseconds(ticks_.load()); }
    WallTime now() const override { return WallTime{std::chrono::seconds(1767225600)} + Nanoseconds(ticks_.load()); }
    void advance(TimeInterval s) { ticks_ += nanoseconds(s).count(); }

private:
    // Starts at 1000 seconds, so now() begins 1000 seconds past its fixed base.
    std::atomic<long long> ticks_{std::chrono::nanoseconds(std::chrono::seconds(1000)).count()};
};

}  // namespace kelvory::simmac::testing
