#include "platform/security/SecCode.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "platform/foundation/ProcessInfo.hpp"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace kelvory {

namespace {

int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }  // close-on-exec

bool hasExited(int pidfd) {
    pollfd entry{pidfd, POLLIN, 0};
    int n;
    do n = ::poll(&entry, 1, 0);
    while (n < 0 && errno == EINTR);
    return n != 0;  // readable once the process has exited; an error counts as gone
}

std::optional<std::string> readSmallFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// When the process started, in clock ticks since boot (a clock that counts sleep).
std::optional<std::uint64_t> processStartTicks(pid_t pid) {
    auto stat = readSmallFile(fmt::format("/proc/{}/stat", pid));
    if (!stat) return std::nullopt;
    auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat->substr(close + 1));
    std::string field;
    // After the name: state is field 3, starttime field 22.
    for (int index = 3; index <= 22; ++index) {
        if (!(fields >> field)) return std::nullopt;
        if (index == 3 && (field == "Z" || field == "X" || field == "x")) return std::nullopt;
    }
    std::uint64_t ticks = 0;
    auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), ticks);
    if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
    return ticks;
}

// Ticks since boot of a wall-clock time, measured against the clocks now.
std::optional<double> ticksSinceBoot(WallTime time) {
    timespec boot{};
    if (::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return std::nullopt;
    WallTime now = std::chrono::system_clock::now();
    double bootSeconds = static_cast<double>(boot.tv_sec) + static_cast<double>(boot.tv_nsec) / 1e9;
    double sinceBoot = bootSeconds - std::chrono::duration<double>(now - time).count();
    long perSecond = ::sysconf(_SC_CLK_TCK);
    if (perSecond <= 0) return std::nullopt;
    return sinceBoot * static_cast<double>(perSecond);
}

// The pid a pidfd holds; none when the process has been reaped.
std::optional<pid_t> pidOfPidfd(int pidfd) {
    auto info = readSmallFile(fmt::format("/proc/self/fdinfo/{}", pidfd));
    if (!info) return std::nullopt;
    auto at = info->find("\nPid:");
    if (at == std::string::npos) return std::nullopt;
    std::istringstream line(info->substr(at + 5));
    long pid = 0;
    if (!(line >> pid) || pid <= 0) return std::nullopt;
    return static_cast<pid_t>(pid);
}

struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

}  // namespace

std::expected<AuditToken, int> AuditToken::forSocketPeer(int socketFd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::unexpected(errno);
    if (length != sizeof credentials || credentials.pid <= 0) return std::unexpected(ESRCH);

    Descriptor pidfd;
    length = sizeof pidfd.fd;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERPIDFD, &pidfd.fd, &length) != 0) {
        // Older kernels: open the pid, checked below against the start time.
        if (errno != ENOPROTOOPT && errno != EINVAL) return std::unexpected(errno);
        pidfd.fd = openPidfd(credentials.pid);
        if (pidfd.fd < 0) return std::unexpected(errno);
    } else if (pidOfPidfd(pidfd.fd) != credentials.pid) {
        return std::unexpected(ESRCH);
    }
    auto ticks = processStartTicks(credentials.pid);
    if (!ticks || hasExited(pidfd.fd)) return std::unexpected(ESRCH);

    AuditToken token;
    token.pid_ = credentials.pid;
    token.uid_ = credentials.uid;
    token.gid_ = credentials.gid;
    token.pidfd_ = pidfd.release();
    token.startTicks_ = *ticks;
    return token;
}

AuditToken::AuditToken(AuditToken&& other) noexcept
    : pid_(other.pid_),
      uid_(other.uid_),
      gid_(other.gid_),
      pidfd_(std::exchange(other.pidfd_, -1)),
      startTicks_(other.startTicks_) {}

AuditToken& AuditToken::operator=(AuditToken&& other) noexcept {
    if (this != &other) {
        if (pidfd_ >= 0) ::close(pidfd_);
        pid_ = other.pid_;
        uid_ = other.uid_;
        gid_ = other.gid_;
        pidfd_ = std::exchange(other.pidfd_, -1);
        startTicks_ = other.startTicks_;
    }
    return *this;
}

AuditToken::~AuditToken() {
    if (pidfd_ >= 0) ::close(pidfd_);
}

