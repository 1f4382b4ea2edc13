/*
 * Makes, reads, writes and hashes 16-byte identifiers. Parsing and writing share one layout, with
 * bytes in text order and hyphens after bytes 4, 6, 8 and 10, so text that parses is written back
 * the same but for letter case.
 */
#include "platform/foundation/UUIDText.hpp"

#include <cerrno>
#include <random>
#include <sys/random.h>

namespace kelvory {

namespace {

constexpr std::string_view kHexDigits = "0123456789ABCDEF";

bool isHyphenPosition(std::size_t index) {
    return index == 8 || index == 13 || index == 18 || index == 23;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The kernel may return fewer bytes than asked, so the loop continues behind those it has. Any
// error other than an interruption leaves the loop, and the fallback then overwrites the whole
// array, including bytes already filled.
void fillRandom(std::array<std::uint8_t, 16>& bytes) {
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            break;
        }
    }
    if (filled == bytes.size()) return;
    // getrandom is missing (very old kernel): the library's device still reads the kernel's pool.
    std::random_device device;
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(device());
}

}  // namespace

UUID UUID::random() {
    UUID uuid;
    fillRandom(uuid.bytes);
    // The mask keeps the four random low bits: E7 becomes 47, so the third group of the text
    // starts with 4. In byte 8 the top two bits are fixed, which leaves 80 to BF.
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);  // version 4
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return uuid;
}

std::optional<UUID> UUID::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    UUID uuid;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (isHyphenPosition(i)) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        const int high = hexValue(text[i]);
        // Reading i + 1 stays in bounds: the length is 36 and the hyphens sit between whole pairs,
        // so the last pair starts at 34. The 32 digits fill exactly the 16 bytes.
        const int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        uuid.bytes[byte++] = static_cast<std::uint8_t>(high * 16 + low);
        i += 2;
    }
    return uuid;
}

std::string UUID::uuidString() const {
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += kHexDigits[bytes[i] >> 4];
        text += kHexDigits[bytes[i] & 0x0F];
    }
    return text;
}

}  // namespace kelvory

// Runs over the same bytes that equality compares, so equal identifiers hash alike.
std::size_t std::hash<kelvory::UUID>::operator()(const kelvory::UUID& uuid) const noexcept {
    std::size_t hash = 14695981039346656037ull;  // FNV-1a
    for (auto byte : uuid.bytes) {
        hash ^= byte;
        hash *= 1099511628211ull;
    }
    return hash;
}
