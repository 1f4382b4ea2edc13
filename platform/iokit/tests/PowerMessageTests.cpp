// simmac's power messages and replies come from another process: what the power stand-in reads
// of them, and what it leaves unread.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/iokit/IOPMAssertions.hpp"
#include "platform/iokit/IOPowerManagement.hpp"
#include "platform/iokit/IOReturnCodes.hpp"

using namespace kelvory;
using nlohmann::json;

TEST(PowerMessageTest, OnlyWellFormedMessagesAreRead) {
    // JSON has no hex numbers, so the types are in decimal: 3758097024 is 0xE0000280, and
    // 3758096912 below is 0xE0000210.
    const auto willSleep = readPowerMessage(json::parse(R"({"registration":3,"type":3758097024,"argument":17})"), "registration");
    ASSERT_TRUE(willSleep.has_value());
    EXPECT_EQ(*willSleep, (PowerMessage{3, kIOMessageSystemWillSleep, 17}));
    const auto displayOff = readPowerMessage(json::parse(R"({"interest":4,"type":3758096912})"), "interest");
    ASSERT_TRUE(displayOff.has_value()) << "a display message has no argument";
    EXPECT_EQ(*displayOff, (PowerMessage{4, kIOMessageDeviceWillPowerOff, 0}));

    // Each text breaks one rule. The type must be a whole number within 32 unsigned bits, so -1
    // and 4294967296 both fail. An argument may be absent, but one that is present and unreadable
    // rejects the whole message. The key must be the one asked for, and the message must be an
    // object.
    for (const char* text : {R"({"registration":"3","type":3758097024})", R"({"registration":3,"type":"sleep"})",
                             R"({"registration":3,"type":-1})", R"({"registration":3,"type":4294967296})",
                             R"({"registration":3,"type":1,"argument":1.5})", R"({"registration":3,"type":1,"argument":18446744073709551615})",
                             R"({"interest":3,"type":1})", R"([3, 1])", R"("power")"})
        EXPECT_FALSE(readPowerMessage(json::parse(text), "registration").has_value()) << text;
}

TEST(PowerMessageTest, ReplyNumbersOfTheWrongKindAreNone) {
    // The last number is 2^64 - 1, which would wrap to -1 if forced into a signed 64-bit value; it
    // has to read as none, while the genuine -2 is kept.
    const json reply = json::parse(R"({"registration":3,"rootPort":"1","interest":-2,"big":18446744073709551615})");
    EXPECT_EQ(replyWholeNumber(reply, "registration"), 3);
    EXPECT_EQ(replyWholeNumber(reply, "rootPort"), std::nullopt);
    EXPECT_EQ(replyWholeNumber(reply, "interest"), -2);
    EXPECT_EQ(replyWholeNumber(reply, "big"), std::nullopt);
    EXPECT_EQ(replyWholeNumber(json::array(), "registration"), std::nullopt);
}

TEST(PowerAssertionReplyTest, StatusesAndIdsOutsideTheirRangeCannotBeRead) {
    // Statuses must fit a signed 32-bit number, so 2147483648, one past the maximum, is refused.
    // The SMC transport's statusOf is wider and takes unsigned spellings as well.
    const std::pair<const char*, IOReturn> statuses[] = {
        {R"({"status":0})", 0},
        {R"({"status":-536870199})", -536870199},
        {R"({"status":18446744073709551611})", kIOReturnIPCError},  // once read as -5
        {R"({"status":2147483648})", kIOReturnIPCError},
        {R"({"status":"0"})", kIOReturnIPCError},
        {R"({"status":0.5})", kIOReturnIPCError},
        {R"([0])", kIOReturnIPCError},
    };
    for (const auto& [text, expected] : statuses) EXPECT_EQ(IOPMAssertions::statusFromReply(json::parse(text)), expected) << text;
    // Assertion ids use the full unsigned 32-bit range: 4294967295 is the largest accepted, and
    // one more is refused.
    EXPECT_EQ(IOPMAssertions::assertionIDFromReply(json::parse(R"({"assertion":4294967295})")), 4294967295u);
    for (const char* text : {R"({"assertion":4294967296})", R"({"assertion":-7})", R"({"assertion":"7"})", R"({})"})
        EXPECT_FALSE(IOPMAssertions::assertionIDFromReply(json::parse(text))) << text;
}
