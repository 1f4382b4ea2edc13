#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/Clock.hpp"

namespace kelvory {

class SecRequirement;
struct SecCheckContext;

// The maker's team identifier: the one our executables are stamped with.
extern const char* const kControlTeamIdentifier;

// The process a peer check accepted, held so the bytes of its request can be matched to it.
class SecCheckedProcess;

// An accepted client.
struct ControlPeer {
    std::int32_t pid = 0;  // 0 when the kernel did not report it
    std::uint32_t uid = 0;
    // What the real check holds; none from a check that holds nothing (a test's).
    std::shared_ptr<const SecCheckedProcess> process;
    friend bool operator==(const ControlPeer& a, const ControlPeer& b) { return a.pid == b.pid && a.uid == b.uid; }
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
// and must have started before `acceptedAt`, so a pid reused since cannot pass. A check
// that throws refuses the client; nothing escapes.
ControlAuthorization authorizeControlPeer(int fd, WallTime acceptedAt);
// The same with an explicit checking context and the user id the peer must have.
ControlAuthorization authorizeControlPeer(int fd, WallTime acceptedAt, uid_t expectedUser,
                                          const SecCheckContext& context);

// The refusal of a client whose check failed in an unforeseen way (it threw): one that
// could not be shown to be ours.
ControlRefusal unverifiableControlPeer(std::optional<std::int32_t> pid);

// Whether bytes received with the sender pid of their SCM_CREDENTIALS (none when they
// came without credentials, or the sender has gone) were sent by the accepted peer: the
// same pid and, when the check holds the process, that process still running the file
// it was checked with. The refusal otherwise. Whoever connected is not necessarily who
// writes: a socket can be handed to another process.
std::optional<ControlRefusal> refusalForSender(const ControlPeer& peer, std::optional<std::int32_t> senderPid);

// The refusal of a checked client that no longer runs only its own code: traced, started
// with a loader variable, or running a library or anonymous code from elsewhere (see
// runtimeIntegrityProblem). None for a client that passes, and for a peer nothing was
// checked of.
std::optional<ControlRefusal> refusalForIntegrity(const ControlPeer& peer);

}  // namespace kelvory
