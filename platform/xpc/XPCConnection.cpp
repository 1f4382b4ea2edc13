/*
 * Runs framed calls and replies over a Unix stream socket, with connection state worked on in
 * blocks of one serial queue. A client connects from call(), checks who answered, and holds its
 * calls until the greeting brings a nonce; an accepted connection sends that greeting in resume()
 * and then reads. Bytes pass from readable() through the frame reader and handleFrames() to
 * handle(), which completes a pending call or runs the exported handler. Replies may leave on
 * other threads, so mutex_ guards the descriptor, peer and unsent bytes. Socket failures meet in
 * dropSocket(), which either leaves a client able to reconnect or invalidates for good.
 */
#include "platform/xpc/XPCConnection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/dispatch/ReadSource.hpp"
#include "platform/dispatch/WriteSource.hpp"
#include "platform/foundation/Paths.hpp"
#include "platform/foundation/SocketControlMessages.hpp"
#include "platform/security/SecCheckContext.hpp"
#include "platform/security/SecRequirement.hpp"

namespace kelvory {

namespace {

// Between tries to reach a service that does not listen yet.
constexpr TimeInterval kConnectRetry = 0.1;

// The path must leave room for a terminating null: with Linux's 108-byte sun_path, 107 characters
// fit and 108 are refused. The terminator is not written here; it is what the value initialization
// left behind the copied bytes.
std::optional<sockaddr_un> addressOf(const std::string& path) {
    sockaddr_un address{};
    if (path.empty() || path.size() >= sizeof address.sun_path) return std::nullopt;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

// Writes what the socket takes without waiting: the bytes written, or none when the socket is
// broken (a closed peer).
std::optional<std::size_t> sendSome(int fd, std::string_view bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE, whose
        // default action ends the process. MSG_DONTWAIT applies to this call alone, so the
        // descriptor needn't be in non-blocking mode.
        const ssize_t sent = ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            written += static_cast<std::size_t>(sent);
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A full socket is not a failure. If it takes 60 bytes of a 100-byte frame, the result
            // is 60 and the caller keeps the other 40; the result may also be 0.
            break;
        } else {
            return std::nullopt;
        }
    }
    return written;
}

}  // namespace

std::string xpcMachServiceFolder(const std::string& machServiceName) {
    return Paths::systemRoot() + "/var/run/" + machServiceName;
}

std::string xpcMachServiceSocketPath(const std::string& machServiceName) {
    return xpcMachServiceFolder(machServiceName) + "/service.sock";
}

// queue_ is declared before name_, so its label is built while `name` still holds its text; name_
// takes the string afterwards.
XPCConnection::XPCConnection(DispatchEnvironment& environment, bool client, std::string name, DispatchQueuePtr queue)
    : environment_(environment),
      queue_(queue ? std::move(queue) : environment.makeSerialQueue("com.pomerind.kelvory.xpc." + name)),
      client_(client),
      name_(std::move(name)) {}

XPCConnection::~XPCConnection() {
    // Handlers hold the connection only weakly, so this runs once nobody holds it; the
    // source's cancel handler owns the descriptor from the moment reading started.
    if (writer_) writer_->cancel();
    if (source_) {
        source_->cancel();
    } else if (fd_ >= 0) {
        ::close(fd_);
    }
}

// No socket exists yet: fd_ stays -1 until the first call() after resume() runs connect().
std::shared_ptr<XPCConnection> XPCConnection::toMachService(std::string machServiceName, ClientOptions options,
                                                            DispatchEnvironment& environment) {
    std::shared_ptr<XPCConnection> connection(new XPCConnection(environment, true, std::move(machServiceName)));
    connection->options_ = std::move(options);
    return connection;
}

