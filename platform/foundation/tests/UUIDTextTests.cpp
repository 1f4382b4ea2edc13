/*
 * Checks UUID text in both directions: random values have the version 4 layout in upper case,
 * parse takes either case and reads back what uuidString wrote, and malformed text gives an empty
 * optional.
 */
#include "platform/foundation/UUIDText.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <unordered_set>

namespace kelvory {
namespace {

TEST(UUIDTest, RandomIsVersionFourInUpperCaseText) {
    // The 4 that opens the third group is the version, and 8, 9, A or B opening the fourth carries
    // the variant bits 10.
    const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::unordered_set<UUID> seen;
    for (int i = 0; i < 64; ++i) {
        const UUID uuid = UUID::random();
        EXPECT_TRUE(std::regex_match(uuid.uuidString(), form)) << uuid.uuidString();
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(UUIDTest, ParsesEitherCaseAndWritesUpperCase) {
    const auto lower = UUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(lower);
    EXPECT_EQ(lower->uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"), lower);
    EXPECT_EQ(lower->bytes[0], 0xE6);
    EXPECT_EQ(lower->bytes[15], 0x5F);

    const UUID random = UUID::random();
    EXPECT_EQ(UUID::parse(random.uuidString()), random);
}

TEST(UUIDTest, RefusesMalformedText) {
    // Several of these have the right length of 36 with a hyphen moved or a wrong character, so
    // length alone can't decide. The +F at the end would pass a number parser that accepts a sign.
    for (const char* text : {"", "E621E1F8-C36C-495A-93FC-0C247A3E6E5", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F0",
                             "E621E1F8C36C-495A-93FC-0C247A3E6E5F0", "E621E1F-8C36C-495A-93FC-0C247A3E6E5F",
                             "G621E1F8-C36C-495A-93FC-0C247A3E6E5F", "{621E1F8-C36C-495A-93FC-0C247A3E6E5}",
                             "E621E1F8 C36C 495A 93FC 0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E+F"}) {
        EXPECT_EQ(UUID::parse(text), std::nullopt) << text;
    }
}

}  // namespace
}  // namespace kelvory
