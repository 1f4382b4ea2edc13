#pragma once

#include <mutex>

#include "platform/dispatch/Clock.hpp"

namespace kelvory {

// Clocks that only move when a test moves them. Safe to read from any thread.
class VirtualClock final : public Clock {
public:
    // Starts away from zero so code that treats 0 as "never" is caught.
    VirtualClock(Nanoseconds uptime = std::chrono::seconds(1000),
                 WallTime wall = WallTime{std::chrono::seconds(1767225600)});  // 2026-01-01T00:00:00Z

    Nanoseconds uptime() const override;
    Nanoseconds continuous() const override;
    WallTime now() const override;

    // Time passes while the machine is awake: all three clocks move.
    void advance(Nanoseconds d);
    void advance(TimeInterval seconds) { advance(toNanoseconds(seconds)); }

    // The machine sleeps for d: continuous and wall time move, uptime does not.
    void sleepFor(Nanoseconds d);
    void sleepFor(TimeInterval seconds) { sleepFor(toNanoseconds(seconds)); }

    // The user sets the calendar clock; the boot clocks do not move.
    void setWall(WallTime t);

private:
    mutable std::mutex mutex_;
    Nanoseconds uptime_;
    Nanoseconds continuous_;
    WallTime wall_;
};

}  // namespace kelvory
