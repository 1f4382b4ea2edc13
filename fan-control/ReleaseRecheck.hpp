#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/dispatch/Clock.hpp"

namespace kelvory {

// When the core re-reads fans it gave back while the hardware hasn't confirmed the give-back:
// 1, 2 and 5 s apart, then every 30 s.
namespace ReleaseRecheck {

inline constexpr std::array<TimeInterval, 4> delays{1, 2, 5, 30};
// From this attempt on the checks run at the slow pace and their results are reported.
inline constexpr std::int64_t reportFromAttempt = 3;

// The delay before re-check `attempt` (attempts below 0 count as 0, above 3 as 3).
TimeInterval delay(std::int64_t attempt);
// Whether a result is worth an event line: no attempt known, or the slow pace reached.
bool shouldReport(std::optional<std::int64_t> attempt);

}  // namespace ReleaseRecheck

// A delay in event lines: "30 s" for whole seconds, else one decimal ("0.5 s").
std::string secondsText(TimeInterval seconds);

}  // namespace kelvory
