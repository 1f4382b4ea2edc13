/*
 * Listens on a mach service's Unix socket and turns accepted sockets into checked connections.
 * resume() prepares the folder and binds; acceptReady() then accepts on the listener's queue,
 * counts each peer against the caps and submits its check to run elsewhere. The outcome returns to
 * the queue in checked(), which closes the socket or wraps it in an XPCConnection and offers it to
 * the delegate. A count taken by admitCount() is given back once, on refusal or when the
 * connection ends. mutex_ guards the settings, counts and connection table, and is not held while
 * a delegate or refusal handler runs.
 */
#include "platform/xpc/XPCListener.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/dispatch/ReadSource.hpp"
#include "platform/security/SecCheckContext.hpp"
#include "platform/security/SecRequirement.hpp"

namespace kelvory {

namespace {

// The error is passed in because errno may change before the text is made. Error 13 from a mkdir
// gives "mkdir <folder>: Permission denied (errno 13)" on Linux.
std::string systemError(std::string_view what, int error) {
    return fmt::format("{}: {} (errno {})", what, std::strerror(error), error);
}

// The service's folder: a real directory of this user that nobody else may write, so no one
// else can put a socket of their own at the service's name.
std::expected<void, std::string> prepareFolder(const std::string& folder) {
    std::error_code ignored;
    // A failure here is left to mkdir(), which then fails too and reports the reason. A folder
    // that already exists is the normal case on a later run.
    std::filesystem::create_directories(std::filesystem::path(folder).parent_path(), ignored);
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(systemError("mkdir " + folder, errno));
    struct stat info {};
    // lstat() rather than stat(), so a symbolic link at this name is seen as a link and refused
    // instead of followed.
    if (::lstat(folder.c_str(), &info) != 0) return std::unexpected(systemError("lstat " + folder, errno));
    if (!S_ISDIR(info.st_mode)) return std::unexpected(folder + " is not a folder");
    if (info.st_uid != ::geteuid()) return std::unexpected(fmt::format("{} belongs to uid {}", folder, info.st_uid));
    // The mask picks the write bits of group and others: 0775 & 022 is 020, so the mode is reset,
    // while 0755 & 022 is 0 and nothing changes.
    if ((info.st_mode & 022) != 0 && ::chmod(folder.c_str(), 0755) != 0)
        return std::unexpected(systemError("chmod " + folder, errno));
    return {};
}

// An accepted socket on its way through its check: closed unless taken, so a check that is
// dropped (the listener gone) leaves nothing open.
struct AcceptedSocket {
    explicit AcceptedSocket(int descriptor) : fd(descriptor) {}
    ~AcceptedSocket() {
        if (fd >= 0) ::close(fd);
    }
    AcceptedSocket(const AcceptedSocket&) = delete;
    AcceptedSocket& operator=(const AcceptedSocket&) = delete;
    // Gives up ownership: the destructor then sees -1 and closes nothing.
    int release() { return std::exchange(fd, -1); }

