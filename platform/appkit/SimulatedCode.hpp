#pragma once

#include <cstdint>
#include <optional>

#include "platform/security/SecStaticCode.hpp"

namespace kelvory {

namespace simmac {
class MachineAccess;
}

// Applications the simulated Mac plays itself (its profile's, with no process on this host) have
// no executable here to examine; the Mac declares their signatures instead.
namespace SimulatedCode {

// The declared signing information of such an application, with its entitlements; none for a
// real process (examine its code where it runs) or when the Mac says it cannot be examined.
std::optional<SecSigningInformation> signingInformation(simmac::MachineAccess& machine, std::int32_t pid);

}  // namespace SimulatedCode

}  // namespace kelvory
