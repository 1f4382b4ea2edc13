/*
 * Each check sends one request to the simulated Mac and reduces the reply to a Boolean through
 * flagIn. A preflight fetches the caller's permissions and reads the member named after the one in
 * question, whereas a request names the permission in the message and reads "granted".
 */
#include "platform/ax/ProcessTrust.hpp"

#include <nlohmann/json.hpp>

namespace kelvory::ProcessTrust {

using nlohmann::json;

namespace {

// A failed request, a reply that isn't an object, a missing key and a value of another type, such
// as 1 or "true", all give false. The type is tested before get<bool>, which would throw on a
// mismatch.
bool flagIn(const std::expected<json, simmac::SimmacError>& reply, const char* key) {
    if (!reply || !reply->is_object()) return false;
    auto at = reply->find(key);
    return at != reply->end() && at->is_boolean() && at->get<bool>();
}

// The caller's own permission, as the system holds it for its executable.
bool preflight(simmac::MachineAccess& machine, const char* name) {
    return flagIn(machine.request({{"op", "permission.get"}}), name);
}

bool request(simmac::MachineAccess& machine, const char* name) {
    return flagIn(machine.request({{"op", "permission.request"}, {"name", name}}), "granted");
}

}  // namespace

bool isProcessTrusted(simmac::MachineAccess& machine) { return flagIn(machine.request({{"op", "ax.trusted"}}), "trusted"); }

bool isProcessTrustedWithOptions(simmac::MachineAccess& machine, bool prompt) {
    return flagIn(machine.request({{"op", "ax.trusted"}, {"prompt", prompt}}), "trusted");
}

bool preflightListenEventAccess(simmac::MachineAccess& machine) { return preflight(machine, "listenEvent"); }
bool requestListenEventAccess(simmac::MachineAccess& machine) { return request(machine, "listenEvent"); }
bool preflightPostEventAccess(simmac::MachineAccess& machine) { return preflight(machine, "postEvent"); }
bool requestPostEventAccess(simmac::MachineAccess& machine) { return request(machine, "postEvent"); }
bool preflightScreenCaptureAccess(simmac::MachineAccess& machine) { return preflight(machine, "screenCapture"); }
bool requestScreenCaptureAccess(simmac::MachineAccess& machine) { return request(machine, "screenCapture"); }

}  // namespace kelvory::ProcessTrust