// Takes ownership of the descriptor. The fields are set without the lock because no other thread
// can know the connection yet. A peer with pid 412 gives the name "peer.412", read before the peer
// is moved into place.
std::shared_ptr<XPCConnection> XPCConnection::accepted(int fd, XPCPeer peer, DispatchEnvironment& environment,
                                                      DispatchQueuePtr queue) {
    std::shared_ptr<XPCConnection> connection(
        new XPCConnection(environment, false, fmt::format("peer.{}", peer.pid), std::move(queue)));
    connection->fd_ = fd;
    connection->peer_ = std::move(peer);
    connection->nonce_ = makeXPCNonce();
    return connection;
}

// Setters go through the queue like everything else, so one queued before resume() takes effect
// before the first frame is handled. After invalidation the handler is dropped, or it could bring
// back the reference cycle that invalidateNow() broke.
void XPCConnection::setExportedHandler(CallHandler handler) {
    queue_->async([weak = weak_from_this(), handler = std::move(handler)]() mutable {
        if (auto self = weak.lock(); self && !self->invalidated_) self->exported_ = std::move(handler);
    });
}

void XPCConnection::setInterruptionHandler(std::function<void()> handler) {
    queue_->async([weak = weak_from_this(), handler = std::move(handler)]() mutable {
        if (auto self = weak.lock(); self && !self->invalidated_) self->interruption_ = std::move(handler);
    });
}

void XPCConnection::setInvalidationHandler(std::function<void()> handler) {
    queue_->async([weak = weak_from_this(), handler = std::move(handler)]() mutable {
        if (auto self = weak.lock(); self && !self->invalidated_) self->invalidation_ = std::move(handler);
    });
}

// For a client this only lets call() proceed. An accepted connection greets first and reads
// afterwards; a second resume() does nothing, so the greeting goes out once.
void XPCConnection::resume() {
    queue_->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->resumed_ || self->invalidated_) return;
        self->resumed_ = true;
        if (self->client_) return;
        // The greeting goes out only now that the peer has been checked: whatever it wrote
        // before can't carry the nonce.
        if (!self->send(xpcFrame(XPCMessage{XPCMessage::Kind::hello, 0, {}, {}, self->nonce_}))) {
            self->dropSocket("the greeting can't be sent", false);
            return;
        }
        self->startReading();
    });
}

void XPCConnection::invalidate() {
    queue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->invalidateNow("the connection was invalidated");
    });
}

// The lock is needed because connect() replaces peer_ on the queue. Closing the socket leaves
// peer_ alone, so this still names the last checked peer after an interruption.
pid_t XPCConnection::processIdentifier() const {
    std::lock_guard lock(mutex_);
    return peer_.pid;
}

uid_t XPCConnection::effectiveUserIdentifier() const {
    std::lock_guard lock(mutex_);
    return peer_.uid;
}

void XPCConnection::call(std::string method, Values arguments, ReplyHandler reply, ErrorHandler error) {
    queue_->async([weak = weak_from_this(), method = std::move(method), arguments = std::move(arguments),
                   reply = std::move(reply), error = std::move(error)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        if (self->invalidated_ || !self->resumed_) {
            if (error) error(self->invalidated_ ? "the connection is invalid" : "the connection was not resumed");
            return;
        }
        if (self->fd_ < 0) {
            // This call is not in pending_ yet, so closeSocket() can't fail it; the text connect()
            // returns is its only way to an error.
            if (auto failed = self->connect()) {
                if (error) error(*failed);
                return;
            }
        }
        const auto id = self->nextId_++;
        // Registered before anything is sent, so that a failed send, which ends in dropSocket(),
        // also reaches this call's error handler.
        self->pending_.emplace(id, Pending{std::move(reply), std::move(error)});
        XPCMessage message{XPCMessage::Kind::call, id, std::move(method), std::move(arguments), self->nonce_};
        // Calls wait for the service's greeting, whose nonce they must carry.
        if (self->nonce_.empty()) {
            self->ungreeted_.push_back(std::move(message));
            return;
        }
        if (!self->send(xpcFrame(message))) self->dropSocket("the service can't be reached", true);
    });
}

