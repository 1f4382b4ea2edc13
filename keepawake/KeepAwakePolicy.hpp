#pragma once

#include <optional>

#include "keepawake/KeepAwakeValues.hpp"

// The pure policy: from the settings, the session and a snapshot of the system, what is held,
// what ends, what pauses and when to look again. It reads no clock and no stored data.
namespace kelvory::KeepAwake {

Decision decide(const std::optional<Session>& session, const Settings& settings, const SystemState& state,
                bool pausedByUser);

// Why a session of this length must not start now; none when it may.
std::optional<EndReason> refusal(const Length& length, const Settings& settings, const SystemState& state);

// Whether the running session ends because the Mac goes to sleep.
std::optional<EndReason> sleepEndReason(const std::optional<Session>& session, const Settings& settings);

// The battery floor as the policy uses it: the stored value limited to 5…90.
int limitedBatteryFloor(std::int64_t stored);

}  // namespace kelvory::KeepAwake
