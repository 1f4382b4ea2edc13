#pragma once

#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/appkit/Application.hpp"

namespace kelvory {

// The windows of a "windows.mine" reply, for a caller that asked for them with other requests
// at once; none from anything but an array.
std::vector<WindowInfo> windowsFromJSON(const nlohmann::json& reply);

}  // namespace kelvory
