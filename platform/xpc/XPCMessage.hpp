#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelvory {

// One argument or reply value: a signed integer, a double (carried bit for bit, so a NaN
// or an infinity arrives as it was sent), or a data blob.
struct XPCData {
    std::string bytes;
    bool operator==(const XPCData&) const = default;
};
using XPCValue = std::variant<std::int64_t, double, XPCData>;

// A call (method and arguments, answered by a reply of the same id), a reply, or the
// service's greeting. The greeting is the first thing a service sends on a connection it
// admitted: a fresh nonce that every call on that connection must carry, so bytes a client
// wrote before it was checked (before an exec, say) can't be taken for a call.
struct XPCMessage {
    enum class Kind { call, reply, hello };
    Kind kind = Kind::call;
    std::uint64_t id = 0;
    std::string method;  // calls only
    std::vector<XPCValue> values;
    std::string nonce;  // calls and the greeting
};

// A fresh random nonce for a greeting: 32 hex digits.
std::string makeXPCNonce();

// Frames on the socket: a 4-byte big-endian length, then that many bytes of JSON.
inline constexpr std::size_t kXPCFrameHeaderSize = 4;
// The largest body either side accepts; a longer frame ends the connection.
inline constexpr std::uint32_t kXPCFrameLimit = 1u << 20;
// The longest nonce either side reads.
inline constexpr std::size_t kXPCNonceLimit = 64;

std::string encodeXPCMessage(const XPCMessage& message);
// The whole frame: header and body.
std::string xpcFrame(const XPCMessage& message);
std::uint32_t xpcFrameLength(const std::array<std::uint8_t, kXPCFrameHeaderSize>& header);

// Reads one body. Anything that is not a well-formed message gives the reason.
std::expected<XPCMessage, std::string> decodeXPCMessage(std::string_view body);

// Splits a byte stream into bodies. feed() takes what arrived; next() gives each complete
// body in turn; a frame over the limit is an error and nothing more is read.
class XPCFrameReader {
public:
    void feed(std::string_view bytes) { buffer_.append(bytes); }
    // A complete body, none while more bytes are needed, or the error of an oversize frame.
    std::expected<std::optional<std::string>, std::string> next();

private:
    std::string buffer_;
};

}  // namespace kelvory