    int fd = -1;
};

}  // namespace

XPCListener::XPCListener(std::string name, DispatchEnvironment& environment)
    : environment_(environment),
      name_(std::move(name)),
      path_(xpcMachServiceSocketPath(name_)),
      queue_(environment.makeSerialQueue("com.pomerind.kelvory.xpc.listener." + name_)),
      checks_("kelvory.checks", connectionsInAll) {
    // Connections share this fixed set of queues instead of each having its own, so a slow handler
    // holds up the others on its queue.
    for (std::size_t i = 0; i < connectionQueues; ++i)
        connectionQueues_.push_back(environment.makeSerialQueue(fmt::format("com.pomerind.kelvory.xpc.{}.{}", name_, i)));
}

// Looking up the user creates an entry. When the overall cap refuses somebody who has no
// connection, the entry is removed again, or refused users would pile up in the map.
bool XPCListener::admitCount(uid_t uid) {
    std::lock_guard lock(mutex_);
    auto& mine = perUser_[uid];
    if (mine >= connectionsPerUser || inAll_ >= connectionsInAll) {
        if (mine == 0) perUser_.erase(uid);
        return false;
    }
    ++mine;
    ++inAll_;
    return true;
}

// Must be called once for each successful admitCount(); an extra call would free a place that
// another connection of the user still holds.
void XPCListener::releaseCount(uid_t uid) {
    std::lock_guard lock(mutex_);
    auto found = perUser_.find(uid);
    if (found == perUser_.end()) return;
    if (--found->second == 0) perUser_.erase(found);
    if (inAll_ > 0) --inAll_;
}

XPCListener::~XPCListener() {
    if (source_) source_->cancel();
}

std::shared_ptr<XPCListener> XPCListener::machService(std::string machServiceName, DispatchEnvironment& environment) {
    return std::shared_ptr<XPCListener>(new XPCListener(std::move(machServiceName), environment));
}

// The text is copied when a socket is accepted, so a change doesn't reach checks already under
// way. While it is empty, the built-in check refuses every peer.
void XPCListener::setConnectionCodeSigningRequirement(std::string requirement) {
    std::lock_guard lock(mutex_);
    requirement_ = std::move(requirement);
}

void XPCListener::setDelegate(Delegate delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

void XPCListener::setPeerCheckForTesting(PeerCheck check) {
    std::lock_guard lock(mutex_);
    peerCheck_ = std::move(check);
}

void XPCListener::setRefusalHandler(std::function<void(pid_t, const std::string&)> handler) {
    std::lock_guard lock(mutex_);
    refused_ = std::move(handler);
}

// Makes the folder exclusive before touching the socket in it, then clears a stale socket, because
// bind() fails on an existing name. Errors are returned and leave nothing listening.
std::expected<void, std::string> XPCListener::resume() {
    if (auto folder = prepareFolder(xpcMachServiceFolder(name_)); !folder) return folder;
    sockaddr_un address{};
    if (path_.size() >= sizeof address.sun_path) return std::unexpected("the socket path " + path_ + " is too long");
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.data(), path_.size());
    struct stat existing {};
    if (::lstat(path_.c_str(), &existing) == 0) {
        // What an earlier run left behind; anything but a socket is not ours to remove.
        if (!S_ISSOCK(existing.st_mode)) return std::unexpected(path_ + " is not a socket");
        if (::unlink(path_.c_str()) != 0) return std::unexpected(systemError("unlink " + path_, errno));
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(systemError("socket", errno));
    // Accepted sockets inherit it, so even the first bytes a client sends name their sender.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    // Connecting takes write permission on the socket file, hence 0666; who is let in is decided
    // by the peer check. The mode is set before listen(), and a client that comes in between gets
    // ECONNREFUSED, which XPCConnection::connect() retries.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path_.c_str(), 0666) != 0 || ::listen(fd, 64) != 0) {
        const int error = errno;
        ::close(fd);
        return std::unexpected(systemError("listen on " + path_, error));
    }
    auto source = ReadSource::make(fd, queue_);
    source->setEventHandler([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->acceptReady();
    });
    source->setCancelHandler([fd] { ::close(fd); });
    {
        // Storing the source and testing the flag under one lock settles a race with invalidate():
        // either it finds the source to cancel, or this method sees the flag.
        std::lock_guard lock(mutex_);
        if (invalidated_) {
            source->cancel();
            return std::unexpected(std::string("the listener was invalidated"));
        }
        source_ = source;
    }
    // Started only once source_ is set, since acceptReady() returns without accepting when it
    // finds none.
    source->resume();
    return {};
}

// Stops accepting but leaves established connections alone. Checks still running end in checked(),
// which closes their sockets without a report. It is final: a later resume() returns an error.
void XPCListener::invalidate() {
    std::shared_ptr<ReadSource> source;
    {
        std::lock_guard lock(mutex_);
        invalidated_ = true;
        source = std::move(source_);
    }
    if (source) source->cancel();
}

void XPCListener::acceptReady() {
    std::shared_ptr<ReadSource> source;
    {
        std::lock_guard lock(mutex_);
        if (invalidated_) return;
        source = source_;
    }
    if (!source) return;
    for (;;) {
        // On Linux the accepted socket doesn't inherit non-blocking mode; the connection passes
        // MSG_DONTWAIT on each send and receive instead.
        const int fd = ::accept4(source->fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // EAGAIN, or out of descriptors: the source tries again later
        }
        const WallTime acceptedAt = std::chrono::system_clock::now();
        // Counted by the user the kernel names, before anything costly is done for the peer.
        ucred credentials{};
        socklen_t credentialsLength = sizeof credentials;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &credentialsLength) != 0) {
            ::close(fd);
            continue;
        }
        const uid_t uid = credentials.uid;
        // Answers are small: a client that stops reading holds only a few of them in the socket.
        const int sendBuffer = 32 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        if (!admitCount(uid)) {
            ::close(fd);
            // Told at most once a second, with the count since, so a flood can't flood the log too.
            ++capRefusals_;
            const auto now = std::chrono::steady_clock::now();
            // If 40 sockets are refused within a second of a report, they are only counted; the
            // next refusal after that second reports 41. The count and the time need no lock, as
            // only this method uses them, on the listener's queue.
            if (lastCapReport_ && now - *lastCapReport_ < std::chrono::seconds(1)) continue;
            lastCapReport_ = now;
            std::function<void(pid_t, const std::string&)> refused;
            {
                std::lock_guard lock(mutex_);
                refused = refused_;
            }
            const auto count = std::exchange(capRefusals_, 0);
            if (refused)
                refused(credentials.pid, count == 1 ? fmt::format("too many connections (uid {})", uid)
                                                    : fmt::format("too many connections (uid {}; {} refused since the "
                                                                  "last report)",
                                                                  uid, count));
            continue;
        }
        PeerCheck check;
        {
            std::lock_guard lock(mutex_);
            check = peerCheck_;
            if (!check) {
                // Text and context are captured by value because the check runs later on another
                // thread, when the listener may have changed or gone. The text is parsed there as
                // well, off this queue.
                check = [requirementText = requirement_, context = SecCheckContext::current()](
                            int socket, WallTime at) -> std::expected<XPCPeer, std::string> {
                    if (requirementText.empty()) return std::unexpected(std::string("no requirement is set"));
                    auto requirement = SecRequirementCreateWithString(requirementText);
                    if (!requirement) return std::unexpected(std::string("the requirement can't be read"));
                    return checkXPCPeer(socket, at, &*requirement, std::nullopt, context);
                };
            }
        }
        // The check reads the peer's files and may take long: it runs beside the others, off
        // the queue, and its outcome comes back here. The caps above bound how many run.
        auto socket = std::make_shared<AcceptedSocket>(fd);
        checks_.submit([weak = weak_from_this(), queue = queue_, socket, uid, pid = credentials.pid, acceptedAt,
                        check = std::move(check)]() mutable {
            // Starts out as a refusal, so a check that throws leaves an error here and not a peer.
            std::expected<XPCPeer, std::string> peer = std::unexpected(std::string("the peer's check failed"));
            try {
                peer = check(socket->fd, acceptedAt);
            } catch (...) {
                // A check that throws refuses.
            }
            queue->async([weak, socket = std::move(socket), uid, pid, peer = std::move(peer)]() mutable {
                // The descriptor is released only to a living listener; otherwise it goes with the
                // block, and AcceptedSocket closes it.
                if (auto self = weak.lock()) self->checked(socket->release(), uid, pid, std::move(peer));
            });
        });
    }
}

