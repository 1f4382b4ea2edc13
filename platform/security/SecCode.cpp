#include "platform/security/SecCode.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>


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

std::atomic<bool> peerPidfdWithheld{false};

// The inode of the other end of a connected Unix socket, as the kernel's socket diagnostics
// report it.
std::optional<ino_t> peerSocketInode(int socketFd) {
    struct stat own {};
    if (::fstat(socketFd, &own) != 0 || !S_ISSOCK(own.st_mode)) return std::nullopt;
    Descriptor netlink;
    netlink.fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (netlink.fd < 0) return std::nullopt;
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.request.sdiag_family = AF_UNIX;
    query.request.udiag_states = ~0u;
    query.request.udiag_ino = static_cast<std::uint32_t>(own.st_ino);
    query.request.udiag_show = UDIAG_SHOW_PEER;
    query.request.udiag_cookie[0] = query.request.udiag_cookie[1] = ~0u;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink.fd, &query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
        return std::nullopt;
    }
    alignas(nlmsghdr) std::array<char, 8192> buffer{};
    pollfd entry{netlink.fd, POLLIN, 0};
    if (::poll(&entry, 1, 1000) != 1) return std::nullopt;
    const ssize_t received = ::recv(netlink.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (received <= 0) return std::nullopt;
    auto remaining = static_cast<int>(received);
    // The kernel's walking macros compare its unsigned lengths with the int count they take.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) return std::nullopt;
        const auto* message = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
        if (message->udiag_ino != own.st_ino) continue;
        int length = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(unix_diag_msg)));
        for (auto* attribute = reinterpret_cast<rtattr*>(const_cast<unix_diag_msg*>(message + 1)); RTA_OK(attribute, length);
             attribute = RTA_NEXT(attribute, length)) {
            if (attribute->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(attribute) >= sizeof(std::uint32_t)) {
                std::uint32_t peer = 0;
                std::memcpy(&peer, RTA_DATA(attribute), sizeof peer);
                if (peer != 0) return static_cast<ino_t>(peer);
            }
        }
        return std::nullopt;
    }
#pragma GCC diagnostic pop
    return std::nullopt;
}

// Whether the process holds a descriptor of the socket with this inode; none when its
// descriptors are not ours to see.
std::optional<bool> holdsSocket(pid_t pid, ino_t inode) {
    const std::string folder = fmt::format("/proc/{}/fd", pid);
    DIR* entries = ::opendir(folder.c_str());
    if (!entries) return errno == EACCES || errno == EPERM ? std::nullopt : std::optional(false);
    const std::string wanted = fmt::format("socket:[{}]", inode);
    bool found = false;
    std::array<char, 64> target{};
    // A process may hold a million descriptors; the search stops well before that.
    int looked = 0;
    while (const dirent* entry = ::readdir(entries)) {
        if (entry->d_name[0] == '.') continue;
        if (++looked > 65536) break;
        const ssize_t n = ::readlinkat(::dirfd(entries), entry->d_name, target.data(), target.size());
        if (n > 0 && std::string_view(target.data(), static_cast<std::size_t>(n)) == wanted) {
            found = true;
            break;
        }
    }
    ::closedir(entries);
    return found;
}

bool sameCredentials(int socketFd, const ucred& expected) {
    ucred again{};
    socklen_t length = sizeof again;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &again, &length) != 0 || length != sizeof again) return false;
    return again.pid == expected.pid && again.uid == expected.uid && again.gid == expected.gid;
}

}  // namespace

void AuditToken::withholdPeerPidfdForTesting(bool withheld) { peerPidfdWithheld = withheld; }

std::expected<AuditToken, int> AuditToken::forSocketPeer(int socketFd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::unexpected(errno);
    if (length != sizeof credentials || credentials.pid <= 0) return std::unexpected(ESRCH);

    Descriptor pidfd;
    length = sizeof pidfd.fd;
    const bool fromSocket = !peerPidfdWithheld &&
                            ::getsockopt(socketFd, SOL_SOCKET, SO_PEERPIDFD, &pidfd.fd, &length) == 0;
    std::optional<std::uint64_t> ticks;
    if (fromSocket) {
        if (pidOfPidfd(pidfd.fd) != credentials.pid) return std::unexpected(ESRCH);
        ticks = processStartTicks(credentials.pid);
    } else {
        // Kernels before 6.5 have no SO_PEERPIDFD, and 6.5 to 6.15 refuse it for a peer that
        // has exited. The pid the socket names may then belong to another process by now: the
        // one found there must hold the other end of this connection, keep the credentials the
        // socket reports, and still be the same process (start time) after the search.
        const int error = peerPidfdWithheld ? ENOPROTOOPT : errno;
        if (error != ENOPROTOOPT && error != EINVAL) return std::unexpected(error);
        pidfd.fd = openPidfd(credentials.pid);
        if (pidfd.fd < 0) return std::unexpected(errno);
        ticks = processStartTicks(credentials.pid);
        auto peer = peerSocketInode(socketFd);
        std::optional<bool> holds = peer ? holdsSocket(credentials.pid, *peer) : std::optional(false);
        // A client may not look into a root service's descriptors. Such a service listens
        // where only root can bind, so a process that reused its pid couldn't be listening
        // there; its start time and credentials are checked as for anyone.
        if (!holds) holds = credentials.uid == 0 && ::geteuid() != 0;
        if (!ticks || !*holds || !sameCredentials(socketFd, credentials) ||
            processStartTicks(credentials.pid) != ticks) {
            return std::unexpected(ESRCH);
        }
    }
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

    // The process first, held through a pidfd; then what is read of it through its pid. A pid
    // is not reused while its process lives, so whatever was read before the pidfd is seen
    // still running belongs to the process it holds: its start time is read once (the token
    // read it already), and its executable is the one that process runs.
    Descriptor pidfd;
    pidfd.fd = attributes.audit ? ::fcntl(attributes.audit->pidfd(), F_DUPFD_CLOEXEC, 0) : openPidfd(pid);
    if (pidfd.fd < 0) return std::unexpected(errSecCSNoSuchCode);
    const auto ticks = attributes.audit ? std::optional(attributes.audit->startTicks()) : processStartTicks(pid);
    if (!ticks) return std::unexpected(errSecCSNoSuchCode);
    Descriptor executable;
    executable.fd = ::open(fmt::format("/proc/{}/exe", pid).c_str(), O_RDONLY | O_CLOEXEC);
    if (executable.fd < 0 || hasExited(pidfd.fd)) return std::unexpected(errSecCSNoSuchCode);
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
