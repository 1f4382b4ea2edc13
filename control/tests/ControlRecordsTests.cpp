/*
 * Pins the JSON text of control requests and replies in both directions. Values are encoded and
 * compared with literal text, and hand-written bodies are decoded to show what is accepted and
 * what yields an empty optional. Round trips tie the two together by comparing the decoded value
 * with the one that was encoded.
 */
#include "control/ControlReply.hpp"
#include "control/ControlRequest.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kelvory {
namespace {

TEST(ControlRequestTest, EncodesCompactJSONInDeclarationOrder) {
    const ControlRequest request{1, {"screenshot", "settings", "--appearance", "a/b"}, true};
    // The slash in "a/b" must come out as \/. A failed encoding shows up as "?" in the mismatch.
    EXPECT_EQ(request.encoded().value_or("?"),
              R"({"version":1,"arguments":["screenshot","settings","--appearance","a\/b"],"acceptsAttachment":true})");
    auto back = ControlRequest::decoding(*request.encoded());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, request);
}

TEST(ControlRequestTest, DecodingNeedsEveryKeyWithItsType) {
    // Three bodies each lack a key and the others break a type or the JSON itself.
    // 9223372036854775808 is one above the largest signed 64-bit integer, so it must be refused
    // and not wrapped; true is no number and 1 is no boolean.
    const char* bad[] = {
        R"({"arguments":[],"acceptsAttachment":false})",
        R"({"version":1,"acceptsAttachment":false})",
        R"({"version":1,"arguments":[]})",
        R"({"version":"1","arguments":[],"acceptsAttachment":false})",
        R"({"version":1.5,"arguments":[],"acceptsAttachment":false})",
        R"({"version":1e30,"arguments":[],"acceptsAttachment":false})",
        R"({"version":9223372036854775808,"arguments":[],"acceptsAttachment":false})",
        R"({"version":true,"arguments":[],"acceptsAttachment":false})",
        R"({"version":1,"arguments":[1],"acceptsAttachment":false})",
        R"({"version":1,"arguments":"status","acceptsAttachment":false})",
        R"({"version":1,"arguments":[],"acceptsAttachment":1})",
        R"({"version":1,"arguments":[],"acceptsAttachment":null})",
        R"([1,["status"],false])",
        "",
        "{",
    };
    for (const char* body : bad) EXPECT_FALSE(ControlRequest::decoding(body)) << body;
}

TEST(ControlRequestTest, KeepsAnyVersionForTheServerToAnswer) {
    // Key order doesn't matter and unknown keys are ignored. A foreign version must still decode,
    // because the server answers it with versionMismatch, whereas a malformed request is dropped
    // without a reply.
    auto request = ControlRequest::decoding(R"({"acceptsAttachment":false,"arguments":["x"],"version":2,"extra":0})");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->version, 2);
    EXPECT_EQ(request->arguments, std::vector<std::string>{"x"});

    // The platform decoder reads a whole float as an integer.
    auto whole = ControlRequest::decoding(R"({"version":3.0,"arguments":[],"acceptsAttachment":true})");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->version, 3);
    auto negative = ControlRequest::decoding(R"({"version":-1,"arguments":[],"acceptsAttachment":true})");
    ASSERT_TRUE(negative);
    EXPECT_EQ(negative->version, -1);
}

TEST(ControlReplyTest, LeavesAbsentFieldsOut) {
    EXPECT_EQ(ControlReply::failure("No.").encoded().value_or("?"), R"({"error":"No.","ok":false,"refused":false})");
    EXPECT_EQ(ControlReply::success(ControlValue::object({{"a", 1}})).encoded().value_or("?"),
              R"({"ok":true,"refused":false,"result":{"a":1}})");
}

TEST(ControlReplyTest, RoundTripsEveryField) {
    ControlReply reply = ControlReply::success(ControlValue::array({"x", ControlValue::number(0.5)}));
    // No factory used here pairs a result with an error; setting both fills every optional field
    // at once.
    reply.error = "note";
    reply.attachment = std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', 0, 255};
    const auto text = reply.encoded();
    ASSERT_TRUE(text);
    // 89 50 4E becomes iVBO and 47 00 FF becomes RwD/, whose slash is then escaped. Six bytes fill
    // two groups of three, so there is no padding.
    EXPECT_NE(text->find(R"("attachment":"iVBORwD\/")"), std::string::npos) << *text;
    auto back = ControlReply::decoding(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, reply);
}

TEST(ControlReplyTest, NullOptionalsReadAsAbsent) {
    auto reply = ControlReply::decoding(R"({"ok":true,"refused":false,"result":null,"error":null,"attachment":null})");
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->result);
    EXPECT_FALSE(reply->error);
    EXPECT_FALSE(reply->attachment);
}

TEST(ControlReplyTest, DecodingRefusesMissingOrWrongFields) {
    // ok and refused are both required. A present optional must still have its type: error a
    // string, attachment a base64 string and not an array of bytes.
    const char* bad[] = {
        R"({"ok":true})",
        R"({"refused":false})",
        R"({"ok":"true","refused":false})",
        R"({"ok":true,"refused":false,"error":5})",
        R"({"ok":true,"refused":false,"attachment":"not base64!"})",
        R"({"ok":true,"refused":false,"attachment":[1,2]})",
    };
    for (const char* body : bad) EXPECT_FALSE(ControlReply::decoding(body)) << body;
}

TEST(ControlReplyTest, NonFiniteResultMakesTheReplyUnencodable) {
    // JSON has no way to write infinity, so encoding yields nothing; the server then notes the
    // failure and closes the connection.
    EXPECT_FALSE(ControlReply::success(ControlValue::number(std::numeric_limits<double>::infinity())).encoded());
}

TEST(ControlReplyTest, RefusalAndVersionSentences) {
    const auto refusal = ControlReply::refusal("the client runs as another user (uid 501)");
    EXPECT_FALSE(refusal.ok);
    EXPECT_TRUE(refusal.refused);
    EXPECT_EQ(refusal.error, "Refused: the client runs as another user (uid 501).");

    // A mismatch fails without counting as a refusal, so refused stays false.
    const auto mismatch = ControlReply::versionMismatch(2);
    EXPECT_FALSE(mismatch.ok);
    EXPECT_FALSE(mismatch.refused);
    EXPECT_FALSE(mismatch.result);
    EXPECT_EQ(mismatch.error, "This Kelvory speaks control version 1, not 2. Use the same build.");
    EXPECT_EQ(ControlReply::versionMismatch(-7).error, "This Kelvory speaks control version 1, not -7. Use the same build.");
}

}  // namespace
}  // namespace kelvory