// Turns call() into a blocking one: the reply or the error signals the semaphore, and an error
// leaves the values empty. On the connection's own queue the block made by call() would sit behind
// the waiting one and the wait could only time out.
std::optional<XPCConnection::Values> XPCConnection::callSync(std::string method, Values arguments,
                                                             TimeInterval timeout) {
    struct Result {
        std::mutex mutex;
        std::optional<Values> values;
    };
    // Shared with the handlers because a reply may still arrive after the timeout, when this stack
    // frame is gone.
    auto result = std::make_shared<Result>();
    auto done = environment_.makeSemaphore(0);
    call(
        std::move(method), std::move(arguments),
        [result, done](Values values) {
            {
                std::lock_guard lock(result->mutex);
                result->values = std::move(values);
            }
            done->signal();
        },
        [done](const std::string&) { done->signal(); });
    if (!done->waitFor(timeout)) return std::nullopt;
    std::lock_guard lock(result->mutex);
    return std::move(result->values);
}

// Blocks the queue while it tries, so other work queued for this connection waits too. Each round
// uses a new socket; a connected one is kept only after its peer passes the check, and until
// startReading() this method must close it itself.
std::optional<std::string> XPCConnection::connect() {
    const auto path = xpcMachServiceSocketPath(name_);
    const auto address = addressOf(path);
    if (!address) return "the service's socket path is too long";
    const auto deadline = environment_.clock().uptime() + toNanoseconds(options_.connectWait);
    for (;;) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return fmt::format("socket: {}", std::strerror(errno));
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
        const WallTime startedBefore = std::chrono::system_clock::now();
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
            std::optional<SecRequirement> requirement;
            if (!options_.requirement.empty()) {
                auto made = SecRequirementCreateWithString(options_.requirement);
                if (!made) {
                    ::close(fd);
                    // Trying again can't help here, so the connection ends for good. The
                    // invalidation handler has already run when call() hands the returned text to
                    // its error handler.
                    invalidateNow("the service requirement can't be read");
                    return "the service requirement can't be read";
                }
                requirement = std::move(*made);
            }
            auto peer = checkXPCPeer(fd, startedBefore, requirement ? &*requirement : nullptr, options_.serviceUser,
                                     SecCheckContext::current());
            if (!peer) {
                // Another service stands at the name: the connection is never usable.
                ::close(fd);
                invalidateNow(peer.error());
                return "the service was refused: " + peer.error();
            }
            // Leftovers of an earlier socket must not join the new stream: half a frame would
            // garble the first one, and an old nonce would let calls go out before the new
            // greeting.
            reader_ = XPCFrameReader();
            nonce_.clear();
            {
                std::lock_guard lock(mutex_);
                fd_ = fd;
                peer_ = std::move(*peer);
            }
            startReading();
            return std::nullopt;
        }
        // Saved before close(), which may change errno. The three errors that lead to another try
        // mean there is no socket file, nobody listens on it, or its backlog is full.
        const int error = errno;
        ::close(fd);
        if (error != ENOENT && error != ECONNREFUSED && error != EAGAIN)
            return fmt::format("connect {}: {}", path, std::strerror(error));
        if (options_.lookUp) {
            if (auto failed = options_.lookUp(name_)) return *failed;
        }
        // Tested after the attempt, so even a zero wait gets one try. With a wait of 10 seconds
        // and 0.1 between tries, there are at most about a hundred.
        if (environment_.clock().uptime() >= deadline) return fmt::format("no service listens at {}", path);
        environment_.blockFor(kConnectRetry);
    }
}

// Hands the descriptor over to the source: from here on its cancel handler is what closes it. That
// handler captures the number itself, since fd_ is already -1 by the time closeSocket() cancels.
// The event handler holds the connection weakly because the connection owns the source.
void XPCConnection::startReading() {
    int fd;
    {
        std::lock_guard lock(mutex_);
        fd = fd_;
    }
    if (fd < 0) return;
    auto source = ReadSource::make(fd, queue_);
    source->setEventHandler([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->readable();
    });
    source->setCancelHandler([fd] { ::close(fd); });
    source_ = source;
    source->resume();
}

