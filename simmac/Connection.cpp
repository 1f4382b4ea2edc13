#include "simmac/Connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "simmac/BinaryFrame.hpp"
#include "simmac/ReplyLine.hpp"

namespace kelvory::simmac {

using nlohmann::json;

struct Connection::Reply {
    bool done = false;
    json message;
    std::optional<BinaryFrame> frame;  // the reply to a binary request
};

namespace {

// A request as one line with its id; `passes`: a descriptor goes beside it.
std::string requestLine(const json& request, std::int64_t id, bool passes = false) {
    json message = request;
    message["id"] = id;
    if (passes) message["passes"] = true;
    return message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace

std::expected<std::unique_ptr<Connection>, SimmacError> Connection::open(const std::string& path) {
    const SimmacError notRunning{SimmacError::Kind::notRunning, "simmac is not running at " + path + " (start it with: simmac serve)"};
    sockaddr_un address{};
    if (path.size() >= sizeof(address.sun_path))
        return std::unexpected(SimmacError{SimmacError::Kind::notRunning, "the simmac socket path is too long: " + path});
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(notRunning);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return std::unexpected(notRunning);
    }
    auto connection = std::unique_ptr<Connection>(new Connection(fd, path));
    connection->offerWake();
    return connection;
}

Connection::Connection(int fd, std::string path)
    : fd_(fd), path_(std::move(path)), events_(std::make_unique<std::deque<json>>()),
      kept_(std::make_unique<std::map<std::string, json>>()), alive_(std::make_shared<std::atomic<bool>>(true)) {
    // How often a requester waiting for its reply looks at its deadline.
    const timeval deadlineCheck{0, 10'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &deadlineCheck, sizeof(deadlineCheck));
    watch_ = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.fd = fd_;
    if (watch_ >= 0) ::epoll_ctl(watch_, EPOLL_CTL_ADD, fd_, &event);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (watch_ >= 0 && wake_ >= 0) {
        epoll_event woken{};
        woken.events = EPOLLIN;
        woken.data.fd = wake_;
        ::epoll_ctl(watch_, EPOLL_CTL_ADD, wake_, &woken);
    }
    reader_ = std::thread([this] { readLoop(); });
    dispatcher_ = std::thread([this] { dispatchLoop(); });
}

Connection::~Connection() {
    alive_->store(false);
    ::shutdown(fd_, SHUT_RDWR);
    {
        std::lock_guard lock(mutex_);
        wokenByServer_ = false;
        watchForReader(true);  // the end of the stream wakes it
    }
    if (reader_.joinable()) reader_.join();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    eventsReady_.notify_all();
    if (dispatcher_.joinable()) {
        // A handler may drop its own connection; the dispatcher then finishes by itself.
        if (dispatcher_.get_id() == std::this_thread::get_id())
            dispatcher_.detach();
        else
            dispatcher_.join();
    }
    if (watch_ >= 0) ::close(watch_);
    if (wake_ >= 0) ::close(wake_);
    ::close(fd_);
}

void Connection::watchForReader(bool on) {
    // Woken by the server, the reader never watches the socket itself.
    if (watch_ < 0 || wokenByServer_) return;
    epoll_event event{};
    event.events = on ? EPOLLIN | EPOLLONESHOT : 0;
    event.data.fd = fd_;
    ::epoll_ctl(watch_, EPOLL_CTL_MOD, fd_, &event);
}

std::int64_t Connection::takeID() {
    // A binary frame carries 32 bits of the id.
    if (nextID_ > 0xFFFFFFFF) nextID_ = 1;
    return nextID_++;
}

void Connection::offerWake() {
    if (watch_ < 0 || wake_ < 0) return;
    auto reply = std::make_shared<Reply>();
    std::int64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        id = takeID();
        wakeOffer_ = id;
        pending_[id] = reply;
    }
    // Not waited for: whoever reads its reply next switches the reader over (see route).
    json message = {{"op", "events.wake"}, {"id", id}, {"passes", true}};
    if (!send(message.dump() + "\n", wake_)) {
        std::lock_guard lock(mutex_);
        pending_.erase(id);
    }
}

bool Connection::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

bool Connection::send(const std::string& line, int descriptor) {
    std::lock_guard lock(writeMutex_);
    std::size_t sent = 0;
    if (descriptor >= 0) {
        // The descriptor rides with the line's first bytes, so it is there when the line is read.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        iovec io{const_cast<char*>(line.data()), line.size()};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &descriptor, sizeof(int));
        ssize_t n;
        do n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        sent = static_cast<std::size_t>(n);
    }
    while (sent < line.size()) {
        const auto n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

void Connection::readLoop() {
    for (;;) {
        // Waits without the turn, woken only while no requester reads (see watchForReader).
        int n = 0;
        if (watch_ >= 0) {
            epoll_event event{};
            n = ::epoll_wait(watch_, &event, 1, -1);
            if (n > 0 && event.data.fd == wake_) {
                std::uint64_t count = 0;
                (void)!::read(wake_, &count, sizeof count);
            }
        } else {
            pollfd ready{fd_, POLLIN, 0};
            n = ::poll(&ready, 1, -1);
        }
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        {
            std::unique_lock lock(mutex_);
            replied_.wait(lock, [&] { return !reading_ || closed_; });
            if (closed_) return;
            reading_ = true;
        }
        const bool open = drain();
        std::lock_guard lock(mutex_);
        reading_ = false;
        if (!open) closed_ = true;
        watchForReader(true);
        replied_.notify_all();
        if (closed_) return;
    }
    std::lock_guard lock(mutex_);
    closed_ = true;
    replied_.notify_all();
}

bool Connection::drain() {
    const std::size_t before = buffer_.size();
    char chunk[16384];
    for (;;) {
        const auto n = ::recv(fd_, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        // A short read took all there was; what comes later wakes a reader again.
        if (static_cast<std::size_t>(n) < sizeof(chunk)) break;
    }
    if (buffer_.size() > before) route();
    return true;
}

bool Connection::readUntil(std::chrono::steady_clock::time_point deadline, bool& timedOut) {
    timedOut = false;
    char chunk[16384];
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) return timedOut = true, true;
        // A blocking read (the socket's receive time-out brings it back to look at the deadline):
        // the reply costs one system call, not a poll and a read.
        const auto n = ::recv(fd_, chunk, sizeof(chunk), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        route();
        return static_cast<std::size_t>(n) < sizeof(chunk) || drain();
    }
}

void Connection::route() {
    std::vector<json> messages;
    std::vector<BinaryFrame> frames;
    std::size_t start = 0;
    while (start < buffer_.size()) {
        const std::string_view rest = std::string_view(buffer_).substr(start);
        if (BinaryFrame::startsFrame(rest)) {
            std::size_t used = 0;
            bool tooLong = false;
            auto frame = BinaryFrame::decoding(rest, used, tooLong);
            if (tooLong) {
                // Not a stream this side can follow any more: what is left is dropped.
                start = buffer_.size();
                break;
            }
            if (!frame) break;
            frames.push_back(std::move(*frame));
            start += used;
            continue;
        }
        const auto end = rest.find('\n');
        if (end == std::string_view::npos) break;
        // What answers a posted request is dropped unread (a start posts dozens).
        if (auto id = leadingReplyID(rest.substr(0, end))) {
            std::lock_guard lock(mutex_);
            if (unawaited_.erase(*id)) {
                start += end + 1;
                continue;
            }
        }
        auto message = json::parse(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
        if (message.is_object()) messages.push_back(std::move(message));
        start += end + 1;
    }
    buffer_.erase(0, start);
    if (messages.empty() && frames.empty()) return;
    std::lock_guard lock(mutex_);
    bool replies = false;
    for (auto& message : messages) {
        if (message.contains("event")) {
            if (message["event"] == "permission.changed") {
                kept_->clear();
                ++keptGeneration_;
            }
            events_->push_back(std::move(message));
            eventsReady_.notify_one();
        } else if (auto id = message.find("id"); id != message.end() && id->is_number_integer()) {
            if (unawaited_.erase(id->get<std::int64_t>())) continue;
            auto at = pending_.find(id->get<std::int64_t>());
            if (at != pending_.end() && at->first == wakeOffer_) {
                // From here on the server signals the eventfd after each event it sends: the
                // reader waits on that alone, and a request no longer turns it off and on.
                pending_.erase(at);
                if (message.value("ok", false)) {
                    watchForReader(false);
                    wokenByServer_ = true;
                }
            } else if (at != pending_.end()) {
                at->second->done = true;
                at->second->message = std::move(message);
                replies = true;
            }
        }
    }
    for (auto& frame : frames) {
        auto at = pending_.find(frame.id);
        if (at == pending_.end()) continue;
        at->second->done = true;
        at->second->frame = std::move(frame);
        replies = true;
    }
    if (replies) replied_.notify_all();
}

void Connection::dispatchLoop() {
    for (;;) {
        json event;
        {
            std::unique_lock lock(mutex_);
            eventsReady_.wait(lock, [&] { return stopping_ || !events_->empty(); });
            if (stopping_) return;
            event = std::move(events_->front());
            events_->pop_front();
        }
        std::vector<EventHandler> handlers;
        {
            std::lock_guard lock(subscribersMutex_);
            for (const auto& s : subscribers_)
                if (matches(s.pattern, event.value("event", ""))) handlers.push_back(s.handler);
        }
        for (const auto& handler : handlers) handler(event);
    }
}

bool Connection::keptAnswer(const json& request, std::string& key, json& answer) {
    const auto op = request.is_object() ? request.value("op", "") : "";
    if (op == "ax.trusted" && request.value("prompt", false) != true) key = op;
    else if (op == "permission.get" && !request.contains("executable")) key = op;
    else return false;
    std::unique_lock lock(mutex_);
    if (!watchingPermissions_) return false;
    if (reading_) return false;  // a reader may be holding a change not yet routed: ask
    // Whatever simmac sent before now is routed first, so a change already on its way counts.
    reading_ = true;
    lock.unlock();
    const bool open = drain();
    lock.lock();
    reading_ = false;
    if (!open) closed_ = true;
    replied_.notify_all();
    auto at = kept_->find(key);
    if (closed_ || at == kept_->end()) return false;
    answer = at->second;
    return true;
}

std::expected<json, SimmacError> Connection::request(const json& request, TimeInterval timeout) {
    std::string key;
    json answer;
    if (keptAnswer(request, key, answer)) return answer;
    if (key.empty()) return exchange(request, timeout, -1);
    std::uint64_t generation = 0;
    bool watch = false;
    {
        std::lock_guard lock(mutex_);
        watch = !watchingPermissions_;
        generation = keptGeneration_;
    }
    if (watch) {
        // The event that drops kept answers must reach this connection before one is kept: the
        // server takes requests in order, so its events flow before it answers the one below.
        if (!post({{"op", "subscribe"}, {"events", {"permission.changed"}}})) return exchange(request, timeout, -1);
        std::lock_guard lock(mutex_);
        watchingPermissions_ = true;
        generation = keptGeneration_;
    }
    auto reply = exchange(request, timeout, -1);
    if (reply) {
        std::lock_guard lock(mutex_);
        // A change routed meanwhile may be newer than the answer: keep nothing then.
        if (generation == keptGeneration_) (*kept_)[key] = *reply;
    }
    return reply;
}

std::expected<json, SimmacError> Connection::requestPassing(const json& request, int descriptor, TimeInterval timeout) {
    if (descriptor < 0) return std::unexpected(SimmacError{SimmacError::Kind::refused, "no descriptor to pass"});
    return exchange(request, timeout, descriptor);
}

std::shared_ptr<Connection::Reply> Connection::await(const std::function<std::string(std::int64_t id)>& encode, int descriptor,
                                                    TimeInterval timeout, SimmacError::Kind& why) {
    auto reply = std::make_shared<Reply>();
    std::int64_t id = 0;
    bool turn = false;  // this thread holds the read turn
    {
        std::lock_guard lock(mutex_);
        if (closed_) return why = SimmacError::Kind::closed, nullptr;
        id = takeID();
        pending_[id] = reply;
        // The turn is taken before the request goes, so a reply that comes at once finds the
        // background reader already off the socket (else it wakes for nothing).
        if (!reading_) {
            reading_ = true;
            watchForReader(false);
            turn = true;
        }
    }
    const bool sent = send(encode(id), descriptor);
    std::unique_lock lock(mutex_);
    auto giveTurnBack = [&] {
        reading_ = false;
        watchForReader(true);
        replied_.notify_all();
        turn = false;
    };
    if (!sent) {
        pending_.erase(id);
        if (turn) giveTurnBack();
        return why = SimmacError::Kind::closed, nullptr;
    }
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(std::max(timeout, 0.0)));
    while (!reply->done && !closed_) {
        if (!turn) {
            if (reading_) {
                // Another thread reads; it hands over the reply, or the turn when it is done.
                if (replied_.wait_until(lock, deadline) == std::cv_status::timeout && !reply->done) break;
                continue;
            }
            // While this thread waits on the socket, the background reader is not woken by it: one
            // thread wakes for the reply, and it is this one.
            reading_ = true;
            watchForReader(false);
            turn = true;
        }
        lock.unlock();
        bool timedOut = false;
        const bool open = readUntil(deadline, timedOut);
        lock.lock();
        if (!open) closed_ = true;
        giveTurnBack();
        if (timedOut && !reply->done) break;
    }
    if (turn) giveTurnBack();
    pending_.erase(id);
    if (reply->done) return reply;
    why = closed_ ? SimmacError::Kind::closed : SimmacError::Kind::timeout;
    return nullptr;
}

std::expected<json, SimmacError> Connection::exchange(const json& request, TimeInterval timeout, int descriptor) {
    if (!request.is_object()) return std::unexpected(SimmacError{SimmacError::Kind::protocol, "a request is a JSON object"});
    auto why = SimmacError::Kind::closed;
    auto reply = await(
        [&](std::int64_t id) {
            return requestLine(request, id, descriptor >= 0);
        },
        descriptor, timeout, why);
    if (!reply) {
        if (why == SimmacError::Kind::closed)
            return std::unexpected(SimmacError{SimmacError::Kind::closed, "simmac closed the connection at " + path_});
        return std::unexpected(
            SimmacError{SimmacError::Kind::timeout, fmt::format("simmac did not answer “{}” within {} s", request.value("op", ""), timeout)});
    }
    // The reply is this call's alone by now: its result is moved out, not copied.
    auto& m = reply->message;
    if (reply->frame) return std::unexpected(SimmacError{SimmacError::Kind::protocol, "simmac answered a JSON request in binary"});
    if (m.value("ok", false)) {
        auto result = m.find("result");
        return result != m.end() ? std::move(*result) : json(nullptr);
    }
    return std::unexpected(SimmacError{SimmacError::Kind::refused, m.value("error", "simmac refused the request"), m.value("code", 0)});
}

std::expected<std::vector<std::uint8_t>, SimmacError> Connection::requestBinary(std::uint8_t kind, std::span<const std::uint8_t> payload,
                                                                                TimeInterval timeout) {
    if (payload.size() > BinaryFrame::maximumPayload)
        return std::unexpected(SimmacError{SimmacError::Kind::protocol, "a binary request this long has no frame"});
    auto why = SimmacError::Kind::closed;
    auto reply = await(
        [&](std::int64_t id) { return BinaryFrame::encoding(kind, BinaryFrame::answered, static_cast<std::uint32_t>(id), payload); },
        -1, timeout, why);
    if (!reply) {
        if (why == SimmacError::Kind::closed)
            return std::unexpected(SimmacError{SimmacError::Kind::closed, "simmac closed the connection at " + path_});
        return std::unexpected(SimmacError{SimmacError::Kind::timeout, fmt::format("simmac did not answer a binary request within {} s", timeout)});
    }
    if (!reply->frame) return std::unexpected(SimmacError{SimmacError::Kind::protocol, "simmac answered a binary request in JSON"});
    auto& frame = *reply->frame;
    if (frame.status == BinaryFrame::answered) return std::move(frame.payload);
    if (frame.status == BinaryFrame::refused)
        return std::unexpected(SimmacError{SimmacError::Kind::refused, std::string(frame.payload.begin(), frame.payload.end())});
    return std::unexpected(SimmacError{SimmacError::Kind::protocol, "simmac has no binary request of kind " + std::to_string(kind)});
}

Subscription Connection::subscribe(const std::string& pattern, EventHandler handler) {
    int id = 0;
    bool tellServer = false;
    {
        std::lock_guard lock(subscribersMutex_);
        id = nextSubscriber_++;
        subscribers_.push_back({id, pattern, std::move(handler)});
        tellServer = serverPatterns_.insert(pattern).second;
    }
    // Nothing waits for the server's yes: its events come from the moment it reads the request,
    // which is before it answers anything asked after, and a start that subscribes to dozens of
    // events pays no round trip for each.
    if (tellServer) (void)post({{"op", "subscribe"}, {"events", {pattern}}});
    std::weak_ptr<std::atomic<bool>> alive = alive_;
    return Subscription([this, alive, id] {
        if (auto flag = alive.lock(); flag && flag->load()) unsubscribe(id);
    });
}

bool Connection::post(const json& request) {
    std::int64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        id = takeID();
        unawaited_.insert(id);
    }
    if (send(requestLine(request, id))) return true;
    std::lock_guard lock(mutex_);
    unawaited_.erase(id);
    return false;
}

void Connection::unsubscribe(int id) {
    std::lock_guard lock(subscribersMutex_);
    std::erase_if(subscribers_, [&](const Subscriber& s) { return s.id == id; });
}

}  // namespace kelvory::simmac
