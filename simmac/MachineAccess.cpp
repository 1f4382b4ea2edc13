/*
 * Gives posting a default that waits for the whole reply, and decides which event names a
 * subscription pattern takes.
 */
#include "simmac/MachineAccess.hpp"

#include <nlohmann/json.hpp>

namespace kelvory::simmac {

bool MachineAccess::post(const nlohmann::json& request) { return this->request(request).has_value(); }

bool MachineAccess::matches(const std::string& pattern, const std::string& event) {
    if (pattern == "*" || pattern == event) return true;
    // Only the star is cut off, so "power.*" takes "power.sleep" but neither "power" nor
    // "powerful".
    return pattern.ends_with(".*") && event.starts_with(pattern.substr(0, pattern.size() - 1));
}

}  // namespace kelvory::simmac
