#pragma once

#include <sys/types.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/Clock.hpp"

namespace kelvory {

class SecRequirement;
struct SecCheckContext;
class SecCheckedProcess;

// The process at the other end of a connection, as its check found it.
struct XPCPeer {
    pid_t pid = 0;
    uid_t uid = 0;
    // Its pidfd and the executable it was checked with; none when nothing was checked.
    std::shared_ptr<const SecCheckedProcess> process;
};

// Checks the process at the other end of a connected Unix socket: the user it must run as
// (when one is given), and that its executable satisfies the requirement (when one is
// given). The process is held through a pidfd and must have started before `acceptedAt`,
// so a reused pid cannot pass. Nothing escapes: a check that throws refuses.
std::expected<XPCPeer, std::string> checkXPCPeer(int fd, WallTime acceptedAt, const SecRequirement* requirement,
                                                 std::optional<uid_t> user, const SecCheckContext& context);

// Whether bytes whose SCM_CREDENTIALS named `sender` came from the checked peer: the same
// pid, still running the file it was checked with. A connected socket can be handed to
// another process, so the one that connected is not necessarily the one that writes.
bool sentByXPCPeer(const XPCPeer& peer, std::optional<pid_t> sender);

// Why the checked peer can no longer be trusted to run only its own code (a tracer, a
// loader variable, a foreign library or anonymous code: see runtimeIntegrityProblem); none
// while it can, and for a peer nothing was checked of.
std::optional<std::string> xpcPeerIntegrityProblem(const XPCPeer& peer);

}  // namespace kelvory