// Reads until the socket is empty, reading pauses or the socket ends. One event is one batch for
// the integrity check, however many reads it takes. The descriptor is fetched anew each round
// because handling a frame may have closed it.
void XPCConnection::readable() {
    batchChecked_ = false;
    for (;;) {
        if (readingPaused_) return;
        int fd;
        {
            std::lock_guard lock(mutex_);
            fd = fd_;
        }
        if (fd < 0) return;
        std::array<char, 16384> buffer{};
        alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * 8)> control{};
        iovec vector{buffer.data(), buffer.size()};
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        const ssize_t received = ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (received < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            dropSocket(fmt::format("recv: {}", std::strerror(errno)), client_);
            return;
        }
        // Descriptors are no part of this protocol: any passed one is closed.
        const std::optional<pid_t> sender = takeSocketControlMessages(message);
        if (received == 0) {
            dropSocket("the peer closed the connection", client_);
            return;
        }
        XPCPeer peer;
        {
            std::lock_guard lock(mutex_);
            peer = peer_;
        }
        // Compared before the bytes reach the reader, so a frame can't be pieced together from two
        // senders, for example when another process has inherited the socket.
        if (!sentByXPCPeer(peer, sender)) {
            dropSocket("bytes came from another process than the checked peer", client_);
            return;
        }
        reader_.feed(std::string_view(buffer.data(), static_cast<std::size_t>(received)));
        if (!handleFrames()) return;
    }
}

bool XPCConnection::mayRead() const {
    // A client reads on whatever it sends: its replies are what let the service go on.
    if (client_) return true;
    if (callsInFlight_ >= callsInFlightLimit) return false;
    std::lock_guard lock(mutex_);
    return outgoing_.empty();
}

// Takes whole frames out of the reader until none is left or the peer has to wait. If one read
// brings a service three calls, two are handled and the third stays in the reader, even when the
// first two are answered at once, since callAnswered() has to wait for this block to end.
bool XPCConnection::handleFrames() {
    for (;;) {
        if (readingPaused_) return false;
        if (!mayRead()) {
            pauseReading();
            return false;
        }
        auto body = reader_.next();
        if (!body) {
            dropSocket(body.error(), client_);
            return false;
        }
        if (!*body) return true;
        // Once per batch of requests, before the first is handled: the checked process must
        // still run only its own code.
        if (!client_ && !batchChecked_) {
            batchChecked_ = true;
            XPCPeer peer;
            {
                std::lock_guard lock(mutex_);
                peer = peer_;
            }
            if (auto problem = xpcPeerIntegrityProblem(peer)) {
                refuse("the peer doesn't run its own code alone: " + *problem);
                return false;
            }
        }
        auto decoded = decodeXPCMessage(**body);
        if (!decoded) {
            dropSocket(decoded.error(), client_);
            return false;
        }
        handle(std::move(*decoded));
        // Handling may have dropped the socket. fd_ is changed only on the queue, so reading it
        // here needs no lock.
        if (fd_ < 0) return false;
    }
}

void XPCConnection::pauseReading() {
    readingPaused_ = true;
    // Suspended once, however often reading pauses before the source is resumed.
    if (source_ && !sourceSuspended_) {
        source_->suspend();
        sourceSuspended_ = true;
    }
}

// Runs after an answer and after the buffer drains; either may be too little, so mayRead() decides
// again. With two calls unanswered and one answer sent, the count falls to 1 and one more call may
// be read.
void XPCConnection::resumeReading() {
    if (!readingPaused_ || fd_ < 0 || !mayRead()) return;
    readingPaused_ = false;
    // Frames already read come first, as a batch of their own; they may fill the cap again.
    batchChecked_ = false;
    // Frames left in the reader raise no read event, so they are handled here before the source
    // is. If they fill the cap again, the source simply stays suspended and no second suspend has
    // to be balanced.
    if (!handleFrames() || readingPaused_) return;
    if (source_ && sourceSuspended_) {
        source_->resume();
        sourceSuspended_ = false;
    }
}

