/*
 * Runs a table of byte strings through repairedUTF8 and isValidUTF8, one parameterised test for
 * each row. A row pairs an input with its expected repair, and validity is derived from the pair:
 * where both sides are the same, the input must also count as valid.
 */
#include "platform/foundation/UTF8Repair.hpp"

#include <gtest/gtest.h>

namespace kelvory {
namespace {

// U+FFFD in UTF-8. As a macro it joins with the literals beside it at compile time, and a closing
// ""sv turns the joined literal into a string_view.
#define R "\xEF\xBF\xBD"

struct RepairCase {
    std::string_view input;
    std::string_view repaired;
};

void PrintTo(const RepairCase& c, std::ostream* out) {
    *out << ::testing::PrintToString(std::string(c.input));
}

class UTF8RepairTest : public ::testing::TestWithParam<RepairCase> {};

TEST_P(UTF8RepairTest, ReplacesEachMaximalSubpart) {
    const auto& c = GetParam();
    EXPECT_EQ(repairedUTF8(c.input), c.repaired);
    EXPECT_EQ(isValidUTF8(c.input), c.input == c.repaired);
    EXPECT_TRUE(isValidUTF8(repairedUTF8(c.input)));
}

using namespace std::string_view_literals;

// A prefix that could still begin a character is replaced as one unit, so E2 82 gives one mark. E0
// 80 can't begin any, because E0 needs A0 to BF next, so E0 80 AF gives three. The sv suffix keeps
// the length of literals that hold a NUL.
INSTANTIATE_TEST_SUITE_P(
    Table, UTF8RepairTest,
    ::testing::Values(
        RepairCase{""sv, ""sv}, RepairCase{"plain"sv, "plain"sv},
        RepairCase{"a\0b"sv, "a\0b"sv},
        RepairCase{"\xC3\xA9\xE2\x82\xAC\xF0\x90\x8D\x88\xF0\x9F\x98\x80"sv, "\xC3\xA9\xE2\x82\xAC\xF0\x90\x8D\x88\xF0\x9F\x98\x80"sv},
        RepairCase{"\x7F"sv, "\x7F"sv},
        RepairCase{"\x80"sv, R ""sv},                            // lone continuation
        RepairCase{"\xC0\xAF"sv, R R ""sv},                      // overlong lead, then continuation
        RepairCase{"\xC1\xBF"sv, R R ""sv},
        RepairCase{"\xE0\x80\xAF"sv, R R R ""sv},                // overlong three-byte
        RepairCase{"\xED\xA0\x80"sv, R R R ""sv},                // surrogate
        RepairCase{"\xF0\x80\x80\x80"sv, R R R R ""sv},          // overlong four-byte
        RepairCase{"\xF4\x90\x80\x80"sv, R R R R ""sv},          // past U+10FFFF
        RepairCase{"\xF5\x80"sv, R R ""sv}, RepairCase{"\xFF\xFE"sv, R R ""sv},
        RepairCase{"\xC2"sv, R ""sv},                            // truncated at the end
        RepairCase{"\xE2\x82"sv, R ""sv}, RepairCase{"\xF0\x9F\x98"sv, R ""sv},
        RepairCase{"\xE2\x82" "A"sv, R "A"sv},                   // cut short by ASCII
        RepairCase{"\xF0\x9F\x98\xF0\x9F\x98\x80"sv, R "\xF0\x9F\x98\x80"sv},
        // The worked example of the Unicode standard's maximal-subpart practice.
        RepairCase{"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64"sv,
                   "a" R R R "b" R "c" R R "d"sv}));

#undef R

}  // namespace
}  // namespace kelvory
