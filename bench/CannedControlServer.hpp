/*
 * The constructor binds and listens on the caller's thread and starts the serving thread last, so
 * once it returns isListening() is settled and a client can already connect. The thread then takes
 * one connection at a time, and further clients wait in the listen backlog. Each message in either
 * direction is a four-byte big-endian length followed by the body. The destructor ends the loop,
 * joins the thread and only then closes the listener.
 */
#pragma once

// The least a control server can do, for the benchmarks to take as the floor of serving a
// request: on its own thread it accepts a connection, reads the request's frame, sends a
// challenge, reads the answer and sends a reply fixed in advance, with none of the peer checks
// or the work of the command.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

namespace kelvory::bench {

class CannedControlServer {
public:
    CannedControlServer(std::string path, std::string reply) : path_(std::move(path)), reply_(std::move(reply)) {
        ::unlink(path_.c_str());
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The path must leave room for its terminating zero, which the copy below includes: with
        // Linux's 108-byte sun_path the longest that fits has 107 bytes.
        if (path_.size() >= sizeof address.sun_path) return;
        std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 8) != 0) {
            stopListening();
            return;
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~CannedControlServer() {
        stopping_ = true;
        // Shutting the socket down wakes a thread blocked in accept4, which the flag alone can't
        // do. Closing waits until after the join, so the descriptor's number can't be reused while
        // serve() still holds it.
        if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        stopListening();
        ::unlink(path_.c_str());
    }
    // The running thread holds this object's address, so it can't be copied or moved.
    CannedControlServer(const CannedControlServer&) = delete;
    CannedControlServer& operator=(const CannedControlServer&) = delete;

    bool isListening() const { return listener_ >= 0; }

private:
    void stopListening() {
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
    }

    static bool sendFrame(int fd, const std::string& body) {
        const auto length = static_cast<std::uint32_t>(body.size());
        const unsigned char header[4] = {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
                                         static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
        // Header and body share one buffer, so no separate small write precedes the body. A
        // 300-byte body gets the header 0, 0, 1, 44.
        std::string frame(reinterpret_cast<const char*>(header), 4);
        frame += body;
        std::size_t sent = 0;
        while (sent < frame.size()) {
            // send may take only part of the frame, hence the loop. MSG_NOSIGNAL turns a departed
            // client into an error here instead of a SIGPIPE that would end the benchmark.
            const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    static bool receiveExactly(int fd, char* bytes, std::size_t length) {
        while (length > 0) {
            const ssize_t n = ::recv(fd, bytes, length, 0);
            if (n <= 0) return false;
            bytes += n;
            length -= static_cast<std::size_t>(n);
        }
        return true;
    }

    // The body is read and dropped, but it must be consumed whole for the next header to be found
    // where it starts.
    static bool receiveFrame(int fd) {
        unsigned char header[4];
        if (!receiveExactly(fd, reinterpret_cast<char*>(header), 4)) return false;
        const std::uint32_t length = std::uint32_t(header[0]) << 24 | std::uint32_t(header[1]) << 16 |
                                     std::uint32_t(header[2]) << 8 | std::uint32_t(header[3]);
        if (length > (1u << 20)) return false;
        std::string body(length, '\0');
        return receiveExactly(fd, body.data(), length);
    }

    // A failed step skips the rest of that exchange, and the loop goes on to the next connection.
    void serve() {
        while (!stopping_) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (stopping_ || errno != EINTR) return;
                continue;
            }
            (void)(receiveFrame(fd) && sendFrame(fd, R"({"challenge":"5e1f0a","ok":false,"refused":false})") &&
                   receiveFrame(fd) && sendFrame(fd, reply_));
            ::close(fd);
        }
    }

    std::string path_;
    std::string reply_;
    // Written only before the thread starts and after it is joined, so it needs no lock; -1 means
    // not listening.
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace kelvory::bench
