/*
 * Checks the version order with tables of pairs. Pairs that differ are compared in both
 * directions, so an answer that is right only one way round fails.
 */
#include <gtest/gtest.h>

#include "platform/updates/UpdateVersion.hpp"

namespace kelvory {
namespace {

TEST(UpdateVersionTest, OrdersVersionsAsAFeedDoes) {
    struct Case {
        const char* older;
        const char* newer;
    };
    // In "1.0b" against "1.0.1" the third parts are b and 1, and letters come before numbers.
    const Case ordered[] = {
        {"100", "200"},
        {"99", "100"},          // numbers, not text
        {"1.9", "1.10"},
        {"1.0", "1.0.1"},
        {"1.0b1", "1.0"},       // a pre-release comes first
        {"1.0a2", "1.0b1"},
        {"1.0b2", "1.0b10"},
        {"2.0-rc1", "2.0"},
        {"1.0b", "1.0.1"},
        {"000001.2", "1.3"},
        {"", "1"},
        {"18446744073709551615", "18446744073709551616"},  // longer than any integer type
    };
    for (const auto& c : ordered) {
        EXPECT_LT(compareUpdateVersions(c.older, c.newer), 0) << c.older << " < " << c.newer;
        EXPECT_GT(compareUpdateVersions(c.newer, c.older), 0) << c.newer << " > " << c.older;
    }
    // Different spellings with equal parts: "1.0.0" against "1" fills in two missing parts with 0.
    const Case same[] = {{"1.0", "1"}, {"1.0.0", "1"}, {"01.2", "1.2"}, {"1-2", "1.2"}, {"", ""}, {"", "0"}};
    for (const auto& c : same) EXPECT_EQ(compareUpdateVersions(c.older, c.newer), 0) << c.older << " = " << c.newer;
}

}  // namespace
}  // namespace kelvory