SecCode::SecCode(SecCode&& other) noexcept
    : pid_(other.pid_), pidfd_(std::exchange(other.pidfd_, -1)), executable_(std::move(other.executable_)) {}

SecCode& SecCode::operator=(SecCode&& other) noexcept {
    if (this != &other) {
        if (pidfd_ >= 0) ::close(pidfd_);
        pid_ = other.pid_;
        pidfd_ = std::exchange(other.pidfd_, -1);
        executable_ = std::move(other.executable_);
    }
    return *this;
}

SecCode::~SecCode() {
    if (pidfd_ >= 0) ::close(pidfd_);
}

bool SecCode::isRunning() const { return pidfd_ >= 0 && !hasExited(pidfd_); }

std::expected<SecCode, OSStatus> SecCodeCopyGuestWithAttributes(const SecGuestAttributes& attributes,
                                                                SecCSFlags /*flags*/) {
    if (!attributes.pid && !attributes.audit) return std::unexpected(errSecCSUnsupportedGuestAttributes);
    if (attributes.audit && attributes.audit->pidfd() < 0) return std::unexpected(errSecCSInvalidObjectRef);
    if (attributes.pid && attributes.audit && *attributes.pid != attributes.audit->pid()) {
        return std::unexpected(errSecCSInvalidAttributeValues);
    }
    pid_t pid = attributes.audit ? attributes.audit->pid() : *attributes.pid;
    if (pid <= 0) return std::unexpected(errSecCSNoSuchCode);

    // Start time, then the process, then its executable, then the same start time and a
    // process still running: the executable belongs to the process the pidfd holds.
    auto before = processStartTime(pid);
    auto ticks = processStartTicks(pid);
    if (!before || !ticks) return std::unexpected(errSecCSNoSuchCode);
    Descriptor pidfd;
    pidfd.fd = attributes.audit ? ::fcntl(attributes.audit->pidfd(), F_DUPFD_CLOEXEC, 0) : openPidfd(pid);
    if (pidfd.fd < 0) return std::unexpected(errSecCSNoSuchCode);
    Descriptor executable;
    executable.fd = ::open(fmt::format("/proc/{}/exe", pid).c_str(), O_RDONLY | O_CLOEXEC);
    if (executable.fd < 0) return std::unexpected(errSecCSNoSuchCode);
    if (hasExited(pidfd.fd) || processStartTime(pid) != before || processStartTicks(pid) != ticks) {
        return std::unexpected(errSecCSNoSuchCode);
    }
    if (attributes.audit && attributes.audit->startTicks() != *ticks) return std::unexpected(errSecCSNoSuchCode);
    if (attributes.startedBefore) {
        auto limit = ticksSinceBoot(*attributes.startedBefore);
        if (!limit || static_cast<double>(*ticks) > *limit) return std::unexpected(errSecCSNoSuchCode);
    }

    auto code = SecStaticCode::adopting(executable.release());
    if (!code) return std::unexpected(code.error() == errSecCSBadObjectFormat ? code.error() : errSecCSNoSuchCode);
    return SecCode(pid, pidfd.release(), std::move(*code));
}

std::expected<SecCode, OSStatus> SecCodeCopySelf(SecCSFlags flags) {
    return SecCodeCopyGuestWithAttributes(SecGuestAttributes{.pid = ::getpid()}, flags);
}

OSStatus SecCodeCheckValidity(const SecCode& code, SecCSFlags flags, const SecRequirement* requirement,
                              const SecCheckContext& context) {
    if (!code.staticCode().isValid()) return errSecCSInvalidObjectRef;
    if (!code.isRunning()) return errSecCSNoSuchCode;
    return SecStaticCodeCheckValidity(code.staticCode(), flags, requirement, context);
}

OSStatus SecCodeCheckValidity(const SecCode& code, SecCSFlags flags, const SecRequirement* requirement) {
    return SecCodeCheckValidity(code, flags, requirement, SecCheckContext::current());
}

std::expected<SecStaticCode, OSStatus> SecCodeCopyStaticCode(const SecCode& code, SecCSFlags /*flags*/) {
    if (!code.staticCode().isValid()) return std::unexpected(errSecCSInvalidObjectRef);
    int fd = ::fcntl(code.staticCode().fileDescriptor(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errSecCSInternalError);
    return SecStaticCode::adopting(fd);
}

}  // namespace kelvory
