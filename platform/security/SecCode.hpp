#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>

#include "platform/dispatch/Clock.hpp"
#include "platform/security/OSStatus.hpp"
#include "platform/security/SecCSFlags.hpp"
#include "platform/security/SecCheckContext.hpp"
#include "platform/security/SecRequirement.hpp"
#include "platform/security/SecStaticCode.hpp"

namespace kelvory {

// The kernel's record of the process at the other end of a connected Unix socket: its
// ids, and the process itself held through a pidfd (the kernel's own pidfd of the peer
// where it offers one, so the process that connected is the one held). Move-only.
class AuditToken {
public:
    // The errno of the failing call when the peer cannot be read.
    static std::expected<AuditToken, int> forSocketPeer(int socketFd);
    // Makes forSocketPeer act as on a kernel without SO_PEERPIDFD, so tests reach the
    // fallback that finds the peer by its pid.
    static void withholdPeerPidfdForTesting(bool withheld);

    AuditToken(AuditToken&& other) noexcept;
    AuditToken& operator=(AuditToken&& other) noexcept;
    AuditToken(const AuditToken&) = delete;
    AuditToken& operator=(const AuditToken&) = delete;
    ~AuditToken();

    pid_t pid() const { return pid_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    int pidfd() const { return pidfd_; }
    // The process's start in clock ticks since boot, read when the token was made.
    std::uint64_t startTicks() const { return startTicks_; }

private:
    AuditToken() = default;

    pid_t pid_ = 0;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    int pidfd_ = -1;
    std::uint64_t startTicks_ = 0;
};

// How to find a running process: by pid or by audit token (at least one; when both are
// given they must name the same process). A process that started after startedBefore
// is not the one meant (its pid was reused) and is not found; startedBefore is read on
// the real calendar clock (std::chrono::system_clock), as it is compared with the
// kernel's record of the start, to within a clock tick (10 ms).
struct SecGuestAttributes {
    std::optional<pid_t> pid;           // kSecGuestAttributePid
    const AuditToken* audit = nullptr;  // kSecGuestAttributeAudit
    std::optional<WallTime> startedBefore;
};

// A running process and the executable it runs. The process is held through a pidfd
// and its executable through a descriptor opened from /proc/<pid>/exe while the pidfd shows
// the process still running, so a reused pid cannot pass and the file checked is the one
// the process runs. Move-only.
class SecCode {
public:
    SecCode(SecCode&& other) noexcept;
    SecCode& operator=(SecCode&& other) noexcept;
    SecCode(const SecCode&) = delete;
    SecCode& operator=(const SecCode&) = delete;
    ~SecCode();

    pid_t pid() const { return pid_; }
    // Whether the process has not exited.
    bool isRunning() const;
    const SecStaticCode& staticCode() const { return executable_; }

private:
    SecCode(pid_t pid, int pidfd, SecStaticCode executable)
        : pid_(pid), pidfd_(pidfd), executable_(std::move(executable)) {}

    pid_t pid_ = 0;
    int pidfd_ = -1;
    SecStaticCode executable_;
    friend std::expected<SecCode, OSStatus> SecCodeCopyGuestWithAttributes(const SecGuestAttributes&, SecCSFlags);
};

// errSecCSUnsupportedGuestAttributes without pid and token, errSecCSInvalidAttributeValues
// when they disagree, errSecCSNoSuchCode when the process cannot be found, has exited,
// started after startedBefore, or its executable cannot be opened.
std::expected<SecCode, OSStatus> SecCodeCopyGuestWithAttributes(const SecGuestAttributes& attributes,
                                                                SecCSFlags flags = kSecCSDefaultFlags);

// This process.
std::expected<SecCode, OSStatus> SecCodeCopySelf(SecCSFlags flags = kSecCSDefaultFlags);

// As SecStaticCodeCheckValidity on the executable; errSecCSNoSuchCode once the process
// has exited.
OSStatus SecCodeCheckValidity(const SecCode& code, SecCSFlags flags, const SecRequirement* requirement,
                              const SecCheckContext& context);
OSStatus SecCodeCheckValidity(const SecCode& code, SecCSFlags flags, const SecRequirement* requirement = nullptr);

// The executable the process runs (the same open file).
std::expected<SecStaticCode, OSStatus> SecCodeCopyStaticCode(const SecCode& code,
                                                             SecCSFlags flags = kSecCSDefaultFlags);

}  // namespace kelvory
