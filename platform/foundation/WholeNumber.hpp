#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvory::WholeNumber {

// Every double that comes from outside (an SMC key, a file, a peer, the user) becomes an integer
// here: a plain cast of a value that is not finite or does not fit the integer is undefined.

// The value rounded half away from zero (or cut toward zero), when it is finite and fits a
// signed 64-bit integer; none otherwise.
std::optional<std::int64_t> rounded(double value);
std::optional<std::int64_t> truncated(double value);

// The value cut toward zero and held to the signed 64-bit range; not-a-number gives 0.
std::int64_t clampedTruncated(double value);

// Decimal digits without grouping: the rounded (or cut) value in full, also beyond 64 bits
// (3e38 gives its 39 digits), never "-0"; `notFinite` for infinity and not-a-number.
std::string roundedText(double value, std::string_view notFinite = "?");
std::string truncatedText(double value, std::string_view notFinite = "?");

}  // namespace kelvory::WholeNumber
