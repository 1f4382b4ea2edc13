/*
 * Receives, confirms and answers control requests over a socket, with a deadline on the waiting.
 * The frame reader and writer keep their progress between calls and return nothing when the socket
 * isn't ready; the loops around them poll and call again until the frame is complete or time is
 * up. The sender of each received chunk is checked before its bytes count. A request must be read
 * whole before it is confirmed, because the challenge proves something only if it is sent after
 * the request.
 */
#include "control/ControlConnection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "control/ControlChallenge.hpp"
#include "platform/foundation/SocketControlMessages.hpp"

namespace kelvory {

// Only a pointer to the clock is kept, so the clock has to outlive the deadline.
ControlDeadline ControlDeadline::after(const Clock& clock, Nanoseconds start, TimeInterval seconds,
                                       TimeInterval recheck) {
    return {&clock, start + toNanoseconds(seconds), recheck};
}

std::optional<int> ControlDeadline::nextWait() const {
    const Nanoseconds left = at - clock->uptime();
    if (left <= Nanoseconds{0}) return std::nullopt;
    // The wait is cut to the recheck interval so the clock is read again at least that often: with
    // 0.25 s left and a recheck of 0.1 it is 100 ms. Rounding up matters near the end, where 0.4
    // ms gives 1 ms; rounded down to 0, poll() would spin.
    const double seconds = std::min(toSeconds(left), std::max(recheck, 0.001));
    return std::max(1, static_cast<int>(std::ceil(seconds * 1000)));
}

namespace {

// Waits until the descriptor is ready for `events` or the deadline passes.
ControlWireResult<void> waitFor(int fd, short events, const ControlDeadline& deadline) {
    for (;;) {
        auto wait = deadline.nextWait();
        if (!wait) return std::unexpected(ControlWireError::timedOut());
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, *wait);
        if (ready > 0) return {};  // readable, writable, or an error the next call reports
        // A result of 0 means only that this slice of the wait ran out. Like an interruption it
        // goes round again, and nextWait() decides whether the deadline has passed.
        if (ready < 0 && errno != EINTR) return std::unexpected(ControlWireError::system(errno));
    }
}

// Room for the sender's credentials and for as many descriptors as one message can pass,
// so none stays with the kernel: every one that arrives is closed here.
constexpr std::size_t kMaxPassedDescriptors = 253;  // the kernel's SCM_MAX_FD
constexpr std::size_t kControlSpace = CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * kMaxPassedDescriptors);

struct Chunk {
    std::size_t size = 0;
    std::optional<std::int32_t> sender;  // none without credentials
};

// One receive of at most `count` bytes, without waiting (none when nothing is there yet);
// the kernel never joins bytes of two senders in one.
ControlWireResult<std::optional<Chunk>> receiveChunk(int fd, char* into, std::size_t count) {
    for (;;) {
        // Made anew for each attempt because recvmsg() writes to both the buffer and the message
        // header. The alignment is needed since the bytes are read back as cmsghdr records.
        alignas(cmsghdr) std::array<char, kControlSpace> control{};
        iovec vector{into, count};
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        // Passed descriptors arrive marked close-on-exec, so a program started by another thread
        // in the meantime can't inherit them.
        const ssize_t received = ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (received < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Chunk>();
            return std::unexpected(ControlWireError::system(errno));
        }
        // The control messages are taken before the test for end of stream, so whatever came along
        // is dealt with on that path too. A size of 0 can only mean a closed connection, as the
        // reader always asks for at least one byte.
        Chunk chunk{static_cast<std::size_t>(received), takeSocketControlMessages(message)};
        if (received == 0) return std::unexpected(ControlWireError::closed());
        return std::optional<Chunk>(chunk);
    }
}

}  // namespace

ControlFrameReader::ControlFrameReader(ControlPeer peer, std::uint32_t limit)
    : peer_(std::move(peer)), limit_(limit), bytes_(kControlFrameHeaderSize, '\0') {}

// The size of the buffer is the target: first just the header, then header plus body once the
// length is known. No more than that is requested, so bytes of a following message stay in the
// socket. An empty body ends the loop right after the header. Once the frame is complete, a
// further call returns the same body without reading.
std::optional<ControlFrameReader::Result> ControlFrameReader::readAvailable(int fd) {
    using Failure = std::unexpected<ControlRequestFailure>;
    while (have_ < bytes_.size()) {
        auto chunk = receiveChunk(fd, bytes_.data() + have_, bytes_.size() - have_);
        if (!chunk) return Failure(chunk.error());
        if (!*chunk) return std::nullopt;  // the rest hasn't come yet
        // Checked for each chunk, not once per frame, because another process holding the same
        // socket could supply the later bytes.
        if (auto refusal = refusalForSender(peer_, (*chunk)->sender)) return Failure(std::move(*refusal));
        have_ += (*chunk)->size;
        if (!knowsLength_ && have_ == kControlFrameHeaderSize) {
            knowsLength_ = true;
            std::array<std::uint8_t, kControlFrameHeaderSize> header{};
            for (std::size_t i = 0; i < header.size(); ++i) header[i] = static_cast<std::uint8_t>(bytes_[i]);
            const std::uint32_t length = controlFrameLength(header);
            // Compared before the buffer grows, so a huge claimed length costs no memory. A length
            // equal to the limit passes.
            if (length > limit_) return Failure(ControlWireError::tooLarge(length));
            bytes_.resize(kControlFrameHeaderSize + length);
        }
    }
    return Result(bytes_.substr(kControlFrameHeaderSize));
}

