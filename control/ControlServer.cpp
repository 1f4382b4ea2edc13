#include "control/ControlServer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "control/ControlChallenge.hpp"
#include "control/ControlFraming.hpp"
#include "control/ControlSocket.hpp"
#include "platform/dispatch/ReadSource.hpp"
#include "platform/dispatch/WriteSource.hpp"

namespace kelvory {

// One connection handed to the handler: closed when the last reference goes, so a
// handler that never answers cannot leak the descriptor.
struct ControlServerConnection {
    int fd = -1;
    std::int32_t pid = 0;
    DispatchQueuePtr queue;
    std::function<ControlDeadline()> replyDeadline;
    std::function<void(const std::string&)> note;
    std::atomic<bool> answered{false};

    ~ControlServerConnection() {
        if (fd >= 0) ::close(fd);
    }
};

namespace {

using StartError = ControlServer::StartError;

std::unexpected<StartError> systemError(const char* call, int error) {
    return std::unexpected(StartError{StartError::Kind::system, {}, call, error});
}

std::string pidText(const std::optional<std::int32_t>& pid) {
    return pid ? std::to_string(*pid) : std::string("?");
}

void noteSafely(const std::function<void(const std::string&)>& note, const std::string& line) noexcept {
    try {
        note(line);
    } catch (...) {
        // A note that cannot be written is lost; the connection is not.
    }
}

// One reply being written without waiting on the peer: what the socket takes now, the rest
// on the connection's queue each time it can take more, until the reply's deadline. A peer
// that never reads holds its own connection until then, and nothing else.
struct ReplySending : std::enable_shared_from_this<ReplySending> {
    using Done = std::function<void(std::optional<std::string> failure)>;

    ReplySending(std::shared_ptr<ControlServerConnection> to, ControlFrameWriter frame, ControlDeadline until,
                 Done then)
        : connection(std::move(to)), writer(std::move(frame)), deadline(until), done(std::move(then)) {}

    // On any thread: writes what the socket takes at once (a whole reply, as a rule), and only
    // if some is left watches the socket for room on the connection's queue.
    void start() {
        if (writeMore()) return;
        connection->queue->async([self = shared_from_this()] { self->watch(); });
    }

    // On the connection's queue.
    void watch() {
        if (ended) return;
        source = WriteSource::make(connection->fd, connection->queue);
        // The source holds the sending while it waits; ending it cancels the source, which
        // lets go of the handler and with it the sending.
        source->setEventHandler([self = shared_from_this()] { self->writeMore(); });
        source->resume();
        checkDeadline();
    }

    // True once the reply has ended, written or not.
    bool writeMore() {
        if (ended) return true;
        auto written = writer.writeAvailable(connection->fd);
        if (!written) return false;
        finish(*written ? std::nullopt : std::optional<std::string>(written->error().description()));
        return true;
    }

    void checkDeadline() {
        if (ended) return;
        auto wait = deadline.nextWait();
        if (!wait) return finish(ControlWireError::timedOut().description());
        std::weak_ptr<ReplySending> weak = weak_from_this();
        timer = connection->queue->asyncAfter(*wait / 1000.0, [weak] {
            if (auto self = weak.lock()) self->checkDeadline();
        });
    }

    void finish(std::optional<std::string> failure) {
        if (ended) return;
        ended = true;
        // The source watches a duplicate of the descriptor: it goes before the connection can close.
        if (source) source->cancel();
        timer.cancel();
        try {
            if (done) done(std::move(failure));
        } catch (...) {
            // Whatever the completion throws, the connection still goes.
        }
        done = nullptr;
    }

