#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/DispatchEnvironment.hpp"
#include "platform/xpc/XPCMessage.hpp"
#include "platform/xpc/XPCPeer.hpp"

namespace kelvory {

class ReadSource;
class WriteSource;

// The Unix socket standing for a mach service: "service.sock" in a folder named after the
// service under <system root>/var/run, a folder only its root owner may write.
std::string xpcMachServiceFolder(const std::string& machServiceName);
std::string xpcMachServiceSocketPath(const std::string& machServiceName);

// One connection between a client and a service, as NSXPCConnection: calls carry ids and
// their replies may come back in any order; the exported handler answers the other side's
// calls; every handler (replies, errors, interruption, invalidation) runs on the
// connection's own serial queue, never the main queue. A client connection connects on its
// first call (asking launchd to start the service when nobody listens) and again after an
// interruption; invalidation is final. Every byte received must come from the checked peer.
//
// Nothing waits on a peer: what the socket doesn't take at once waits in a bounded buffer of
// the connection and goes out as the peer reads, and a peer that lets the buffer fill is
// dropped. A service's socket is read only while few of its calls wait for an answer and its
// answers leave as fast as they come, so a peer can't flood whatever answers the calls, and
// one that stops reading costs at most a few answers' memory.
class XPCConnection : public std::enable_shared_from_this<XPCConnection> {
public:
    using Values = std::vector<XPCValue>;
    // Called exactly once per call, from any thread.
    using Reply = std::function<void(Values)>;
    using CallHandler = std::function<void(const std::string& method, Values arguments, Reply reply)>;
    using ReplyHandler = std::function<void(Values)>;
    using ErrorHandler = std::function<void(const std::string&)>;

    struct ClientOptions {
        // The requirement text the service's code must satisfy; empty asks nothing.
        std::string requirement;
        // The user the service must run as.
        std::optional<uid_t> serviceUser;
        // Asks launchd to start the service (throws or returns an error text when it can't).
        std::function<std::optional<std::string>(const std::string& machServiceName)> lookUp;
        // How long a call waits for the service to listen.
        TimeInterval connectWait = 10;
    };

    static std::shared_ptr<XPCConnection> toMachService(std::string machServiceName, ClientOptions options,
                                                        DispatchEnvironment& environment);
    // A connection the listener accepted and checked; its handlers run on `queue` (which other
    // connections may share) or, without one, on a queue of its own.
    static std::shared_ptr<XPCConnection> accepted(int fd, XPCPeer peer, DispatchEnvironment& environment,
                                                   DispatchQueuePtr queue = nullptr);

    // Bytes a connection keeps for a peer that doesn't read them, beyond what the socket holds.
    static constexpr std::size_t outgoingLimit = 256 * 1024;
    // Calls of the peer handed to the exported handler and not yet answered.
    static constexpr std::size_t callsInFlightLimit = 2;

    ~XPCConnection();
    XPCConnection(const XPCConnection&) = delete;
    XPCConnection& operator=(const XPCConnection&) = delete;

    void setExportedHandler(CallHandler handler);
    void setInterruptionHandler(std::function<void()> handler);
    void setInvalidationHandler(std::function<void()> handler);
    void resume();
    void invalidate();

    // Sends a call; its reply, or the error that ends it, arrives on the connection's queue.
    void call(std::string method, Values arguments, ReplyHandler reply, ErrorHandler error);
    // The same, waiting on the calling thread (never the connection's queue) for at most
    // `timeout` seconds; none on an error or a timeout.
    std::optional<Values> callSync(std::string method, Values arguments, TimeInterval timeout);

    pid_t processIdentifier() const;
    uid_t effectiveUserIdentifier() const;
    const DispatchQueuePtr& queue() const { return queue_; }

    // For the listener: runs once after the invalidation handler, on the queue.
    void setEndedHook(std::function<void()> hook);
    // For the listener: told (on the queue) when the admitted peer is turned away after all,
    // with its pid and why: a call without the connection's nonce, or a process that no
    // longer runs only its own code.
    void setRefusalHook(std::function<void(pid_t, const std::string&)> hook);

private:
    struct Pending {
        ReplyHandler reply;
        ErrorHandler error;
    };

    XPCConnection(DispatchEnvironment& environment, bool client, std::string name, DispatchQueuePtr queue = nullptr);

    std::optional<std::string> connect();  // on the queue; the error when it cannot
    void startReading();
    void readable();
    // Handles the frames read so far; false once the socket is gone or reading rests.
    bool handleFrames();
    void handle(XPCMessage message);
    // On the queue: one of the peer's calls was answered (`sent`: its reply was taken).
    void callAnswered(bool sent);
    // Whether the peer's next call may be read: few enough of its calls unanswered, and every
    // answer taken by the socket.
    bool mayRead() const;
    void pauseReading();
    void resumeReading();
    // Ends the socket: pending calls fail; `interrupted` tells which handler runs.
    void dropSocket(const std::string& why, bool interrupted);
    // Closes the socket and fails pending calls; false when there was none.
    bool closeSocket(const std::string& why);
    void invalidateNow(const std::string& why);
    // Tells the refusal hook, then ends the connection.
    void refuse(const std::string& why);
    // Sends or buffers the frame, from any thread; false when the socket is gone or the buffer
    // would pass its limit.
    bool send(std::string_view frame);
    void watchWritable();  // on the queue
    void writable();       // on the queue

    DispatchEnvironment& environment_;
    DispatchQueuePtr queue_;
    const bool client_;
    const std::string name_;
    ClientOptions options_;

    mutable std::mutex mutex_;  // fd_, peer_ and outgoing_, for senders on other threads
    int fd_ = -1;
    XPCPeer peer_;
    std::string outgoing_;  // what the socket didn't take yet

    // On the queue only.
    std::shared_ptr<ReadSource> source_;
    std::shared_ptr<WriteSource> writer_;  // while outgoing_ holds bytes
    XPCFrameReader reader_;
    std::size_t callsInFlight_ = 0;
    bool readingPaused_ = false;
    bool sourceSuspended_ = false;
    // Whether the peer's integrity was checked for the frames now being handled: cleared when
    // a new batch starts (bytes arrive, or reading resumes on frames read earlier).
    bool batchChecked_ = false;
    // The nonce of this connection: made by the service, learnt by the client from the
    // greeting (empty until then). Calls made before the greeting wait in ungreeted_.
    std::string nonce_;
    std::vector<XPCMessage> ungreeted_;
    bool resumed_ = false;
    bool invalidated_ = false;
    std::uint64_t nextId_ = 1;
    std::map<std::uint64_t, Pending> pending_;
    CallHandler exported_;
    std::function<void()> interruption_;
    std::function<void()> invalidation_;
    std::function<void()> ended_;
    std::function<void(pid_t, const std::string&)> refusal_;
};

}  // namespace kelvory
