/*
 * Turns a message body into a length-prefixed frame and back, both in memory and over a
 * descriptor. The read and write loops carry on after a short transfer until the whole count has
 * moved, and setControlSocketTimeouts, called beforehand, bounds how long one system call may
 * block. Failures travel up as ControlWireError values, and the request and reply receivers add
 * only the decoding step. A failure partway through a frame leaves the stream in the middle of it,
 * so the connection can't carry another frame afterwards.
 */
#include "control/ControlFraming.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace kelvory {

// Shifting gives the same byte order on any host, which copying the integer's memory would not. A
// length of 65536 (0x00010000) becomes the bytes 0, 1, 0, 0.
std::array<std::uint8_t, kControlFrameHeaderSize> controlFrameHeader(std::uint32_t length) {
    return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

// Each byte is widened to an unsigned 32-bit value first; otherwise it would be promoted to a
// signed int, and a top byte of 128 or more would be shifted into the sign bit. The bytes 0, 0, 1,
// 2 give 258.
std::uint32_t controlFrameLength(std::span<const std::uint8_t, kControlFrameHeaderSize> header) {
    return (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
           (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
}

ControlWireResult<std::string> controlFrame(std::string_view body) {
    // Must come before the narrowing cast: a body of 4294967296 bytes would otherwise be announced
    // with a length of 0.
    if (body.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(ControlWireError::system(EMSGSIZE));
    }
    const auto header = controlFrameHeader(static_cast<std::uint32_t>(body.size()));
    std::string frame(header.begin(), header.end());
    frame.append(body);
    return frame;
}

ControlWireResult<std::string> controlFrameBody(std::string_view bytes, std::uint32_t limit) {
    if (bytes.size() < kControlFrameHeaderSize) return std::unexpected(ControlWireError::closed());
    std::array<std::uint8_t, kControlFrameHeaderSize> header{};
    for (std::size_t i = 0; i < header.size(); ++i) header[i] = static_cast<std::uint8_t>(bytes[i]);
    const std::uint32_t length = controlFrameLength(header);
    // Tested before completeness, so a frame over the limit is tooLarge even when its body is also
    // cut short.
    if (length > limit) return std::unexpected(ControlWireError::tooLarge(length));
    bytes.remove_prefix(kControlFrameHeaderSize);
    // Only body bytes are left by now. With 6 bytes in all and a length of 3, 2 remain and the
    // frame counts as closed.
    if (bytes.size() < length) return std::unexpected(ControlWireError::closed());
    return std::string(bytes.substr(0, length));
}

namespace {

// send() with MSG_NOSIGNAL on a socket; plain write() on anything else (a pipe in a test).
ssize_t writeSome(int fd, const std::uint8_t* data, std::size_t size, bool& isSocket) {
    // The flag belongs to the caller's loop: the first ENOTSOCK clears it, and later rounds go
    // straight to write(). Other send() errors return with errno untouched, because writeAll reads
    // it next.
    if (isSocket) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent >= 0 || errno != ENOTSOCK) return sent;
        isSocket = false;
    }
    return ::write(fd, data, size);
}

}  // namespace

ControlWireResult<void> writeAll(std::span<const std::uint8_t> bytes, int fd) {
    std::size_t written = 0;
    bool isSocket = true;
    // An empty span makes no system call and succeeds, which is how a frame with an empty body
    // ends.
    while (written < bytes.size()) {
        const ssize_t result = writeSome(fd, bytes.data() + written, bytes.size() - written, isSocket);
        if (result > 0) {
            written += static_cast<std::size_t>(result);
        } else if (result == 0) {
            return std::unexpected(ControlWireError::system(errno));
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // The socket's timeout starts anew with each call, so it bounds one wait and not the
            // whole write. The bytes already sent aren't reported, so the caller can't resume from
            // here.
            return std::unexpected(ControlWireError::timedOut());
        } else {
            return std::unexpected(ControlWireError::system(errno));
        }
    }
    return {};
}

ControlWireResult<void> writeAll(std::string_view bytes, int fd) {
    return writeAll(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), fd);
}

