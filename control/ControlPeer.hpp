#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/dispatch/Clock.hpp"

namespace kelvory {

class SecRequirement;
struct SecCheckContext;

// The maker's team identifier: the one our executables are stamped with.
extern const char* const kControlTeamIdentifier;

// An accepted client.
struct ControlPeer {
    std::int32_t pid = 0;  // 0 when the kernel did not report it
    std::uint32_t uid = 0;
    friend bool operator==(const ControlPeer&, const ControlPeer&) = default;
};

// Why a client was refused: a lower-case clause without a final full stop.
struct ControlRefusal {
    std::string reason;
    std::optional<std::int32_t> pid;
    friend bool operator==(const ControlRefusal&, const ControlRefusal&) = default;
};

using ControlAuthorization = std::expected<ControlPeer, ControlRefusal>;

// The code-signing requirement a client must satisfy: our identifier, a developer
// signature trusted from inside our bundle, and our team.
const std::string& controlSigningRequirementText();
// Parsed once for the life of the process; none when it cannot be parsed.
const SecRequirement* controlSigningRequirement();

// Checks the process at the other end of a connected Unix socket: same user as ours, and
// its executable satisfies the signing requirement. The process is held through a pidfd
// and must have started before `acceptedAt`, so a pid reused since cannot pass.
ControlAuthorization authorizeControlPeer(int fd, WallTime acceptedAt);
// The same with an explicit checking context and the user id the peer must have.
ControlAuthorization authorizeControlPeer(int fd, WallTime acceptedAt, uid_t expectedUser,
                                          const SecCheckContext& context);

}  // namespace kelvory
