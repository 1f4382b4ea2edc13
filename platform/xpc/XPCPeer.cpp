/*
 * Establishes which process is at the other end of a connected socket, from the kernel's
 * credentials first and the code signature second. checkXPCPeer yields an XPCPeer, which the two
 * later functions question again while the connection lives. Without a requirement the peer holds
 * no process: a sender is then matched by pid alone, and no integrity problem is reported.
 */
#include "platform/xpc/XPCPeer.hpp"

#include <sys/socket.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/security/SecCheckContext.hpp"
#include "platform/security/SecCheckedProcess.hpp"
#include "platform/security/SecCode.hpp"
#include "platform/security/SecRequirement.hpp"

namespace kelvory {

namespace {

std::expected<XPCPeer, std::string> check(int fd, WallTime acceptedAt, const SecRequirement* requirement,
                                          std::optional<uid_t> user, const SecCheckContext& context) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // A short result would leave part of credentials zero, and uid 0 is root, so the size must
    // match too. In that case errno may be 0, and EINVAL stands in for it.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
        return std::unexpected(fmt::format("couldn't read the peer's credentials (errno {})", errno ? errno : EINVAL));
    // Comes before the signature work, so a peer of the wrong user costs one system call.
    if (user && credentials.uid != *user)
        return std::unexpected(fmt::format("the peer runs as uid {}, not {}", credentials.uid, *user));
    XPCPeer peer{credentials.pid, credentials.uid, nullptr};
    if (!requirement) return peer;
    auto token = AuditToken::forSocketPeer(fd);
    if (!token) return std::unexpected(fmt::format("couldn't read the peer's audit token (errno {})", token.error()));
    SecGuestAttributes attributes;
    // A pointer to the local token, which therefore has to stay in place until the lookup is done;
    // it is moved out at the very end.
    attributes.audit = &*token;
    attributes.startedBefore = acceptedAt;
    auto code = SecCodeCopyGuestWithAttributes(attributes);
    if (!code) return std::unexpected(fmt::format("couldn't find the peer's code (OSStatus {})", code.error()));
    const OSStatus status = SecCodeCheckValidity(*code, kSecCSDefaultFlags, requirement, context);
    if (status != errSecSuccess)
        return std::unexpected(fmt::format("the peer's code doesn't satisfy the requirement (OSStatus {})", status));
    peer.process = std::make_shared<const SecCheckedProcess>(std::move(*token), std::move(*code), context);
    return peer;
}

}  // namespace

std::expected<XPCPeer, std::string> checkXPCPeer(int fd, WallTime acceptedAt, const SecRequirement* requirement,
                                                 std::optional<uid_t> user, const SecCheckContext& context) {
    try {
        return check(fd, acceptedAt, requirement, user, context);
    } catch (...) {
        return std::unexpected(std::string("the peer's check failed"));
    }
}

bool sentByXPCPeer(const XPCPeer& peer, std::optional<pid_t> sender) {
    // Bytes that came without credentials count as a stranger's. Ids of 0 or below are refused
    // even when they equal peer.pid, since they name no process.
    if (!sender || *sender <= 0 || *sender != peer.pid) return false;
    return !peer.process || peer.process->isUnchanged();
}

}  // namespace kelvory

namespace kelvory {

std::optional<std::string> xpcPeerIntegrityProblem(const XPCPeer& peer) {
    if (!peer.process) return std::nullopt;
    return peer.process->integrityProblem();
}

}  // namespace kelvory
