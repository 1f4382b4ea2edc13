/*
 * Checks Base64 in both directions: known pairs, all 256 byte values, a 32-byte key, and texts the
 * decoder must turn down. Decoding gives an optional, so a refused text is told apart from an
 * empty result.
 */
#include "platform/foundation/Base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvory {
namespace {

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64Test, EncodesTheStandardVectors) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(base64Encoded(std::string_view(plain)), encoded);
        EXPECT_EQ(base64Decoded(encoded), bytesOf(plain)) << encoded;
    }
}

TEST(Base64Test, EveryByteValueRoundTripsAndUsesBothHighCharacters) {
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    const std::string text = base64Encoded(all);
    // Six-bit values 62 and 63 must both occur: bytes F9 FA FB give "+fr7", and the lone last byte
    // FF gives "/w==".
    EXPECT_NE(text.find('+'), std::string::npos);
    EXPECT_NE(text.find('/'), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(base64Decoded(text), all);
}

TEST(Base64Test, RefusesAnythingButCanonicalPaddedText) {
    // "Zh==" and "Zm9=" have the right shape but nonzero unused bits; the canonical forms are
    // "Zg==" and "Zm8=".
    for (const char* text : {"Zg", "Zg=", "Zm9", "Z===", "====", "=", "Zg==Zg==", "Zm=v", "Zm9v\n",
                             " Zm9v", "Zm9v ", "Zm-v", "Zm_v", "Zm\xC3\xA9", "Zh==", "Zm9="}) {
        EXPECT_EQ(base64Decoded(text), std::nullopt) << text;
    }
}

TEST(Base64Test, ThirtyTwoByteKeyDecodesToThirtyTwoBytes) {
    const std::vector<std::uint8_t> key(32, 0xA5);
    const auto text = base64Encoded(key);
    // 32 bytes are ten groups of three plus two bytes, so 11 groups of four characters.
    EXPECT_EQ(text.size(), 44u);
    EXPECT_EQ(base64Decoded(text), key);
}

}  // namespace
}  // namespace kelvory
