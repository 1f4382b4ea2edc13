/*
 * Picks the wait before each re-check from a fixed table and words delays for event lines.
 */
#include "fan-control/ReleaseRecheck.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/core.h>

#include "platform/foundation/NumberText.hpp"

namespace kelvory {

TimeInterval ReleaseRecheck::delay(std::int64_t attempt) {
    auto last = static_cast<std::int64_t>(delays.size()) - 1;
    return delays[static_cast<std::size_t>(std::clamp<std::int64_t>(attempt, 0, last))];
}

bool ReleaseRecheck::shouldReport(std::optional<std::int64_t> attempt) {
    return !attempt || *attempt >= reportFromAttempt;
}

std::string secondsText(TimeInterval seconds) {
    // std::round rounds halves away from zero.
    double whole = std::round(seconds);
    // Infinity equals its own rounding, so only the isfinite test keeps it out of the whole-second
    // form; NaN already fails the comparison.
    if (seconds == whole && std::isfinite(whole)) return fmt::format("{:.0f} s", whole);
    return formatted("%.1f s", seconds);
}

}  // namespace kelvory
