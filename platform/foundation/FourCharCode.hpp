#pragma once

#include <cstdint>

namespace kelvory {

// A four-character code ('oapp', 'hkid'…) as the 32-bit number Apple Events and Carbon compare.
constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
    return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16) |
           (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

}  // namespace kelvory
