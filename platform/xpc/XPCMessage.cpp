/*
 * Turns messages into framed JSON bytes and back. Going out, xpcFrame puts a length header before
 * the body that encodeXPCMessage builds value by value. Coming in, XPCFrameReader cuts the byte
 * stream into bodies and decodeXPCMessage checks the shape of each field before reading it.
 * Malformed input comes back as an error string, which the caller can take as the reason to end
 * the connection. The reader's buffer is the one piece of state kept between calls, so each stream
 * needs a reader of its own.
 */
#include "platform/xpc/XPCMessage.hpp"

#include "platform/foundation/RandomNonce.hpp"


#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/foundation/Base64.hpp"

namespace kelvory {

namespace {

using nlohmann::json;

// Gives each value an object whose single key names its kind, since bare JSON would not keep an
// integer, a double and a blob apart. A double travels as the hex digits of its bits, because JSON
// has no NaN or infinity: 1.0 becomes {"d": "3ff0000000000000"}.
json encodeValue(const XPCValue& value) {
    if (const auto* integer = std::get_if<std::int64_t>(&value)) return {{"i", *integer}};
    if (const auto* number = std::get_if<double>(&value))
        return {{"d", fmt::format("{:016x}", std::bit_cast<std::uint64_t>(*number))}};
    // The two tests above leave XPCData as the alternative held. Its bytes need not be UTF-8,
    // which a JSON string must be, hence Base64.
    return {{"data", base64Encoded(std::get<XPCData>(value).bytes)}};
}

std::expected<XPCValue, std::string> decodeValue(const json& value) {
    // Exactly one key makes begin() below valid and rules out a value that claims two kinds at
    // once.
    if (!value.is_object() || value.size() != 1) return std::unexpected("a value is not a one-key object");
    const auto first = value.begin();
    const std::string& key = first.key();
    const json& inner = first.value();
    if (key == "i") {
        if (!inner.is_number_integer()) return std::unexpected("an integer value is not an integer");
        // The parser stores a non-negative integer as unsigned, so one above INT64_MAX would wrap
        // in the conversion below: 9223372036854775808 would arrive as the lowest negative number.
        if (inner.is_number_unsigned() && inner.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            return std::unexpected("an integer value is out of range");
        return XPCValue(inner.get<std::int64_t>());
    }
    if (key == "d") {
        if (!inner.is_string()) return std::unexpected("a double value is not text");
        const auto& text = inner.get_ref<const std::string&>();
        // Sixteen digits fill the 64 bits exactly, so the shifts below neither push a digit out
        // nor leave the top bits unset.
        if (text.size() != 16) return std::unexpected("a double value is not 16 hex digits");
        std::uint64_t bits = 0;
        for (char c : text) {
            // Accepts lower case alone, the form encodeValue writes, so "3FF0000000000000" is
            // refused.
            int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0) return std::unexpected("a double value is not 16 hex digits");
            bits = bits << 4 | static_cast<std::uint64_t>(digit);
        }
        return XPCValue(std::bit_cast<double>(bits));
    }
    if (key == "data") {
        if (!inner.is_string()) return std::unexpected("a data value is not text");
        auto bytes = base64Decoded(inner.get_ref<const std::string&>());
        if (!bytes) return std::unexpected("a data value is not base64");
        return XPCValue(XPCData{std::string(bytes->begin(), bytes->end())});
    }
    return std::unexpected("a value has an unknown kind");
}

}  // namespace

std::string makeXPCNonce() { return randomHexNonce(); }

// The greeting leaves early, with an id and nonce but no value list. In both dumps the replace
// handler writes U+FFFD for text that is not UTF-8, where the default handler would throw.
std::string encodeXPCMessage(const XPCMessage& message) {
    json body = json::object();
    body["id"] = message.id;
    if (message.kind == XPCMessage::Kind::hello) {
        body["hello"] = message.nonce;
        return body.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    // An empty nonce is left out altogether; decodeXPCMessage reads its absence back as an empty
    // nonce.
    if (message.kind == XPCMessage::Kind::call && !message.nonce.empty()) body["nonce"] = message.nonce;
    if (message.kind == XPCMessage::Kind::call) body["call"] = message.method;
    json values = json::array();
    for (const auto& value : message.values) values.push_back(encodeValue(value));
    body[message.kind == XPCMessage::Kind::call ? "args" : "reply"] = std::move(values);
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string xpcFrame(const XPCMessage& message) {
    const auto body = encodeXPCMessage(message);
    const auto length = static_cast<std::uint32_t>(body.size());
    std::string frame(kXPCFrameHeaderSize, '\0');
    // Writes the highest byte first, whatever the machine's byte order: a body of 300 bytes gets
    // the header 00 00 01 2c.
    for (std::size_t i = 0; i < kXPCFrameHeaderSize; ++i)
        frame[i] = static_cast<char>((length >> (8 * (kXPCFrameHeaderSize - 1 - i))) & 0xff);
    return frame + body;
}

std::uint32_t xpcFrameLength(const std::array<std::uint8_t, kXPCFrameHeaderSize>& header) {
    std::uint32_t length = 0;
    // The inverse of the loop in xpcFrame: 00 00 01 2c folds to 1, then to 1 << 8 | 0x2c, which is
    // 300.
    for (auto byte : header) length = length << 8 | byte;
    return length;
}

std::expected<XPCMessage, std::string> decodeXPCMessage(std::string_view body) {
    // With exceptions turned off, bad JSON yields a discarded value, which the next line turns
    // into an error.
    const json document = json::parse(body, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return std::unexpected("the message is not a JSON object");
    XPCMessage message;
    const auto id = document.find("id");
    // A negative or fractional id is refused here, so the conversion to 64 bits below can't change
    // its value.
    if (id == document.end() || !id->is_number_unsigned()) return std::unexpected("the message has no id");
    message.id = id->get<std::uint64_t>();
    const json* values = nullptr;
    // Kinds are tried in the order greeting, call, reply, and the first key found decides: a body
    // with both "hello" and "call" is a greeting, and its other fields are ignored.
    if (auto hello = document.find("hello"); hello != document.end()) {
        if (!hello->is_string() || hello->get_ref<const std::string&>().empty() ||
            hello->get_ref<const std::string&>().size() > kXPCNonceLimit) {
            return std::unexpected("the greeting carries no nonce");
        }
        message.kind = XPCMessage::Kind::hello;
        message.nonce = hello->get<std::string>();
        return message;
    }
    if (auto call = document.find("call"); call != document.end()) {
        if (!call->is_string() || call->get_ref<const std::string&>().empty())
            return std::unexpected("the call names no method");
        message.kind = XPCMessage::Kind::call;
        message.method = call->get<std::string>();
        auto args = document.find("args");
        if (args == document.end()) return std::unexpected("the call has no arguments");
        // A missing nonce is no decoding error, and a present one is checked for type and length
        // alone. Comparing it with the greeting's is left to whoever takes the call.
        if (auto nonce = document.find("nonce"); nonce != document.end()) {
            if (!nonce->is_string() || nonce->get_ref<const std::string&>().size() > kXPCNonceLimit)
                return std::unexpected("the call's nonce is not a short text");
            message.nonce = nonce->get<std::string>();
        }
        // Points into document, which outlives the loop below.
        values = &*args;
    } else if (auto reply = document.find("reply"); reply != document.end()) {
        message.kind = XPCMessage::Kind::reply;
        values = &*reply;
    } else {
        return std::unexpected("the message is neither a call nor a reply");
    }
    if (!values->is_array()) return std::unexpected("the values are not a list");
    for (const auto& value : *values) {
        auto decoded = decodeValue(value);
        if (!decoded) return std::unexpected(decoded.error());
        message.values.push_back(std::move(*decoded));
    }
    return message;
}

std::expected<std::optional<std::string>, std::string> XPCFrameReader::next() {
    // Too few bytes for a header is no error: the bytes stay buffered until feed() brings more.
    if (buffer_.size() < kXPCFrameHeaderSize) return std::nullopt;
    std::array<std::uint8_t, kXPCFrameHeaderSize> header{};
    std::memcpy(header.data(), buffer_.data(), header.size());
    const auto length = xpcFrameLength(header);
    // Judged on the header alone, so an oversize body is refused before it is collected. The
    // buffer is left as it was, so a further call gives the same error.
    if (length > kXPCFrameLimit) return std::unexpected(fmt::format("a frame of {} bytes is over the limit", length));
    // The limit above keeps this sum from overflowing. For a length of 5, nine bytes must be
    // there; with eight, the header stays and is read again next time.
    if (buffer_.size() < kXPCFrameHeaderSize + length) return std::nullopt;
    std::string body = buffer_.substr(kXPCFrameHeaderSize, length);
    // Removes just this frame, which leaves the start of the next one at the front of the buffer.
    buffer_.erase(0, kXPCFrameHeaderSize + length);
    return std::optional(std::move(body));
}

}  // namespace kelvory