std::expected<std::string, ControlRequestFailure> receiveCheckedFrame(int fd, const ControlPeer& peer,
                                                                     const ControlDeadline& deadline,
                                                                     std::uint32_t limit) {
    ControlFrameReader reader(peer, limit);
    for (;;) {
        // Reading comes before waiting, so a frame that is already there is accepted even if the
        // deadline has just passed.
        if (auto result = reader.readAvailable(fd)) return std::move(*result);
        if (auto ready = waitFor(fd, POLLIN, deadline); !ready) return std::unexpected(ready.error());
    }
}

std::expected<ControlRequest, ControlRequestFailure> receiveCheckedRequest(int fd, const ControlPeer& peer,
                                                                          const ControlDeadline& deadline,
                                                                          std::uint32_t limit) {
    using Failure = std::unexpected<ControlRequestFailure>;
    auto body = receiveCheckedFrame(fd, peer, deadline, limit);
    if (!body) return Failure(std::move(body.error()));
    auto request = ControlRequest::decoding(*body);
    if (!request) return Failure(ControlWireError::malformed());
    return std::move(*request);
}

std::expected<void, ControlRequestFailure> confirmCheckedRequest(int fd, const ControlPeer& peer,
                                                                 const ControlDeadline& deadline) {
    using Failure = std::unexpected<ControlRequestFailure>;
    // Only a peer with a process goes through the confirmation round; for others the request
    // stands as received.
    if (!peer.process) return {};
    const ControlChallenge challenge = ControlChallenge::fresh();
    auto encoded = challenge.encoded();
    if (!encoded) return Failure(ControlWireError::malformed());
    if (auto sent = writeControlMessage(*encoded, fd, deadline); !sent) return Failure(sent.error());
    // The answer passes the same sender check as the request, and it shares one deadline with the
    // sending of the challenge, so the round as a whole is bounded.
    auto body = receiveCheckedFrame(fd, peer, deadline, kControlAnswerLimit);
    if (!body) return Failure(std::move(body.error()));
    return checkChallengeAnswer(peer, challenge.nonce, *body);
}

std::expected<void, ControlRequestFailure> checkChallengeAnswer(const ControlPeer& peer, std::string_view nonce,
                                                                std::string_view body) {
    using Failure = std::unexpected<ControlRequestFailure>;
    auto answer = ControlChallengeAnswer::decoding(body);
    if (!answer) return Failure(ControlWireError::malformed());
    std::optional<std::int32_t> pid;
    // A pid of 0 or less names no single process, so the refusal then carries none.
    if (peer.pid > 0) pid = peer.pid;
    // A body that can't be decoded is a wire error, while a readable but different nonce is a
    // refusal. The integrity check runs only after the nonce has matched, and so after the client
    // has shown that it read the challenge.
    if (answer->nonce != nonce) return Failure(ControlRefusal{"the client didn't confirm its request", pid});
    if (auto refusal = refusalForIntegrity(peer)) return Failure(std::move(*refusal));
    return {};
}

ControlWireResult<ControlFrameWriter> ControlFrameWriter::framing(std::string_view body) {
    auto frame = controlFrame(body);
    if (!frame) return std::unexpected(frame.error());
    return ControlFrameWriter(std::move(*frame));
}

// Returns nothing when the socket is full, otherwise success or the error. If 60 bytes of a
// 100-byte frame are taken, the next call goes on at byte 60, so the same writer must be used
// until the frame is done.
std::optional<ControlWireResult<void>> ControlFrameWriter::writeAvailable(int fd) {
    while (written_ < frame_.size()) {
        const ssize_t sent =
            ::send(fd, frame_.data() + written_, frame_.size() - written_, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            written_ += static_cast<std::size_t>(sent);
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return std::nullopt;
        } else {
            // A send() that returns 0 sets no errno, so EPIPE stands in for whatever an earlier
            // call left there.
            return std::unexpected(ControlWireError::system(sent < 0 ? errno : EPIPE));
        }
    }
    return ControlWireResult<void>();
}

ControlWireResult<void> writeControlMessage(std::string_view body, int fd, const ControlDeadline& deadline) {
    auto writer = ControlFrameWriter::framing(body);
    if (!writer) return std::unexpected(writer.error());
    for (;;) {
        // The first attempt is made without polling, so a short message usually goes out in one
        // call.
        if (auto done = writer->writeAvailable(fd)) return *done;
        if (auto ready = waitFor(fd, POLLOUT, deadline); !ready) return ready;
    }
}

}  // namespace kelvory
