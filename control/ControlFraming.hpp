#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "control/ControlReply.hpp"
#include "control/ControlRequest.hpp"
#include "control/ControlWireError.hpp"
#include "platform/dispatch/Clock.hpp"

namespace kelvory {

// One frame each way: a 4-byte big-endian body length, then the JSON body.
inline constexpr std::uint32_t kControlRequestLimit = 65536;     // the server reads at most 64 KiB
inline constexpr std::uint32_t kControlReplyLimit = 67108864;    // the client reads at most 64 MiB
inline constexpr std::size_t kControlFrameHeaderSize = 4;

template <class T>
using ControlWireResult = std::expected<T, ControlWireError>;

// ---- pure framing ----

std::array<std::uint8_t, kControlFrameHeaderSize> controlFrameHeader(std::uint32_t length);
std::uint32_t controlFrameLength(std::span<const std::uint8_t, kControlFrameHeaderSize> header);
// Header and body as one buffer; a body of 4 GiB or more has no frame (system(EMSGSIZE)).
ControlWireResult<std::string> controlFrame(std::string_view body);

// The body of one complete frame held in bytes: tooLarge over the limit, closed when the
// bytes end early. Bytes after the frame are ignored.
ControlWireResult<std::string> controlFrameBody(std::string_view bytes, std::uint32_t limit);

// ---- blocking I/O on a descriptor ----
// These block the calling thread and never wait on their own: the caller sets the socket's
// timeouts first, and an expired timeout (EAGAIN) is timedOut. EINTR is retried in place.
// On a socket every write is a send() with MSG_NOSIGNAL, so a vanished peer is system(EPIPE)
// and never a SIGPIPE.

ControlWireResult<void> writeAll(std::span<const std::uint8_t> bytes, int fd);
ControlWireResult<void> writeAll(std::string_view bytes, int fd);
ControlWireResult<std::string> readExactly(std::size_t count, int fd);

// Writes the header, then the body; nothing more after a failure.
ControlWireResult<void> writeControlMessage(std::string_view body, int fd);
// Reads one frame; a length over the limit fails before any body byte is read.
ControlWireResult<std::string> readControlMessage(int fd, std::uint32_t limit);

// One frame decoded; any decoding failure is malformed.
ControlWireResult<ControlRequest> receiveRequest(int fd, std::uint32_t limit = kControlRequestLimit);
ControlWireResult<ControlReply> receiveReply(int fd, std::uint32_t limit = kControlReplyLimit);

// Receive and send timeouts of a connected socket (the server uses 10 s, the client 60 s).
// Returns the errno of a failing setsockopt.
std::expected<void, int> setControlSocketTimeouts(int fd, TimeInterval receive, TimeInterval send);

}  // namespace kelvory
