#pragma once

#include <string>
#include <string_view>

namespace kelvory {

// Whether the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool isValidUTF8(std::string_view bytes);

// The bytes as valid UTF-8, each maximal ill-formed subpart replaced by one U+FFFD,
// as decoding bytes into a String does on the platform.
std::string repairedUTF8(std::string_view bytes);

}  // namespace kelvory
