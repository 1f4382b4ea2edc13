/*
 * Checks that messages survive encodeXPCMessage followed by decodeXPCMessage, that the decoder
 * turns down malformed JSON bodies, and that XPCFrameReader cuts a byte stream back into the
 * bodies it was built from. The tests share no state. Where later checks dereference a decoded
 * result, an ASSERT on it comes first, so a failed decode ends the test instead.
 */
#include <bit>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "platform/xpc/XPCMessage.hpp"

namespace kelvory {
namespace {

TEST(XPCMessage, ValuesTravelBitForBit) {
    // A NaN compares unequal to itself, so line-by-line equality can't check it; the low bits
    // 0x123 are a payload whose loss shows up when the raw 64 bits are compared below.
    const double nan = std::bit_cast<double>(std::uint64_t{0x7ff8000000000123});
    // The explicit length 3 keeps the zero byte and what follows it; without it the string would
    // end after "a".
    XPCMessage call{XPCMessage::Kind::call, 7, "setFanSpeed:rpm:withReply:",
                    {std::int64_t{-3}, nan, -std::numeric_limits<double>::infinity(), -0.0, XPCData{std::string("a\0\xff", 3)}}};
    auto decoded = decodeXPCMessage(encodeXPCMessage(call));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->method, call.method);
    EXPECT_EQ(decoded->id, 7u);
    ASSERT_EQ(decoded->values.size(), 5u);
    EXPECT_EQ(std::get<std::int64_t>(decoded->values[0]), -3);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(std::get<double>(decoded->values[1])), 0x7ff8000000000123u);
    EXPECT_EQ(std::get<double>(decoded->values[2]), -std::numeric_limits<double>::infinity());
    // -0.0 == 0.0 holds, so only the sign bit tells whether the minus sign survived.
    EXPECT_TRUE(std::signbit(std::get<double>(decoded->values[3])));
    EXPECT_EQ(std::get<XPCData>(decoded->values[4]).bytes, std::string("a\0\xff", 3));
}

TEST(XPCMessage, MalformedBodiesAreRefused) {
    // Each body is a separate case. For example, 18446744073709551615 is 2^64 - 1 and doesn't fit
    // a signed 64-bit integer, and {"i":1,"d":...} gives one value two types.
    for (const char* body : {"", "[]", "{\"id\":1}", "{\"id\":-1,\"reply\":[]}", "{\"id\":1,\"call\":\"\",\"args\":[]}",
                             "{\"id\":1,\"call\":\"m\"}", "{\"id\":1,\"reply\":[{\"d\":\"7ff8\"}]}",
                             "{\"id\":1,\"reply\":[{\"d\":\"7FF8000000000000\"}]}", "{\"id\":1,\"reply\":[{\"i\":1.5}]}",
                             "{\"id\":1,\"reply\":[{\"i\":18446744073709551615}]}", "{\"id\":1,\"reply\":[{\"data\":\"@@\"}]}",
                             "{\"id\":1,\"reply\":[{\"i\":1,\"d\":\"0000000000000000\"}]}", "{\"id\":1,\"reply\":{}}",
                             "{\"id\":0,\"hello\":\"\"}", "{\"id\":0,\"hello\":7}",
                             "{\"id\":0,\"hello\":\"0123456789012345678901234567890123456789012345678901234567890123456789\"}",
                             "{\"id\":1,\"call\":\"m\",\"args\":[],\"nonce\":1}"}) {
        EXPECT_FALSE(decodeXPCMessage(body)) << body;
    }
}

TEST(XPCMessage, TheGreetingAndACallCarryTheirNonce) {
    const std::string nonce = makeXPCNonce();
    EXPECT_EQ(nonce.size(), 32u);
    EXPECT_NE(makeXPCNonce(), nonce) << "fresh each time";
    auto hello = decodeXPCMessage(encodeXPCMessage(XPCMessage{XPCMessage::Kind::hello, 0, {}, {}, nonce}));
    ASSERT_TRUE(hello) << hello.error();
    EXPECT_EQ(hello->kind, XPCMessage::Kind::hello);
    EXPECT_EQ(hello->nonce, nonce);
    auto call = decodeXPCMessage(encodeXPCMessage(XPCMessage{XPCMessage::Kind::call, 3, "m", {}, nonce}));
    ASSERT_TRUE(call) << call.error();
    EXPECT_EQ(call->nonce, nonce);
    // A call may leave the nonce out and decodes with an empty one, whereas the numeric nonce in
    // the malformed list is refused.
    auto bare = decodeXPCMessage(R"({"id":3,"call":"m","args":[]})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->nonce, "");
}

TEST(XPCFrameReader, SplitsFramesAndRefusesOversizeOnes) {
    XPCMessage a{XPCMessage::Kind::reply, 1, {}, {std::int64_t{1}}};
    XPCMessage b{XPCMessage::Kind::reply, 2, {}, {}};
    const auto stream = xpcFrame(a) + xpcFrame(b);
    XPCFrameReader reader;
    std::vector<std::string> bodies;
    // Feeding single bytes makes every header and body arrive in pieces, so the reader has to keep
    // partial input between calls.
    for (char c : stream) {
        reader.feed(std::string_view(&c, 1));
        // The result has two layers: the outer one is false on a refused stream, the inner one is
        // empty while a frame is still incomplete.
        while (auto body = reader.next()) {
            if (!*body) break;
            bodies.push_back(**body);
        }
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{encodeXPCMessage(a), encodeXPCMessage(b)}));

    XPCFrameReader big;
    // Only four bytes are fed, so the refusal comes from the announced length, before any body
    // arrives. Read as big-endian they are 0x00100001, or 1,048,577.
    big.feed(std::string("\x00\x10\x00\x01", 4));
    EXPECT_FALSE(big.next());
}

}  // namespace
}  // namespace kelvory