// closeSocket() sets the count to zero while answers may still be on their way; without the test
// for zero such a late one would wrap the unsigned count and stop a service from reading.
void XPCConnection::callAnswered(bool sent) {
    if (callsInFlight_ > 0) --callsInFlight_;
    if (!sent) {
        dropSocket("the peer doesn't read its replies", client_);
        return;
    }
    resumeReading();
}

void XPCConnection::handle(XPCMessage message) {
    if (message.kind == XPCMessage::Kind::hello) {
        // A client never greets; a service greets once, first.
        if (!client_ || !nonce_.empty()) {
            dropSocket(client_ ? "the service greeted twice" : "the client sent a greeting", client_);
            return;
        }
        nonce_ = std::move(message.nonce);
        // Taken out first because dropSocket() clears ungreeted_ while this loop runs. These calls
        // already have their ids and pending entries, so they go out in the order they were made
        // and a failure reaches each of them.
        auto waiting = std::move(ungreeted_);
        ungreeted_.clear();
        for (auto& call : waiting) {
            call.nonce = nonce_;
            if (!send(xpcFrame(call))) {
                dropSocket("the service can't be reached", true);
                return;
            }
        }
        return;
    }
    if (!client_ && message.kind == XPCMessage::Kind::call && message.nonce != nonce_) {
        refuse("a call doesn't carry the connection's nonce");
        return;
    }
    if (message.kind == XPCMessage::Kind::reply) {
        auto found = pending_.find(message.id);
        if (found == pending_.end()) return;  // a reply nobody waits for any more
        auto pending = std::move(found->second);
        // Removed before the handler runs, so a second reply with the same id finds nothing and is
        // ignored.
        pending_.erase(found);
        if (pending.reply) pending.reply(std::move(message.values));
        return;
    }
    if (!exported_) return;
    // A std::function can be copied, and the copies share this flag, so only the first use of any
    // of them sends a reply.
    auto once = std::make_shared<std::once_flag>();
    Reply reply = [weak = weak_from_this(), id = message.id, once](Values values) {
        std::call_once(*once, [&] {
            auto self = weak.lock();
            if (!self) return;  // the reply goes nowhere
            // The frame leaves on the answering thread, while the count belongs to the queue and
            // is adjusted there.
            const bool sent = self->send(xpcFrame(XPCMessage{XPCMessage::Kind::reply, id, {}, std::move(values)}));
            self->queue_->async([weak, sent] {
                if (auto self = weak.lock()) self->callAnswered(sent);
            });
        });
    };
    // Only a used Reply brings the count down again. An exported handler that drops two of them
    // unanswered leaves a service at its limit, and it reads nothing more from that peer.
    ++callsInFlight_;
    auto handler = exported_;
    handler(message.method, std::move(message.values), std::move(reply));
}

// Writes directly only while nothing waits; otherwise the frame joins the end of the buffer, as it
// would land in the middle of a half-sent one. The limit is 262144 bytes: with 262000 waiting, a
// frame of 100 still fits and one of 200 is refused.
bool XPCConnection::send(std::string_view frame) {
    {
        std::lock_guard lock(mutex_);
        if (fd_ < 0) return false;
        if (outgoing_.empty()) {
            const auto sent = sendSome(fd_, frame);
            if (!sent) return false;
            frame.remove_prefix(*sent);
            if (frame.empty()) return true;
        } else if (outgoing_.size() + frame.size() > outgoingLimit) {
            return false;  // a peer that stopped reading
        }
        const bool waiting = !outgoing_.empty();
        outgoing_.append(frame);
        if (waiting) return true;  // the watch is on its way already
    }
    // Queued because writer_ belongs to the queue. If another thread refills the buffer just as
    // writable() has drained it, this block runs after the old watch is gone and sets up a new
    // one.
    queue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->watchWritable();
    });
    return true;
}

