#pragma once

#include <string>

namespace kelvory {

// 16 bytes from the kernel's random source as 32 lowercase hex digits: a value a peer can only
// know by having been told it. Aborts when the kernel has no randomness, as nothing it guards
// could then be trusted.
std::string randomHexNonce();

}  // namespace kelvory