// Owns the descriptor and the count from here on. Both are given up at once on refusal, or pass to
// the connection and its ended hook. The settings are copied under the lock so the delegate can
// call back into the listener.
void XPCListener::checked(int fd, uid_t uid, pid_t pid, std::expected<XPCPeer, std::string> peer) {
    Delegate delegate;
    std::function<void(pid_t, const std::string&)> refused;
    bool invalidated = false;
    {
        std::lock_guard lock(mutex_);
        delegate = delegate_;
        refused = refused_;
        invalidated = invalidated_;
    }
    if (invalidated || !peer) {
        ::close(fd);
        releaseCount(uid);
        // peer.error() may be read only when there is no peer. Past the test for `invalidated`,
        // that is the sole way into this branch.
        if (!invalidated && refused) refused(pid, peer.error());
        return;
    }
    std::uint64_t id;
    {
        std::lock_guard lock(mutex_);
        id = ++nextConnection_;
    }
    // Ids count up, so connections go round the queues in turn: with four queues, id 5 would get
    // queue 1 and id 6 queue 2.
    auto connection = XPCConnection::accepted(fd, std::move(*peer), environment_,
                                              connectionQueues_[id % connectionQueues_.size()]);
    if (refused) connection->setRefusalHook(refused);
    {
        std::lock_guard lock(mutex_);
        // Entered before the ended hook is set: the hook may run on another thread right away, and
        // if it found no entry the connection would stay in the table for good.
        connections_.emplace(id, connection);
    }
    connection->setEndedHook([weak = weak_from_this(), id, uid] {
        auto self = weak.lock();
        if (!self) return;
        // Called before the lock below, because releaseCount() takes the same mutex, which can't
        // be locked twice by one thread.
        self->releaseCount(uid);
        std::shared_ptr<XPCConnection> ended;
        std::lock_guard lock(self->mutex_);
        auto found = self->connections_.find(id);
        if (found == self->connections_.end()) return;
        ended = std::move(found->second);
        self->connections_.erase(found);
        // Released after the lock, on the listener's queue: the last reference may go here.
        self->queue_->async([ended = std::move(ended)] {});
    });
    // The delegate must set the handlers and call resume() itself. Without its consent the
    // connection is invalidated; the ended hook was queued earlier on the same serial queue, so it
    // is in place and gives the count back.
    if (!delegate || !delegate(connection)) connection->invalidate();
}

}  // namespace kelvory
