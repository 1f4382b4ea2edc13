/*
 * Checks how typed command text becomes values: resolve turns a target into one candidate ID,
 * several, or none, and parsePercent turns a level into a fraction from 0 to 1. Each runs through
 * a table of inputs, and the failing input is printed with a mismatch.
 */
#include <gtest/gtest.h>

#include "displays/DisplayCommandTarget.hpp"

namespace kelvory {
namespace {

using namespace DisplayCommandTarget;
using K = Outcome::Kind;

TEST(DisplayCommandTarget, Resolve) {
    // The IDs and names collide on purpose: "2" is both an ID and a digit in "Studio 27", and IDs
    // 2 and 3 share one name.
    const std::vector<Candidate> candidates{{1, "Built-in Retina Display", "a"}, {2, "Office Monitor", "b"},
                                            {3, "Office Monitor", "c"}, {5, "Studio 27", "d"}, {0, "Zero", "e"}};
    struct Row {
        std::string text;
        Outcome expected;
    };
    const std::vector<Row> table{
        {" 2 ", {K::matched, {2}}},
        {"+2", {K::matched, {2}}},
        {"-0", {K::matched, {0}}},
        {"-2", {K::matched, {5}}},  // not an ID: the "2" of "Studio 27"
        {"27", {K::matched, {5}}},  // no such ID: a part of a name
        {"OFFICE monitor", {K::matched, {2}}},  // same name: the first
        {"office", {K::ambiguous, {2, 3}}},
        {"office-monitor", {K::ambiguous, {2, 3}}},
        {"built-in retina", {K::matched, {1}}},
        {"   ", {K::none, {}}},
        {"--", {K::none, {}}},
        {"4294967296", {K::none, {}}},
        {"Nothing", {K::none, {}}},
    };
    for (const auto& row : table) EXPECT_EQ(resolve(row.text, candidates), row.expected) << row.text;
    // A whole name beats a longer name that only contains the text.
    EXPECT_EQ(resolve("studio", {{9, "Studio", ""}, {4, "Studio Display", ""}}), (Outcome{K::matched, {9}}));
    // Ambiguous IDs are expected in ascending order, not in candidate order.
    EXPECT_EQ(resolve("stud", {{9, "Studio", ""}, {4, "Studio Display", ""}}), (Outcome{K::ambiguous, {4, 9}}));
}

TEST(DisplayCommandTarget, ParsePercent) {
    // 0x32 is hexadecimal 50, hence 0.5. One % may follow the number directly, but not after a
    // space.
    const std::vector<std::pair<std::string, std::optional<double>>> table{
        {"50", 0.5},   {" 50% ", 0.5}, {"12.5", 0.125}, {"0x32", 0.5}, {"-0", -0.0}, {"100", 1.0}, {"1e2", 1.0},
        {"50%%", {}},  {"50 %", {}},   {"100.01", {}},  {"-1", {}},    {"nan", {}},  {"inf", {}},  {"", {}},
        {"%", {}},     {"fifty", {}},  {"5,5", {}},
    };
    for (const auto& [text, expected] : table) EXPECT_EQ(parsePercent(text), expected) << text;
}

}  // namespace
}  // namespace kelvory
