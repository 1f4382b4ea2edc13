#include "platform/foundation/WholeNumber.hpp"

#include <cmath>
#include <limits>

#include <fmt/core.h>

namespace kelvory::WholeNumber {

namespace {

// 2^63: every double below it (and at or above −2^63) converts to a signed 64-bit integer.
constexpr double kLimit = 9223372036854775808.0;

std::optional<std::int64_t> fitting(double whole) {
    if (!(whole >= -kLimit && whole < kLimit)) return std::nullopt;  // NaN too
    return static_cast<std::int64_t>(whole);
}

std::string text(double whole, std::string_view notFinite) {
    if (!std::isfinite(whole)) return std::string(notFinite);
    if (auto n = fitting(whole)) return std::to_string(*n);
    // A double this large is a whole number, and "%.0f" writes all of its digits.
    return fmt::format("{:.0f}", whole);
}

}  // namespace

std::optional<std::int64_t> rounded(double value) { return fitting(std::round(value)); }

std::optional<std::int64_t> truncated(double value) { return fitting(std::trunc(value)); }

std::int64_t clampedTruncated(double value) {
    if (std::isnan(value)) return 0;
    if (auto n = truncated(value)) return *n;
    return value < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

std::string roundedText(double value, std::string_view notFinite) { return text(std::round(value), notFinite); }

std::string truncatedText(double value, std::string_view notFinite) { return text(std::trunc(value), notFinite); }

}  // namespace kelvory::WholeNumber
