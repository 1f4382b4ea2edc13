/*
 * Checks how doubles become whole numbers, both as text and as 64-bit integers, at the points
 * where conversion goes wrong: halves, negative fractions, the edges of the signed 64-bit range,
 * infinities and NaN. The first test covers text, which has digits for every finite double however
 * large. The second covers integers, where a value out of range gives either no result or the
 * nearest limit, depending on the call.
 */
#include <cmath>
#include <limits>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "platform/foundation/WholeNumber.hpp"

namespace kelvory {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3, while truncation drops the
// fraction. The row at 2^70 + 2^18 is the next double after 2^70, so a single wrong digit shows.
TEST(WholeNumber, TextsOfEveryKindOfDouble) {
    struct Case {
        double value;
        const char* rounded;
        const char* truncated;
    } cases[] = {
        {2.5, "3", "2"},
        {-2.5, "-3", "-2"},
        {2400.4, "2400", "2400"},
        {-0.4, "0", "0"},  // never "-0"
        {0x1p70 + 0x1p18, "1180591620717411565568", "1180591620717411565568"},
        {9.2233720368547748e18, "9223372036854774784", "9223372036854774784"},  // the largest below 2^63
        {9223372036854775808.0, "9223372036854775808", "9223372036854775808"},  // 2^63: no longer fits
        {-9223372036854775808.0, "-9223372036854775808", "-9223372036854775808"},
        {3e38, "300000000000000012135895401846682943488", "300000000000000012135895401846682943488"},  // the double nearest 3e38
        {kInfinity, "?", "?"},
        {-kInfinity, "?", "?"},
        {kNaN, "?", "?"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WholeNumber::roundedText(c.value), c.rounded) << c.value;
        EXPECT_EQ(WholeNumber::truncatedText(c.value), c.truncated) << c.value;
    }
    // Beyond 64 bits the digits are the double's own: 1e300 is not exactly a power of ten.
    EXPECT_EQ(WholeNumber::roundedText(-1e300), fmt::format("{:.0f}", -1e300));
    // 1e300 has 301 digits before the point, and the minus sign makes 302.
    EXPECT_EQ(WholeNumber::roundedText(-1e300).size(), 302u);
    EXPECT_EQ(WholeNumber::roundedText(kNaN, "unknown"), "unknown");
}

TEST(WholeNumber, IntegersOnlyWhenTheyFit) {
    EXPECT_EQ(WholeNumber::rounded(2.5), 3);
    EXPECT_EQ(WholeNumber::truncated(-2.9), -2);
    // -2^63 is exactly the lowest 64-bit integer and still fits, whereas 2^63 is one past the
    // highest and doesn't.
    EXPECT_EQ(WholeNumber::rounded(-9223372036854775808.0), kMin);
    EXPECT_EQ(WholeNumber::rounded(9223372036854775808.0), std::nullopt);
    EXPECT_EQ(WholeNumber::rounded(9.2233720368547748e18), 9223372036854774784);
    EXPECT_EQ(WholeNumber::rounded(3e38), std::nullopt);
    EXPECT_EQ(WholeNumber::truncated(kNaN), std::nullopt);
    EXPECT_EQ(WholeNumber::truncated(-kInfinity), std::nullopt);

    // Clamping always yields an integer: too large gives the maximum, too small the minimum, and
    // NaN, which has no nearest limit, gives 0.
    EXPECT_EQ(WholeNumber::clampedTruncated(3e38), kMax);
    EXPECT_EQ(WholeNumber::clampedTruncated(-3e38), kMin);
    EXPECT_EQ(WholeNumber::clampedTruncated(kInfinity), kMax);
    EXPECT_EQ(WholeNumber::clampedTruncated(kNaN), 0);
    EXPECT_EQ(WholeNumber::clampedTruncated(-7.9), -7);
}

}  // namespace
}  // namespace kelvory
