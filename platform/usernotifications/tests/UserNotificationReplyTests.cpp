// The notification centre's replies come from another process: what UserNotifications reads of
// them, and that a field of the wrong kind reads as no answer instead of throwing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/usernotifications/UserNotificationCenter.hpp"

using namespace kelvory;
using nlohmann::json;

TEST(UserNotificationReplyTest, UnreadableRepliesAreNotDeterminedAndNotGranted) {
    const std::pair<const char*, UNAuthorizationStatus> settings[] = {
        {R"({"authorizationStatus":"authorized"})", UNAuthorizationStatus::authorized},
        {R"({"authorizationStatus":"denied"})", UNAuthorizationStatus::denied},
        {R"({"authorizationStatus":"provisional"})", UNAuthorizationStatus::provisional},
        {R"({"authorizationStatus":"ephemeral"})", UNAuthorizationStatus::ephemeral},
        {R"({"authorizationStatus":"maybe"})", UNAuthorizationStatus::notDetermined},
        {R"({"authorizationStatus":2})", UNAuthorizationStatus::notDetermined},
        {R"("authorized")", UNAuthorizationStatus::notDetermined},
    };
    for (const auto& [text, expected] : settings)
        EXPECT_EQ(UserNotificationCenter::settingsFromReply(json::parse(text)).authorizationStatus, expected) << text;
    const std::pair<const char*, bool> answers[] = {
        {R"({"granted":true})", true},    {R"({"granted":false})", false},
        {R"({"granted":"yes"})", false},  // threw on the centre's queue
        {R"({"granted":1})", false},      {R"([true])", false},
    };
    for (const auto& [text, expected] : answers) EXPECT_EQ(UserNotificationCenter::grantedFromReply(json::parse(text)), expected) << text;
}