// The socket may have closed or been replaced since this was queued, so the state is looked at
// again rather than passed along.
void XPCConnection::watchWritable() {
    if (writer_) return;
    int fd;
    {
        std::lock_guard lock(mutex_);
        if (fd_ < 0 || outgoing_.empty()) return;
        fd = fd_;
    }
    writer_ = WriteSource::make(fd, queue_);
    writer_->setEventHandler([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->writable();
    });
    writer_->resume();
}

// The outcome is noted under the lock and acted on after it, because dropSocket() and
// resumeReading() lock mutex_ themselves. Once drained, the watch must go, as an idle socket is
// nearly always writable and would keep firing.
void XPCConnection::writable() {
    bool broken = false;
    bool drained = false;
    {
        std::lock_guard lock(mutex_);
        if (fd_ < 0) return;
        if (const auto sent = sendSome(fd_, outgoing_)) {
            outgoing_.erase(0, *sent);
            drained = outgoing_.empty();
        } else {
            broken = true;
        }
    }
    if (broken) {
        dropSocket("the peer is gone", client_);
    } else if (drained) {
        if (writer_) {
            writer_->cancel();
            writer_.reset();
        }
        resumeReading();
    }
}

// Does nothing when the socket is already gone, so one loss isn't reported twice. After an
// interruption the next call() finds fd_ at -1 and connects again.
void XPCConnection::dropSocket(const std::string& why, bool interrupted) {
    if (!closeSocket(why)) return;
    if (interrupted) {
        if (auto handler = interruption_) handler();
    } else {
        invalidateNow(why);
    }
}

bool XPCConnection::closeSocket(const std::string& why) {
    // Before the descriptor closes: the write watch holds a duplicate of it.
    if (writer_) {
        writer_->cancel();
        writer_.reset();
    }
    {
        std::lock_guard lock(mutex_);
        outgoing_.clear();
        if (fd_ < 0 && !source_) return false;
        if (!source_ && fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    if (source_) {
        source_->cancel();  // its cancel handler closes the descriptor
        source_.reset();
    }
    readingPaused_ = false;
    sourceSuspended_ = false;
    callsInFlight_ = 0;
    ungreeted_.clear();
    nonce_.clear();
    // Moved out and run last, outside the lock: the error handlers may ask for the peer's pid,
    // which locks mutex_, and they find the connection already reset.
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [id, call] : pending)
        if (call.error) call.error(why);
    return true;
}

// The flag is set first, so the steps below happen once. The order seen from outside is: errors of
// pending calls, the invalidation handler, then the ended hook.
void XPCConnection::invalidateNow(const std::string& why) {
    if (invalidated_) return;
    invalidated_ = true;
    closeSocket(why);
    auto handler = std::move(invalidation_);
    // Handlers may hold what holds this connection; letting them go breaks such cycles.
    exported_ = nullptr;
    interruption_ = nullptr;
    invalidation_ = nullptr;
    refusal_ = nullptr;
    if (handler) handler();
    if (auto ended = std::move(ended_)) ended();
}

void XPCConnection::refuse(const std::string& why) {
    pid_t pid;
    {
        std::lock_guard lock(mutex_);
        pid = peer_.pid;
    }
    if (auto hook = refusal_) hook(pid, why);
    dropSocket(why, false);
}

void XPCConnection::setRefusalHook(std::function<void(pid_t, const std::string&)> hook) {
    queue_->async([weak = weak_from_this(), hook = std::move(hook)]() mutable {
        if (auto self = weak.lock(); self && !self->invalidated_) self->refusal_ = std::move(hook);
    });
}

// Unlike the other setters this one runs the hook at once when the connection has already ended;
// otherwise the listener would wait for an end that is past and keep its count.
void XPCConnection::setEndedHook(std::function<void()> hook) {
    queue_->async([weak = weak_from_this(), hook = std::move(hook)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        if (self->invalidated_) {
            hook();
        } else {
            self->ended_ = std::move(hook);
        }
    });
}

}  // namespace kelvory
