#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvory {

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks), as data is written in JSON.
std::string base64Encoded(std::span<const std::uint8_t> bytes);
std::string base64Encoded(std::string_view bytes);

// Strict decoding: only the standard alphabet, length a multiple of four, padding only at
// the end, unused trailing bits zero. Anything else (whitespace included) gives nothing.
std::optional<std::vector<std::uint8_t>> base64Decoded(std::string_view text);

}  // namespace kelvory
