/*
 * Decides whether the process at the other end of a Unix socket is accepted, and later whether it
 * still matches that decision. authorizeControlPeer runs checkPeer, which compares the user, takes
 * an audit token, finds the code it names and tests that code against the signing requirement,
 * stopping at the first failure. An accepted peer shares ownership of a SecCheckedProcess holding
 * the token and code, which refusalForSender and refusalForIntegrity consult afterwards. An
 * exception thrown inside checkPeer ends as a refusal.
 */
#include "control/ControlPeer.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/security/SecCheckedProcess.hpp"
#include "platform/security/SecCode.hpp"
#include "platform/security/SecRequirement.hpp"

#ifndef KELVORY_TEAM_IDENTIFIER
#error "KELVORY_TEAM_IDENTIFIER must name the signing team"
#endif

namespace kelvory {

const char* const kControlTeamIdentifier = KELVORY_TEAM_IDENTIFIER;

namespace {

std::string refusedCode(OSStatus status) { return fmt::format("couldn't find the client's code (OSStatus {})", status); }

std::string unsignedClient(OSStatus status) {
    return fmt::format("the client isn't Kelvory signed by team {} (OSStatus {})", kControlTeamIdentifier, status);
}

}  // namespace

const std::string& controlSigningRequirementText() {
    static const std::string text = fmt::format(
        "identifier \"com.pomerind.kelvory\" and anchor apple generic"
        " and certificate 1[field.1.2.840.113635.100.6.2.6] exists"
        " and certificate leaf[field.1.2.840.113635.100.6.1.13] exists"
        " and certificate leaf[subject.OU] = \"{}\"",
        kControlTeamIdentifier);
    return text;
}

const SecRequirement* controlSigningRequirement() {
    // A failed parse is kept as well, so checkPeer then refuses each client that gets this far
    // until the process ends. The returned pointer refers to this static, so callers must not free
    // it.
    static const std::optional<SecRequirement> requirement = []() -> std::optional<SecRequirement> {
        auto made = SecRequirementCreateWithString(controlSigningRequirementText());
        if (!made) return std::nullopt;
        return std::move(*made);
    }();
    return requirement ? &*requirement : nullptr;
}

ControlAuthorization authorizeControlPeer(int fd, WallTime acceptedAt) {
    return authorizeControlPeer(fd, acceptedAt, ::getuid(), SecCheckContext::current());
}

namespace {

// The pid is an out parameter rather than part of the result, so the caller still has it when a
// later step throws.
ControlAuthorization checkPeer(int fd, WallTime acceptedAt, uid_t expectedUser, const SecCheckContext& context,
                               std::optional<std::int32_t>& pid) {
    // Linux reports pid and user in one record, so a failure loses both.
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
        int error = errno ? errno : EINVAL;
        return std::unexpected(ControlRefusal{fmt::format("couldn't read the client's user (errno {})", error),
                                              std::nullopt});
    }
    // A pid of 0 leaves the optional empty, so refusals carry no pid and an accepted peer gets 0.
    if (credentials.pid > 0) pid = credentials.pid;
    if (credentials.uid != expectedUser) {
        return std::unexpected(
            ControlRefusal{fmt::format("the client runs as another user (uid {})", credentials.uid), pid});
    }

    auto token = AuditToken::forSocketPeer(fd);
    if (!token) {
        return std::unexpected(
            ControlRefusal{fmt::format("couldn't read the client's audit token (errno {})", token.error()), pid});
    }
    SecGuestAttributes attributes;
    // The attributes only point at the token, so it must stay alive and in place through the
    // lookup. It is moved into the SecCheckedProcess at the very end.
    attributes.audit = &*token;
    attributes.startedBefore = acceptedAt;
    auto code = SecCodeCopyGuestWithAttributes(attributes);
    if (!code) return std::unexpected(ControlRefusal{refusedCode(code.error()), pid});
    const SecRequirement* requirement = controlSigningRequirement();
    // Without a parsed requirement there is nothing to hold the client to, so it is refused before
    // the validity check runs.
    if (!requirement) return std::unexpected(ControlRefusal{"couldn't build the signing requirement", pid});
    OSStatus status = SecCodeCheckValidity(*code, kSecCSDefaultFlags, requirement, context);
    if (status != errSecSuccess) return std::unexpected(ControlRefusal{unsignedClient(status), pid});
    return ControlPeer{pid.value_or(0), credentials.uid,
                       std::make_shared<const SecCheckedProcess>(std::move(*token), std::move(*code), context)};
}

}  // namespace

ControlAuthorization authorizeControlPeer(int fd, WallTime acceptedAt, uid_t expectedUser,
                                          const SecCheckContext& context) {
    // Declared outside the try block so that the refusal after a throw can still name the client
    // if its pid had been read.
    std::optional<std::int32_t> pid;
    try {
        return checkPeer(fd, acceptedAt, expectedUser, context, pid);
    } catch (...) {
        // Whatever the client's file made the check do (a failed allocation included), it
        // is a client that could not be shown to be ours.
    }
    return std::unexpected(unverifiableControlPeer(pid));
}

ControlRefusal unverifiableControlPeer(std::optional<std::int32_t> pid) {
    try {
        return ControlRefusal{unsignedClient(errSecCSInternalError), pid};
    } catch (...) {
        // Building the message allocates and may itself throw; an empty reason needs no
        // allocation, so the caller still gets a refusal.
        return ControlRefusal{{}, pid};
    }
}

std::optional<ControlRefusal> refusalForSender(const ControlPeer& peer, std::optional<std::int32_t> senderPid) {
    std::optional<std::int32_t> pid;
    // With no known sender, the refusal below can name only the accepted peer, if its pid is
    // known.
    if (peer.pid > 0) pid = peer.pid;
    // Bytes without credentials (or from a sender gone before they were read) name no one.
    if (!senderPid || *senderPid <= 0) {
        return ControlRefusal{fmt::format("couldn't read the client's audit token (errno {})", EPROTO), pid};
    }
    // What a Mac answers for an audit token that no longer names the checked code.
    if (*senderPid != peer.pid || (peer.process && !peer.process->isUnchanged())) {
        // Names the sender instead of the accepted peer: with peer 100 and sender 200 the refusal
        // carries 200. An accepted peer with pid 0 always ends here, since the sender's pid is
        // above 0 by now.
        return ControlRefusal{refusedCode(errSecCSNoSuchCode), senderPid};
    }
    return std::nullopt;
}

std::optional<ControlRefusal> refusalForIntegrity(const ControlPeer& peer) {
    if (!peer.process) return std::nullopt;
    std::optional<std::int32_t> pid;
    if (peer.pid > 0) pid = peer.pid;
    // A check that throws has shown nothing about the client, so it counts as a refusal and not as
    // a pass.
    try {
        if (auto problem = peer.process->integrityProblem()) {
            return ControlRefusal{"the client doesn't run Kelvory's code alone: " + *problem, pid};
        }
        return std::nullopt;
    } catch (...) {
        return unverifiableControlPeer(pid);
    }
}

}  // namespace kelvory
