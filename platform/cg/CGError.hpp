#pragma once

#include <cstdint>

namespace kelvory {

// Core Graphics' result codes, shared by the event and display calls (one file may use both).
using CGError = std::int32_t;
inline constexpr CGError kCGErrorSuccess = 0;
inline constexpr CGError kCGErrorFailure = 1000;
inline constexpr CGError kCGErrorIllegalArgument = 1001;
inline constexpr CGError kCGErrorCannotComplete = 1004;

}  // namespace kelvory
