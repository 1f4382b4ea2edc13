#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace kelvory {

namespace simmac {
class MachineAccess;
}

using CGWindowID = std::uint32_t;
inline constexpr CGWindowID kCGNullWindowID = 0;

using CGWindowListOption = std::uint32_t;
inline constexpr CGWindowListOption kCGWindowListOptionAll = 0;
inline constexpr CGWindowListOption kCGWindowListOptionOnScreenOnly = 1u << 0;
inline constexpr CGWindowListOption kCGWindowListExcludeDesktopElements = 1u << 4;

// CGWindowListCopyWindowInfo: the window server's list of windows, front to back, as it hands
// it out: an array of dictionaries keyed "kCGWindowNumber", "kCGWindowOwnerPID", ... whose
// values the caller checks, as it would check CFTypeIDs. None when the window server cannot
// be asked. The simulated Mac has no desktop elements, so excluding them changes nothing;
// only a list relative to no window is offered.
std::optional<nlohmann::json> CGWindowListCopyWindowInfo(simmac::MachineAccess& machine, CGWindowListOption options,
                                                         CGWindowID relativeToWindow = kCGNullWindowID);

}  // namespace kelvory
