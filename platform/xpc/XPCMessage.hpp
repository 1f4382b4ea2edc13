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

// A call (method and arguments, answered by a reply of the same id) or a reply.
struct XPCMessage {
    enum class Kind { call, reply };
    Kind kind = Kind::call;
    std::uint64_t id = 0;
    std::string method;  // calls only
    std::vector<XPCValue> values;
};

// Frames on the socket: a 4-byte big-endian length, then that many bytes of JSON.
inline constexpr std::size_t kXPCFrameHeaderSize = 4;
// The largest body either side accepts; a longer frame ends the connection.
inline constexpr std::uint32_t kXPCFrameLimit = 1u << 20;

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
