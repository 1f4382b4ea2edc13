#include "control/ControlPeer.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/security/SecCode.hpp"
#include "platform/security/SecRequirement.hpp"

#ifndef KELVORY_TEAM_IDENTIFIER
#error "KELVORY_TEAM_IDENTIFIER must name the signing team"
#endif

namespace kelvory {

const char* const kControlTeamIdentifier = KELVORY_TEAM_IDENTIFIER;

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

ControlAuthorization authorizeControlPeer(int fd, WallTime acceptedAt, uid_t expectedUser,
                                          const SecCheckContext& context) {
    // Linux reports pid and user in one record, so a failure loses both.
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
        int error = errno ? errno : EINVAL;
        return std::unexpected(ControlRefusal{fmt::format("couldn't read the client's user (errno {})", error),
                                              std::nullopt});
    }
    std::optional<std::int32_t> pid;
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
    attributes.audit = &*token;
    attributes.startedBefore = acceptedAt;
    auto code = SecCodeCopyGuestWithAttributes(attributes);
    if (!code) {
        return std::unexpected(
            ControlRefusal{fmt::format("couldn't find the client's code (OSStatus {})", code.error()), pid});
    }
    const SecRequirement* requirement = controlSigningRequirement();
    if (!requirement) return std::unexpected(ControlRefusal{"couldn't build the signing requirement", pid});
    OSStatus status = SecCodeCheckValidity(*code, kSecCSDefaultFlags, requirement, context);
    if (status != errSecSuccess) {
        return std::unexpected(ControlRefusal{
            fmt::format("the client isn't Kelvory signed by team {} (OSStatus {})", kControlTeamIdentifier, status),
            pid});
    }
    return ControlPeer{pid.value_or(0), credentials.uid};
}

}  // namespace kelvory