ControlWireResult<std::string> readExactly(std::size_t count, int fd) {
    // The whole buffer is allocated before the first byte arrives, so a count taken from a peer
    // has to be checked against a limit first, as readControlMessage does.
    std::string buffer(count, '\0');
    std::size_t received = 0;
    while (received < count) {
        const ssize_t result = ::read(fd, buffer.data() + received, count - received);
        if (result > 0) {
            received += static_cast<std::size_t>(result);
        } else if (result == 0) {
            // The peer ended the stream before the full count; bytes received so far are dropped.
            // A count of 0 never gets here and returns an empty string.
            return std::unexpected(ControlWireError::closed());
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return std::unexpected(ControlWireError::timedOut());
        } else {
            return std::unexpected(ControlWireError::system(errno));
        }
    }
    return buffer;
}

ControlWireResult<void> writeControlMessage(std::string_view body, int fd) {
    if (body.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(ControlWireError::system(EMSGSIZE));
    }
    // Header and body go out separately, which spares the joined copy that controlFrame makes.
    const auto header = controlFrameHeader(static_cast<std::uint32_t>(body.size()));
    if (auto written = writeAll(std::span<const std::uint8_t>(header), fd); !written) return written;
    return writeAll(body, fd);
}

ControlWireResult<std::string> readControlMessage(int fd, std::uint32_t limit) {
    auto headerBytes = readExactly(kControlFrameHeaderSize, fd);
    if (!headerBytes) return std::unexpected(headerBytes.error());
    std::array<std::uint8_t, kControlFrameHeaderSize> header{};
    for (std::size_t i = 0; i < header.size(); ++i) header[i] = static_cast<std::uint8_t>((*headerBytes)[i]);
    const std::uint32_t length = controlFrameLength(header);
    // Keeps an announced length from deciding how much readExactly allocates. The body stays
    // unread in the socket.
    if (length > limit) return std::unexpected(ControlWireError::tooLarge(length));
    return readExactly(length, fd);
}

ControlWireResult<ControlRequest> receiveRequest(int fd, std::uint32_t limit) {
    auto body = readControlMessage(fd, limit);
    if (!body) return std::unexpected(body.error());
    auto request = ControlRequest::decoding(*body);
    if (!request) return std::unexpected(ControlWireError::malformed());
    return std::move(*request);
}

ControlWireResult<ControlReply> receiveReply(int fd, std::uint32_t limit) {
    auto body = readControlMessage(fd, limit);
    if (!body) return std::unexpected(body.error());
    auto reply = ControlReply::decoding(*body);
    if (!reply) return std::unexpected(ControlWireError::malformed());
    return std::move(*reply);
}

namespace {

std::expected<timeval, int> timeValue(TimeInterval seconds) {
    if (!std::isnan(seconds) && seconds == 0) return timeval{};  // no timeout, as the kernel reads 0
    if (!std::isfinite(seconds) || seconds < 0) return std::unexpected(EINVAL);
    // Whole microseconds, at least one for a positive interval; a year is plenty.
    seconds = std::min(seconds, 365.0 * 24 * 3600);
    // Rounding down would turn 0.0000004 s into 0, which means no timeout at all; rounding up
    // gives 1 microsecond. An interval of 2.5 s becomes 2500000, split into 2 seconds and 500000
    // microseconds.
    auto micros = static_cast<long long>(std::ceil(seconds * 1e6));
    timeval value{};
    value.tv_sec = static_cast<time_t>(micros / 1000000);
    value.tv_usec = static_cast<suseconds_t>(micros % 1000000);
    return value;
}

}  // namespace

// Both values are converted before the socket is touched, so an invalid send timeout changes
// nothing. If the second setsockopt fails, the new receive timeout stays in force.
std::expected<void, int> setControlSocketTimeouts(int fd, TimeInterval receive, TimeInterval send) {
    const auto receiveValue = timeValue(receive);
    if (!receiveValue) return std::unexpected(receiveValue.error());
    const auto sendValue = timeValue(send);
    if (!sendValue) return std::unexpected(sendValue.error());
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &*receiveValue, sizeof(timeval)) != 0) {
        return std::unexpected(errno);
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &*sendValue, sizeof(timeval)) != 0) {
        return std::unexpected(errno);
    }
    return {};
}

}  // namespace kelvory
