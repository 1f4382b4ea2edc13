#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvory::simmac {

// A hot request in a binary form both sides know, on the same socket as the JSON lines: a
// frame starts with a zero byte where a line would start (no JSON line does), then its kind,
// a status (replies: 0 answered, 1 refused with the message as payload, 2 unknown kind), the
// request's id and the payload's length, little-endian, then the payload.
struct BinaryFrame {
    static constexpr std::size_t headerSize = 12;
    static constexpr std::uint32_t maximumPayload = 64 * 1024;
    enum Status : std::uint16_t { answered = 0, refused = 1, unknownKind = 2 };

    std::uint8_t kind = 0;
    std::uint16_t status = answered;
    std::uint32_t id = 0;
    std::vector<std::uint8_t> payload;

    static bool startsFrame(std::string_view bytes) { return !bytes.empty() && bytes.front() == '\0'; }

    std::string encoded() const { return encoding(kind, status, id, payload); }

    // A frame's bytes straight from its parts, with no frame made first.
    static std::string encoding(std::uint8_t kind, std::uint16_t status, std::uint32_t id, std::span<const std::uint8_t> payload) {
        std::string out;
        out.reserve(headerSize + payload.size());
        out.resize(headerSize, '\0');
        out[1] = static_cast<char>(kind);
        put16(out, 2, status);
        put32(out, 4, id);
        put32(out, 8, static_cast<std::uint32_t>(payload.size()));
        out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
        return out;
    }

    // The frame at the start of `bytes` and how many bytes it took. None while it is incomplete;
    // `tooLong` when its stated length is beyond the limit (the stream can't be trusted further).
    static std::optional<BinaryFrame> decoding(std::string_view bytes, std::size_t& used, bool& tooLong) {
        used = 0;
        tooLong = false;
        if (bytes.size() < headerSize || !startsFrame(bytes)) return std::nullopt;
        const std::uint32_t length = get32(bytes, 8);
        if (length > maximumPayload) {
            tooLong = true;
            return std::nullopt;
        }
        if (bytes.size() < headerSize + length) return std::nullopt;
        BinaryFrame frame;
        frame.kind = static_cast<std::uint8_t>(bytes[1]);
        frame.status = static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[2]) | static_cast<std::uint8_t>(bytes[3]) << 8);
        frame.id = get32(bytes, 4);
        frame.payload.assign(reinterpret_cast<const std::uint8_t*>(bytes.data()) + headerSize,
                             reinterpret_cast<const std::uint8_t*>(bytes.data()) + headerSize + length);
        used = headerSize + length;
        return frame;
    }

    static void put16(std::string& out, std::size_t at, std::uint16_t value) {
        out[at] = static_cast<char>(value & 0xFF);
        out[at + 1] = static_cast<char>(value >> 8);
    }
    static void put32(std::string& out, std::size_t at, std::uint32_t value) {
        for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    static std::uint32_t get32(std::string_view bytes, std::size_t at) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + i])) << (8 * i);
        return value;
    }
    static void append32(std::vector<std::uint8_t>& out, std::uint32_t value) {
        for (std::size_t i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF));
    }
    static std::uint32_t read32(std::span<const std::uint8_t> bytes, std::size_t at) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(bytes[at + i]) << (8 * i);
        return value;
    }
};

// The kinds of binary request.
namespace binary {
// An AppleSMC struct-method call: connection and selector (4 bytes each), then the input block;
// answered with the IOReturn (4 bytes), then the output block when it succeeded.
inline constexpr std::uint8_t smcCall = 1;
}  // namespace binary

}  // namespace kelvory::simmac
