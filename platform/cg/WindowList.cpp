#include "platform/cg/WindowList.hpp"

#include <nlohmann/json.hpp>

#include "simmac/MachineAccess.hpp"

namespace kelvory {

std::optional<nlohmann::json> CGWindowListCopyWindowInfo(simmac::MachineAccess& machine, CGWindowListOption options,
                                                         CGWindowID) {
    auto reply = machine.request({{"op", "windows.list"}, {"onScreenOnly", (options & kCGWindowListOptionOnScreenOnly) != 0}});
    if (!reply) return std::nullopt;
    return std::move(*reply);
}

}  // namespace kelvory