    std::shared_ptr<ControlServerConnection> connection;
    ControlFrameWriter writer;
    ControlDeadline deadline;
    Done done;
    std::shared_ptr<WriteSource> source;
    ScheduledWork timer;
    bool ended = false;
};

// Writes one reply frame, never waiting on the peer: from the calling thread what the socket
// takes at once, the rest on the connection's queue. Then calls `done` with the error text
// when encoding or writing failed, on whichever of the two ended the reply.
void sendReply(const std::shared_ptr<ControlServerConnection>& connection, const ControlServer::Answer& answer,
               ReplySending::Done done) {
    std::optional<std::string> failure;
    try {
        auto body = answer.body ? Encoded<std::string>(*answer.body) : answer.reply.encoded();
        if (!body) {
            failure = body.error().description();
        } else if (auto writer = ControlFrameWriter::framing(*body); !writer) {
            failure = writer.error().description();
        } else {
            std::make_shared<ReplySending>(connection, std::move(*writer), connection->replyDeadline(), done)->start();
            return;
        }
    } catch (const std::exception& error) {
        failure = std::string(error.what());
    }
    if (done) done(std::move(failure));
}

// The refused peer gets its answer and nothing more of it is read.
void refuseConnection(const std::shared_ptr<ControlServerConnection>& connection, const ControlRefusal& refusal) {
    noteSafely(connection->note,
               fmt::format("Refused a control connection from pid {}: {}", pidText(refusal.pid), refusal.reason));
    sendReply(connection, ControlReply::refusal(refusal.reason), nullptr);
}

void noteUnreadRequest(ControlServerConnection& connection, const ControlWireError& error) {
    noteSafely(connection.note, fmt::format("Dropped a control connection from pid {}: couldn't read the request ({})",
                                            connection.pid, error.description()));
}

// Hands the request on; the reply is encoded and written by the thread that gives it, the
// connection's queue taking over only what the socket can't take at once.
void handOn(const ControlServer::Handle& handle, const std::shared_ptr<ControlServerConnection>& connection,
            const ControlPeer& peer, ControlRequest request) {
    ControlServer::ReplyFunction reply = [connection](ControlServer::Answer answer) {
        if (connection->answered.exchange(true)) return;
        sendReply(connection, answer, [connection](std::optional<std::string> failure) {
            if (failure) {
                noteSafely(connection->note,
                           fmt::format("Couldn't send the reply to pid {}: {}", connection->pid, *failure));
            }
            ::close(connection->fd);
            connection->fd = -1;
        });
    };
    try {
        handle(std::move(request), peer, std::move(reply));
    } catch (const std::exception& error) {
        noteSafely(connection->note, fmt::format("Couldn't send the reply to pid {}: {}", peer.pid, error.what()));
    } catch (...) {
        noteSafely(connection->note, fmt::format("Couldn't send the reply to pid {}: the request failed", peer.pid));
    }
}

// Every missing folder of the path, made private as it is created.
void makeFolders(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::path built;
    for (const auto& part : folder) {
        built /= part;
        if (std::filesystem::exists(built, error)) continue;
        ::mkdir(built.c_str(), 0700);
    }
}

}  // namespace

// One request being read: its connection, who it is from, what has arrived, and until when.
// Touched by the thread that checked its peer until it is handed to the queue, then on the
// queue only.
struct ControlServer::Reading {
    Reading(std::shared_ptr<ControlServerConnection> accepted, ControlPeer checked, ControlDeadline until)
        : connection(std::move(accepted)), peer(std::move(checked)), reader(peer, kControlRequestLimit), deadline(until) {}
    ~Reading() {
        if (source) source->cancel();
        timer.cancel();
    }

