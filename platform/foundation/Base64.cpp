/*
 * Turns bytes into base64 text and back by regrouping bits: three bytes of 8 bits make four
 * characters of 6. Encoding works on whole groups and then pads the last one or two bytes, while
 * decoding collects 6 bits per character and gives out a byte whenever 8 are ready. Both
 * directions rest on one alphabet, from which the decoding table is built at compile time.
 */
#include "platform/foundation/Base64.hpp"

#include <array>

namespace kelvory {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> makeDecodingTable() {
    std::array<int, 256> table{};
    // Characters outside the alphabet, "=" among them, keep -1 and are rejected by the decoder.
    table.fill(-1);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
    }
    return table;
}

constexpr auto kDecodingTable = makeDecodingTable();

}  // namespace

std::string base64Encoded(std::span<const std::uint8_t> bytes) {
    std::string text;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, and none give 0.
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46, so "TWFu".
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) |
                                    std::uint32_t{bytes[i + 2]};
        text += kAlphabet[(group >> 18) & 63];
        text += kAlphabet[(group >> 12) & 63];
        text += kAlphabet[(group >> 6) & 63];
        text += kAlphabet[group & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        // One byte fills 6 bits and 2 of the next 6, the rest being zero: "M" gives "TQ==".
        const std::uint32_t group = std::uint32_t{bytes[i]} << 16;
        text += kAlphabet[(group >> 18) & 63];
        text += kAlphabet[(group >> 12) & 63];
        text += "==";
    } else if (rest == 2) {
        // Two bytes fill 16 of 18 bits: "Ma" gives "TWE=".
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        text += kAlphabet[(group >> 18) & 63];
        text += kAlphabet[(group >> 12) & 63];
        text += kAlphabet[(group >> 6) & 63];
        text += '=';
    }
    return text;
}

std::string base64Encoded(std::string_view bytes) {
    return base64Encoded(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> base64Decoded(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    // A text that isn't empty has at least four characters here, so looking at the one before last
    // is in range.
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    const std::size_t significant = text.size() - padding;

    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    int bitCount = 0;
    for (std::size_t i = 0; i < significant; ++i) {
        const int value = kDecodingTable[static_cast<unsigned char>(text[i])];
        if (value < 0) return std::nullopt;  // includes a "=" before the end
        // Older bits are left to shift out at the top; just the lowest bitCount bits still matter,
        // never more than 12.
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        bitCount += 6;
        if (bitCount >= 8) {
            bitCount -= 8;
            // For "TQ==", 19 and 16 make 12 bits: the upper 8 are 0x4D, "M", and 4 zero bits
            // remain. "TR==" would leave 0001 and is refused below.
            bytes.push_back(static_cast<std::uint8_t>((bits >> bitCount) & 0xFF));
        }
    }
    // What remains are the unused low bits of the last character: they must be zero.
    if ((bits & ((1u << bitCount) - 1)) != 0) return std::nullopt;
    return bytes;
}

}  // namespace kelvory
