#include "simmac/Connection.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kelvory::simmac {

using nlohmann::json;

struct Connection::Reply {
    bool done = false;
    json message;
};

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
    return std::unique_ptr<Connection>(new Connection(fd, path));
}

Connection::Connection(int fd, std::string path)
    : fd_(fd), path_(std::move(path)), events_(std::make_unique<std::deque<json>>()), alive_(std::make_shared<std::atomic<bool>>(true)) {
    reader_ = std::thread([this] { readLoop(); });
    dispatcher_ = std::thread([this] { dispatchLoop(); });
}

Connection::~Connection() {
    alive_->store(false);
    ::shutdown(fd_, SHUT_RDWR);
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
    ::close(fd_);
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
    std::string buffer;
    char chunk[16384];
    for (;;) {
        const auto n = ::recv(fd_, chunk, sizeof(chunk), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (auto end = buffer.find('\n', start); end != std::string::npos; end = buffer.find('\n', start)) {
            auto message = json::parse(buffer.begin() + static_cast<std::ptrdiff_t>(start),
                                       buffer.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
            start = end + 1;
            if (!message.is_object()) continue;
            std::lock_guard lock(mutex_);
            if (message.contains("event")) {
                events_->push_back(std::move(message));
                eventsReady_.notify_one();
            } else if (auto id = message.find("id"); id != message.end() && id->is_number_integer()) {
                auto at = pending_.find(id->get<std::int64_t>());
                if (at != pending_.end()) {
                    at->second->done = true;
                    at->second->message = std::move(message);
                    replied_.notify_all();
                }
            }
        }
        buffer.erase(0, start);
    }
    std::lock_guard lock(mutex_);
    closed_ = true;
    replied_.notify_all();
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

std::expected<json, SimmacError> Connection::request(const json& request, TimeInterval timeout) {
    return exchange(request, timeout, -1);
}

std::expected<json, SimmacError> Connection::requestPassing(const json& request, int descriptor, TimeInterval timeout) {
    if (descriptor < 0) return std::unexpected(SimmacError{SimmacError::Kind::refused, "no descriptor to pass"});
    return exchange(request, timeout, descriptor);
}

std::expected<json, SimmacError> Connection::exchange(const json& request, TimeInterval timeout, int descriptor) {
    if (!request.is_object()) return std::unexpected(SimmacError{SimmacError::Kind::protocol, "a request is a JSON object"});
    const std::string op = request.value("op", "");
    auto reply = std::make_shared<Reply>();
    std::int64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return std::unexpected(SimmacError{SimmacError::Kind::closed, "simmac closed the connection at " + path_});
        id = nextID_++;
        pending_[id] = reply;
    }
    json message = request;
    message["id"] = id;
    if (descriptor >= 0) message["passes"] = true;
    if (!send(message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n", descriptor)) {
        std::lock_guard lock(mutex_);
        pending_.erase(id);
        return std::unexpected(SimmacError{SimmacError::Kind::closed, "simmac closed the connection at " + path_});
    }
    std::unique_lock lock(mutex_);
    const bool answered = replied_.wait_for(lock, std::chrono::duration<double>(timeout), [&] { return reply->done || closed_; });
    pending_.erase(id);
    if (!reply->done) {
        if (closed_) return std::unexpected(SimmacError{SimmacError::Kind::closed, "simmac closed the connection at " + path_});
        (void)answered;
        return std::unexpected(SimmacError{SimmacError::Kind::timeout, fmt::format("simmac did not answer “{}” within {} s", op, timeout)});
    }
    const auto& m = reply->message;
    if (m.value("ok", false)) return m.contains("result") ? m["result"] : json(nullptr);
    return std::unexpected(SimmacError{SimmacError::Kind::refused, m.value("error", "simmac refused the request"), m.value("code", 0)});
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
    if (tellServer) (void)request({{"op", "subscribe"}, {"events", {pattern}}});
    std::weak_ptr<std::atomic<bool>> alive = alive_;
    return Subscription([this, alive, id] {
        if (auto flag = alive.lock(); flag && flag->load()) unsubscribe(id);
    });
}

void Connection::unsubscribe(int id) {
    std::lock_guard lock(subscribersMutex_);
    std::erase_if(subscribers_, [&](const Subscriber& s) { return s.id == id; });
}

}  // namespace kelvory::simmac