    std::shared_ptr<ControlServerConnection> connection;
    ControlPeer peer;
    ControlFrameReader reader;                // the request's frame, then the answer's
    std::optional<ControlRequest> request;    // once read, while its challenge is answered
    Handle handle;                            // the request's, once it is read
    std::optional<ControlRequest> foreseen;   // a request seen waiting before the peer's check,
    Handle foreseenHandle;                    // and the handle its foresight gave
    std::string nonce;                        // the challenge sent
    ControlDeadline deadline;
    std::shared_ptr<ReadSource> source;  // the connection's bytes
    ScheduledWork timer;                 // the next look at the deadline
    bool ended = false;
};

std::string ControlServer::StartError::description() const {
    switch (kind) {
        case Kind::pathTooLong: return "The socket path is too long for a Unix socket: " + path;
        case Kind::unsafeFolder: return "The control folder isn't private to you (owner and mode 0700): " + path;
        case Kind::unexpectedFile: return "Something that isn't Kelvory's socket is in the way: " + path;
        case Kind::system: return call + " failed: " + std::strerror(errorNumber);
    }
    return call;
}

std::shared_ptr<ControlServer> ControlServer::make(std::string socketPath, Authorize authorize, Handle handle,
                                                   Note note, DispatchQueuePtr queue) {
    return std::shared_ptr<ControlServer>(new ControlServer(std::move(socketPath), std::move(authorize),
                                                            std::move(handle), std::move(note), std::move(queue)));
}

ControlServer::ControlServer(std::string socketPath, Authorize authorize, Handle handle, Note note,
                             DispatchQueuePtr queue)
    : socketPath_(std::move(socketPath)),
      authorize_(std::move(authorize)),
      handle_(std::move(handle)),
      note_(note ? std::move(note) : Note([](const std::string&) {})),
      queue_(std::move(queue)) {}

ControlServer::~ControlServer() { stop(); }

bool ControlServer::isListening() const {
    std::lock_guard lock(mutex_);
    return source_ != nullptr;
}

std::size_t ControlServer::requestsUnderWay() const {
    std::lock_guard lock(mutex_);
    return readings_.size() + checking_;
}

std::uint64_t ControlServer::socketInode() const {
    std::lock_guard lock(mutex_);
    return socketInode_;
}

void ControlServer::setDeadlines(TimeInterval request, TimeInterval reply) {
    std::lock_guard lock(mutex_);
    requestDeadline_ = request;
    replyDeadline_ = reply;
}

void ControlServer::setAcceptBackoff(TimeInterval seconds) {
    std::lock_guard lock(mutex_);
    acceptBackoff_ = seconds;
}

void ControlServer::setClock(const Clock& clock, TimeInterval recheck) {
    std::lock_guard lock(mutex_);
    clock_ = &clock;
    recheck_ = recheck;
}

void ControlServer::setForesight(Foresight foresight) {
    std::lock_guard lock(mutex_);
    foresight_ = std::move(foresight);
}

ControlServer::Answer ControlServer::Answer::encodedNow(ControlReply made) {
    Answer answer(std::move(made));
    // A reply that can't be encoded is tried again as it is sent, which then says why.
    if (auto body = answer.reply.encoded()) answer.body = std::move(*body);
    return answer;
}

ControlServer::Handle ControlServer::foreseenHandle(const ControlRequest& request) const {
    Foresight foresight;
    {
        std::lock_guard lock(mutex_);
        foresight = foresight_;
    }
    if (foresight) {
        try {
            if (auto handle = foresight(request)) return handle;
        } catch (...) {
            // What could not be foreseen is handled as usual.
        }
    }
    return handle_;
}

ControlServer::Handle ControlServer::foreseeWaiting(int fd, std::optional<ControlRequest>& seen) const {
    {
        std::lock_guard lock(mutex_);
        if (!foresight_) return {};
    }
    // Only a short request already waiting whole is looked at, and nothing is taken off the
    // socket: the request is still read, and its sender checked, as every request is, and it
    // runs only as that reading decodes it. Foresight begins nothing that needs trust.
    char bytes[kControlFrameHeaderSize + 1024];
    const ssize_t waiting = ::recv(fd, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
    if (waiting <= 0) return {};
    auto body = controlFrameBody(std::string_view(bytes, static_cast<std::size_t>(waiting)), sizeof bytes - kControlFrameHeaderSize);
    if (!body) return {};
    auto request = ControlRequest::decoding(*body);
    if (!request || request->version != kControlProtocolVersion) return {};
    auto handle = foreseenHandle(*request);
    if (handle) seen = std::move(*request);
    return handle;
}

void ControlServer::note(const std::string& line) const noexcept {
    try {
        note_(line);
    } catch (...) {
        // A note that cannot be written is lost; the connection is not.
    }
}

std::expected<void, StartError> ControlServer::prepareFolder(const std::string& folder) {
    makeFolders(folder);
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return systemError("lstat", errno);
    bool ours = S_ISDIR(info.st_mode) && info.st_uid == ::getuid();
    bool closed = (info.st_mode & 0077) == 0 || ::chmod(folder.c_str(), 0700) == 0;
    if (!ours || !closed) return std::unexpected(StartError{StartError::Kind::unsafeFolder, folder, {}, 0});
    return {};
}

std::expected<void, StartError> ControlServer::removeStaleSocket(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return {};
    if (!S_ISSOCK(info.st_mode) || info.st_uid != ::getuid()) {
        return std::unexpected(StartError{StartError::Kind::unexpectedFile, path, {}, 0});
    }
    ::unlink(path.c_str());
    return {};
}

std::expected<void, StartError> ControlServer::start() {
    std::lock_guard lock(mutex_);
    if (source_) return {};

    auto address = controlSocketAddress(socketPath_);
    if (!address) return std::unexpected(StartError{StartError::Kind::pathTooLong, socketPath_, {}, 0});
    if (auto prepared = prepareFolder(std::filesystem::path(socketPath_).parent_path().string()); !prepared) {
        return prepared;
    }
    if (auto removed = removeStaleSocket(socketPath_); !removed) return removed;

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return systemError("socket", errno);
    // Every chunk a client writes then carries its sender's credentials (accepted sockets
    // inherit the option), so who wrote the request can be checked, not only who connected.
    if (int on = 1; ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        int error = errno;
        ::close(fd);
        return systemError("socket", error);
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address->address), address->length) != 0) {
        int error = errno;
        ::close(fd);
        return systemError("bind", error);
    }
    if (::chmod(socketPath_.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
        int error = errno;
        ::close(fd);
        ::unlink(socketPath_.c_str());
        return systemError("listen", error);
    }
    struct stat info {};
    if (::lstat(socketPath_.c_str(), &info) == 0) socketInode_ = info.st_ino;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    auto source = ReadSource::make(fd, queue_);
    std::weak_ptr<ControlServer> weak = weak_from_this();
    source->setEventHandler([weak] {
        if (auto server = weak.lock()) server->accept();
    });
    source->setCancelHandler([fd] { ::close(fd); });
    source_ = source;
    resting_ = false;
    // Arm one timer now, so the queue's timer machinery exists before descriptors run out.
    queue_->asyncAfter(0, [] {});
    source->resume();
    return {};
}

void ControlServer::stop() {
    std::shared_ptr<ReadSource> source;
    std::uint64_t inode = 0;
    std::map<const Reading*, std::shared_ptr<Reading>> readings;
    {
        std::lock_guard lock(mutex_);
        if (!source_) return;
        source = std::move(source_);
        inode = socketInode_;
        resting_ = false;
        full_ = false;
        readings.swap(readings_);
    }
    source->cancel();
    // Requests still being read are given up: their peers see the connection close.
    if (!readings.empty()) {
        queue_->async([readings = std::move(readings)] {
            for (const auto& [key, reading] : readings) reading->ended = true;
        });
    }
    struct stat info {};
    if (::lstat(socketPath_.c_str(), &info) == 0 && info.st_ino == inode && S_ISSOCK(info.st_mode)) {
        ::unlink(socketPath_.c_str());
    }
}

void ControlServer::accept() {
    try {
        acceptWaiting();
    } catch (...) {
        // Nothing a peer does may end the application; the next event accepts again.
    }
}

void ControlServer::acceptWaiting() {
    std::shared_ptr<ReadSource> source;
    TimeInterval receive = 0, send = 0, backoff = 0;
    const Clock* clock = nullptr;
    {
        std::lock_guard lock(mutex_);
        source = source_;
        receive = requestDeadline_;
        send = replyDeadline_;
        backoff = acceptBackoff_;
        clock = clock_ ? clock_ : &queue_->clock();
    }
    if (!source || source->isCancelled()) return;

    for (;;) {
        int fd = ::accept4(source->fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            int error = errno;
            if (error == EINTR || error == ECONNABORTED) continue;
            if (error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS) {
                // The connection stays in the backlog and the socket stays readable: rest a
                // moment instead of spinning, then take it once descriptors are free again.
                {
                    std::lock_guard lock(mutex_);
                    if (source_ != source || resting_) return;
                    resting_ = true;
                }
                source->suspend();
                std::weak_ptr<ControlServer> weak = weak_from_this();
                auto wake = [weak, source] {
                    auto server = weak.lock();
                    if (!server) return;
                    {
                        std::lock_guard lock(server->mutex_);
                        if (server->source_ != source || !server->resting_) return;
                        server->resting_ = false;
                    }
                    source->resume();
                };
                try {
                    queue_->asyncAfter(backoff, wake);
                } catch (const std::exception&) {
                    // Arming a timer may itself need a descriptor; a thread needs none.
                    std::thread([queue = queue_, backoff, wake] {
                        std::this_thread::sleep_for(std::chrono::duration<double>(backoff));
                        queue->async(wake);
                    }).detach();
                }
            }
            return;  // normally EAGAIN: nothing more waits
        }
        const Nanoseconds acceptedUptime = clock->uptime();
        WallTime acceptedAt = std::chrono::system_clock::now();
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        // The kernel's own timeouts bound each call as well; the deadlines bound the whole.
        (void)setControlSocketTimeouts(fd, receive, send);
        try {
            serve(fd, acceptedAt, acceptedUptime);
        } catch (...) {
            // The connection closed with what serve held; the next one is accepted.
        }
        {
            std::lock_guard lock(mutex_);
            if (full_ || source_ != source) return;  // the rest wait in the backlog
        }
    }
}

void ControlServer::serve(int fd, WallTime acceptedAt, Nanoseconds acceptedUptime) {
    // From here the connection owns the descriptor: it is closed once, on every path,
    // whatever throws.
    std::shared_ptr<ControlServerConnection> connection;
    try {
        connection = std::make_shared<ControlServerConnection>();
    } catch (...) {
        ::close(fd);
        throw;
    }
    connection->fd = fd;
    TimeInterval requestSeconds = 0, replySeconds = 0, recheck = 0;
    const Clock* clock = nullptr;
    std::shared_ptr<ReadSource> listening, full;
    {
        std::lock_guard lock(mutex_);
        requestSeconds = requestDeadline_;
        replySeconds = replyDeadline_;
        recheck = recheck_;
        clock = clock_ ? clock_ : &queue_->clock();
        listening = source_;
        // The peer holds a place from its accept, while its check runs.
        ++checking_;
        if (readings_.size() + checking_ >= maximumRequestsBeingRead && !full_) {
            full_ = true;
            full = source_;
        }
    }
    if (full) full->suspend();
    // Each reply's deadline starts when its writing does. The connection holds the queue,
    // and with it the queue's clock.
    connection->queue = queue_;
    connection->replyDeadline = [clock, recheck, replySeconds] {
        return ControlDeadline::after(*clock, clock->uptime(), replySeconds, recheck);
    };
    connection->note = note_;
    const ControlDeadline requestDeadline = ControlDeadline::after(*clock, acceptedUptime, requestSeconds, recheck);

    // A check reads the peer's files and may take long: it runs beside the others, off the
    // queue, so one peer's check never delays the next peer's, and its outcome comes back here.
    std::weak_ptr<ControlServer> weak = weak_from_this();
    // What the request will show can be read while its peer is checked (see foreseeWaiting).
    std::optional<ControlRequest> foreseen;
    Handle foreseenHandle;
    try {
        foreseenHandle = foreseeWaiting(connection->fd, foreseen);
    } catch (...) {
        // Foreseen once read, as usual.
    }
    Work check = [weak, authorize = authorize_, connection, acceptedAt, requestDeadline, listening,
                  foreseen = std::move(foreseen), foreseenHandle = std::move(foreseenHandle)]() mutable {
        ControlAuthorization authorized = std::unexpected(ControlRefusal{});
        try {
            authorized = authorize(connection->fd, acceptedAt);
        } catch (...) {
            authorized = std::unexpected(unverifiableControlPeer(std::nullopt));
        }
        std::shared_ptr<Reading> reading;
        if (authorized) {
            auto server = weak.lock();
            if (!server) return;  // the connection closes unanswered
            try {
                connection->pid = authorized->pid;
                reading = std::make_shared<Reading>(connection, std::move(*authorized), requestDeadline);
                reading->foreseen = std::move(foreseen);
                reading->foreseenHandle = std::move(foreseenHandle);
                // A client writes its request as it connects, so it is usually here by now: read
                // it, and send its challenge, on this thread, sparing the peer a turn of the
                // queue and one of the socket's watch. A client that is what it claims answers
                // within a round trip, so its answer is waited for a moment and confirmed here
                // too; what hasn't come by then is read on the queue as usual.
                if (server->isListeningOn(listening)) {
                    server->continueReading(reading, true);
                    if (reading->request && !reading->ended && answerComesSoon(*reading) &&
                        server->isListeningOn(listening))
                        server->continueReading(reading, true);
                }
            } catch (...) {
                // Nothing a peer does may end the application; its connection closes.
                if (!reading) return;
                reading->ended = true;
            }
        }
        auto queue = connection->queue;
        queue->async([weak, connection = std::move(connection), authorized = std::move(authorized),
                      reading = std::move(reading), listening = std::move(listening)]() mutable {
            auto server = weak.lock();
            if (!server) return;  // the connection closes unanswered
            try {
                server->checked(connection, authorized ? std::move(reading) : nullptr,
                                authorized ? std::nullopt : std::optional<ControlRefusal>(std::move(authorized.error())),
                                listening);
            } catch (...) {
                // Nothing a peer does may end the application; its connection closes.
            }
        });
    };
    try {
        checks_.submit(std::move(check));
    } catch (...) {
        releaseCheckingPlace();
        throw;
    }
}

bool ControlServer::isListeningOn(const std::shared_ptr<ReadSource>& listening) const {
    std::lock_guard lock(mutex_);
    return source_ != nullptr && source_ == listening;
}

void ControlServer::checked(const std::shared_ptr<ControlServerConnection>& connection,
                            const std::shared_ptr<Reading>& reading, std::optional<ControlRefusal> refusal,
                            const std::shared_ptr<ReadSource>& listening) {
    // A check that ends after the server stopped listening gives its peer up, as stop() does
    // with requests being read.
    if (!isListeningOn(listening)) return releaseCheckingPlace();
    if (refusal) {
        releaseCheckingPlace();
        return refuseConnection(connection, *refusal);
    }
    // Its request was read to its end (handed on, refused or dropped) on the checking thread.
    if (!reading || reading->ended) return releaseCheckingPlace();
    // Its place passes from the check to the reading.
    {
        std::lock_guard lock(mutex_);
        if (checking_ > 0) --checking_;
    }
    startReading(reading);
}

void ControlServer::releaseCheckingPlace() {
    std::shared_ptr<ReadSource> listening;
    {
        std::lock_guard lock(mutex_);
        if (checking_ > 0) --checking_;
        if (full_ && readings_.size() + checking_ < maximumRequestsBeingRead) {
            full_ = false;
            listening = source_;
        }
    }
    if (listening) listening->resume();
}

void ControlServer::startReading(const std::shared_ptr<Reading>& reading) {
    std::shared_ptr<ReadSource> listening;
    {
        std::lock_guard lock(mutex_);
        if (!source_) return;  // stopped meanwhile: the connection closes unread
        readings_.emplace(reading.get(), reading);
        if (readings_.size() + checking_ >= maximumRequestsBeingRead && !full_) {
            full_ = true;
            listening = source_;
        }
    }
    if (listening) listening->suspend();
    std::weak_ptr<ControlServer> weakServer = weak_from_this();
    std::weak_ptr<Reading> weakReading = reading;
    try {
        reading->source = ReadSource::make(reading->connection->fd, queue_);
        reading->source->setEventHandler([weakServer, weakReading] {
            auto server = weakServer.lock();
            auto reading = weakReading.lock();
            if (!server || !reading) return;
            try {
                server->continueReading(reading);
            } catch (...) {
                // Nothing a peer does may end the application; its connection closes.
                server->endReading(reading);
            }
        });
        reading->source->resume();
        checkDeadline(reading);
    } catch (...) {
        endReading(reading);  // gives its place back; the connection closes unread
        throw;
    }
}

bool ControlServer::answerComesSoon(const Reading& reading) {
    // Long enough for a client on a busy machine, short enough that peers which never answer
    // hold a checking thread for little: they are then read on the queue like any slow peer.
    constexpr int waitMilliseconds = 2;
    pollfd watched{reading.connection->fd, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&watched, 1, waitMilliseconds);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

void ControlServer::continueReading(const std::shared_ptr<Reading>& reading, bool checkingThread) {
    if (reading->ended) return;
    const int fd = reading->connection->fd;
    auto body = reading->reader.readAvailable(fd);
    if (!body) return;
    auto failed = [&](const ControlRequestFailure& failure) {
        if (!endReading(reading)) return;
        if (auto* refusal = std::get_if<ControlRefusal>(&failure))
            return refuseConnection(reading->connection, *refusal);
        noteUnreadRequest(*reading->connection, std::get<ControlWireError>(failure));
    };
    if (!*body) return failed(body->error());

    if (!reading->request) {
        auto request = ControlRequest::decoding(**body);
        if (!request) return failed(ControlWireError::malformed());
        if (request->version != kControlProtocolVersion) {
            if (endReading(reading))
                sendReply(reading->connection, ControlReply::versionMismatch(request->version), nullptr);
            return;
        }
        if (reading->peer.process) {
            // The request's bytes may predate the exec that made the peer pass its check: it
            // runs only once the checked process itself answers a fresh challenge, read as
            // the request was.
            const ControlChallenge challenge = ControlChallenge::fresh();
            auto encoded = challenge.encoded();
            if (!encoded) return failed(ControlWireError::malformed());
            // A fresh connection's socket takes a frame this small at once: nothing waits on the peer.
            auto writer = ControlFrameWriter::framing(*encoded);
            if (!writer) return failed(writer.error());
            auto sent = writer->writeAvailable(fd);
            if (!sent) return failed(ControlWireError::timedOut());
            if (!*sent) return failed(sent->error());
            // The peer answers and is confirmed meanwhile: what the request will read can start,
            // unless it started while the peer was checked.
            reading->handle = reading->foreseen == *request ? std::move(reading->foreseenHandle) : foreseenHandle(*request);
            reading->foreseenHandle = nullptr;
            reading->request = std::move(*request);
            reading->nonce = challenge.nonce;
            reading->reader = ControlFrameReader(reading->peer, kControlAnswerLimit);
            return;
        }
        reading->request = std::move(*request);
    } else {
        // Confirming the answer looks at the peer's running process again (its /proc entries),
        // which may take long: off the queue, as its first check, holding its place meanwhile.
        if (endReading(reading, true)) {
            confirm(reading->connection, reading->peer, std::move(reading->nonce), std::move(**body),
                    std::move(*reading->request), std::move(reading->handle), checkingThread);
        }
        return;
    }
    if (endReading(reading)) handOn(handle_, reading->connection, reading->peer, std::move(*reading->request));
}

void ControlServer::confirm(const std::shared_ptr<ControlServerConnection>& connection, const ControlPeer& peer,
                            std::string nonce, std::string answer, ControlRequest request, Handle handle, bool here) {
    std::weak_ptr<ControlServer> weak = weak_from_this();
    Work check = [weak, connection, peer, nonce = std::move(nonce), answer = std::move(answer),
                  request = std::move(request), handle = std::move(handle)]() mutable {
        std::expected<void, ControlRequestFailure> confirmed;
        try {
            confirmed = checkChallengeAnswer(peer, nonce, answer);
        } catch (...) {
            confirmed = std::unexpected(ControlRequestFailure(unverifiableControlPeer(peer.pid)));
        }
        // The outcome is acted on here rather than after a turn of the queue: handing on and
        // replying take no state of the server's but its places, which are counted under its lock.
        auto server = weak.lock();
        if (!server) return;  // the connection closes unanswered
        server->releaseCheckingPlace();
        if (confirmed) return handOn(handle ? handle : server->handle_, connection, peer, std::move(request));
        if (auto* refusal = std::get_if<ControlRefusal>(&confirmed.error()))
            return refuseConnection(connection, *refusal);
        noteUnreadRequest(*connection, std::get<ControlWireError>(confirmed.error()));
    };
    if (here) return check();
    try {
        checks_.submit(std::move(check));
    } catch (...) {
        releaseCheckingPlace();
        throw;
    }
}

void ControlServer::checkDeadline(const std::shared_ptr<Reading>& reading) {
    if (reading->ended) return;
    auto wait = reading->deadline.nextWait();
    if (!wait) {
        if (endReading(reading)) noteUnreadRequest(*reading->connection, ControlWireError::timedOut());
        return;
    }
    std::weak_ptr<ControlServer> weakServer = weak_from_this();
    std::weak_ptr<Reading> weakReading = reading;
    reading->timer = queue_->asyncAfter(*wait / 1000.0, [weakServer, weakReading] {
        auto server = weakServer.lock();
        auto reading = weakReading.lock();
        if (!server || !reading) return;
        try {
            server->checkDeadline(reading);
        } catch (...) {
            server->endReading(reading);
        }
    });
}

bool ControlServer::endReading(const std::shared_ptr<Reading>& reading, bool keepPlace) {
    if (reading->ended) return false;
    reading->ended = true;
    if (reading->source) reading->source->cancel();
    reading->timer.cancel();
    std::shared_ptr<ReadSource> listening;
    {
        std::lock_guard lock(mutex_);
        readings_.erase(reading.get());
        if (keepPlace) ++checking_;
        if (full_ && readings_.size() + checking_ < maximumRequestsBeingRead) {
            full_ = false;
            listening = source_;
        }
    }
    if (listening) listening->resume();
    return true;
}

}  // namespace kelvory
