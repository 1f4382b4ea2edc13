#pragma once

#include <optional>

#include "platform/dispatch/Clock.hpp"

namespace kelvory {

// Tells whether a client that must send heartbeats has gone silent. It reads no clock: the
// owner passes "now" on the same clock it passed to beat().
struct HeartbeatWatchdog {
    static constexpr TimeInterval defaultTimeout = 10;

    TimeInterval timeout = defaultTimeout;
    std::optional<TimeInterval> lastBeat;

    explicit HeartbeatWatchdog(TimeInterval timeout = defaultTimeout) : timeout(timeout) {}

    void beat(TimeInterval now) { lastBeat = now; }
    void clear() { lastBeat.reset(); }

    // A beat is recorded and at least `timeout` has passed since. Without a beat, or when the
    // clock reads earlier than the beat (or NaN is involved), it isn't expired.
    bool expired(TimeInterval now) const { return lastBeat && now - *lastBeat >= timeout; }

    bool operator==(const HeartbeatWatchdog&) const = default;
};

}  // namespace kelvory
