#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "control/ControlFraming.hpp"
#include "control/ControlPeer.hpp"
#include "platform/dispatch/Clock.hpp"

namespace kelvory {

// One overall deadline for an exchange on a connection (reading a whole request, or
// writing a whole reply), however the peer paces its bytes. It is measured on a clock
// tests can move: no single wait is longer than `recheck`, after which the clock is read
// again.
struct ControlDeadline {
    const Clock* clock = nullptr;
    Nanoseconds at{0};          // on the clock's uptime
    TimeInterval recheck = 1.0;

    static ControlDeadline after(const Clock& clock, Nanoseconds start, TimeInterval seconds, TimeInterval recheck);
    // Milliseconds to wait at most before reading the clock again; none once it has passed.
    std::optional<int> nextWait() const;
};

// Why a request was not taken: its bytes could not be read (dropped without a reply), or
// some of them came from a process other than the accepted peer (refused).
using ControlRequestFailure = std::variant<ControlWireError, ControlRefusal>;

// Reads one frame from an accepted connection whose socket passes credentials as its bytes
// arrive, without ever waiting: each call takes what the socket holds now, so one thread can
// read many connections at once, however slowly each peer writes. The checks are those of
// receiveCheckedRequest.
class ControlFrameReader {
public:
    using Result = std::expected<std::string, ControlRequestFailure>;

    ControlFrameReader(ControlPeer peer, std::uint32_t limit);
    // The frame's body or why it can't be had; none while more bytes are needed.
    std::optional<Result> readAvailable(int fd);

private:
    ControlPeer peer_;
    std::uint32_t limit_;
    std::string bytes_;
    std::size_t have_ = 0;
    bool knowsLength_ = false;
};

// Writes one frame to a connection without ever waiting: each call sends what the socket
// takes now, so one thread can answer many peers at once, however slowly each one reads.
class ControlFrameWriter {
public:
    // A writer of the body's frame; system(EMSGSIZE) for a body too large to frame.
    static ControlWireResult<ControlFrameWriter> framing(std::string_view body);

    // Done, or why the frame can't be written; none while bytes remain for the socket.
    std::optional<ControlWireResult<void>> writeAvailable(int fd);

    std::size_t remaining() const { return frame_.size() - written_; }

private:
    explicit ControlFrameWriter(std::string frame) : frame_(std::move(frame)) {}

    std::string frame_;
    std::size_t written_ = 0;
};

// Reads one request frame from an accepted connection whose socket passes credentials,
// before the deadline. Every chunk must carry the sender's credentials, and the sender must
// be the peer (refusalForSender). Descriptors passed along are closed unread. A length over
// the limit fails before any body byte is read.
std::expected<ControlRequest, ControlRequestFailure> receiveCheckedRequest(int fd, const ControlPeer& peer,
                                                                          const ControlDeadline& deadline,
                                                                          std::uint32_t limit = kControlRequestLimit);

// The same for one frame's body of any kind.
std::expected<std::string, ControlRequestFailure> receiveCheckedFrame(int fd, const ControlPeer& peer,
                                                                     const ControlDeadline& deadline,
                                                                     std::uint32_t limit);

// Checks the body of an answer to the challenge: a wrong nonce, or a client that no longer
// runs only its own code (refusalForIntegrity), is refused; an answer that can't be decoded
// is malformed.
std::expected<void, ControlRequestFailure> checkChallengeAnswer(const ControlPeer& peer, std::string_view nonce,
                                                                std::string_view body);

// For a request from a client whose process the check holds (nothing to do for others):
// sends a fresh challenge and reads the answer before the deadline, from the peer as above.
// A wrong nonce, or a client that no longer runs only its own code (refusalForIntegrity), is
// refused; an answer that can't be read fails as a request does.
std::expected<void, ControlRequestFailure> confirmCheckedRequest(int fd, const ControlPeer& peer,
                                                                 const ControlDeadline& deadline);

// Writes one frame before the deadline: timedOut when it passes, however slowly the peer reads.
ControlWireResult<void> writeControlMessage(std::string_view body, int fd, const ControlDeadline& deadline);

}  // namespace kelvory
