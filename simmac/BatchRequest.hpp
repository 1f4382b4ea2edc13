#pragma once

#include <expected>
#include <vector>

#include <nlohmann/json.hpp>

#include "simmac/MachineAccess.hpp"

namespace kelvory::simmac {

// Sends the requests in one exchange (simmac's "batch") and returns each one's result, or
// why there is none, in order. When the exchange itself fails every entry carries its error.
std::vector<std::expected<nlohmann::json, SimmacError>> requestAll(MachineAccess& machine,
                                                                   const std::vector<nlohmann::json>& requests,
                                                                   TimeInterval timeout = 5.0);

}  // namespace kelvory::simmac
