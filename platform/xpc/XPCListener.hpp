#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/DispatchEnvironment.hpp"
#include "platform/dispatch/WorkerPool.hpp"
#include "platform/xpc/XPCConnection.hpp"
#include "platform/xpc/XPCPeer.hpp"

namespace kelvory {

class ReadSource;

// A service's listener, as NSXPCListener for a mach service: it admits a client only when
// its code satisfies the connection requirement (fail closed: a requirement that cannot be
// read admits nobody), then asks the delegate. An accepted connection lives until it is
// invalidated. The delegate runs on the listener's own queue.
//
// Connections are capped per user and in all, counted from the accept: one beyond a cap is
// closed at once, before any check is spent on it. Admitted peers are checked side by side,
// each on a thread of its own while its check runs, so a peer whose check takes long delays no
// other; the caps bound how many run. Accepted connections share a few queues rather than a
// thread each.
class XPCListener : public std::enable_shared_from_this<XPCListener> {
public:
    using Delegate = std::function<bool(const std::shared_ptr<XPCConnection>&)>;

    // The application holds a handful at a time.
    static constexpr std::size_t connectionsPerUser = 16;
    static constexpr std::size_t connectionsInAll = 64;
    static constexpr std::size_t connectionQueues = 4;

    static std::shared_ptr<XPCListener> machService(std::string machServiceName, DispatchEnvironment& environment);
    ~XPCListener();

    void setConnectionCodeSigningRequirement(std::string requirement);
    void setDelegate(Delegate delegate);
    // Told of every client turned away by the requirement, or later by its connection (see
    // XPCConnection::setRefusalHook): its pid (0 unknown) and why. Runs on the listener's queue
    // or the connection's.
    void setRefusalHandler(std::function<void(pid_t, const std::string&)> handler);
    // Replaces the requirement check of each admitted peer (called off the listener's queue,
    // several at once), so tests can have checks that take long.
    using PeerCheck = std::function<std::expected<XPCPeer, std::string>(int fd, WallTime acceptedAt)>;
    void setPeerCheckForTesting(PeerCheck check);

    // Binds the service's socket (in a folder only this process's user may write) and starts
    // accepting. The error when the socket cannot be made.
    std::expected<void, std::string> resume();
    // No connection is accepted from now on; accepted ones go on.
    void invalidate();

    const std::string& socketPath() const { return path_; }

private:
    XPCListener(std::string name, DispatchEnvironment& environment);
    void acceptReady();  // on the queue
    // On the queue, once an admitted peer's check has ended.
    void checked(int fd, uid_t uid, pid_t pid, std::expected<XPCPeer, std::string> peer);
    // Counts a new connection of `uid`; false (counting nothing) when a cap is reached.
    bool admitCount(uid_t uid);
    void releaseCount(uid_t uid);

    DispatchEnvironment& environment_;
    std::string name_;
    std::string path_;
    DispatchQueuePtr queue_;
    std::mutex mutex_;
    std::string requirement_;
    Delegate delegate_;
    std::function<void(pid_t, const std::string&)> refused_;
    PeerCheck peerCheck_;
    std::shared_ptr<ReadSource> source_;
    bool invalidated_ = false;
    std::uint64_t nextConnection_ = 0;
    std::map<std::uint64_t, std::shared_ptr<XPCConnection>> connections_;
    std::vector<DispatchQueuePtr> connectionQueues_;
    std::map<uid_t, std::size_t> perUser_;  // open connections, from the accept to the end
    std::size_t inAll_ = 0;
    // On the queue: connections refused by a cap since the last report, and when that was.
    std::size_t capRefusals_ = 0;
    std::optional<std::chrono::steady_clock::time_point> lastCapReport_;
    WorkerPool checks_;  // last: dropped first, closing the sockets of checks not yet begun
};

}  // namespace kelvory
