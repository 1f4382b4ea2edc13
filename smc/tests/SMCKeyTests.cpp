/*
 * Pins down the small value types beneath the connection: keys, data types, the 80-byte parameter
 * block and error texts. Keys and types are four characters packed into a 32-bit code, and the
 * block carries them to the driver at fixed offsets. The offsets and command numbers are checked
 * as literal bytes, because a round trip alone wouldn't notice an encoder and decoder that are
 * wrong in the same way.
 */
#include <gtest/gtest.h>

#include "smc/SMCError.hpp"
#include "smc/SMCKey.hpp"
#include "smc/SMCParamBlock.hpp"

namespace kelvory {
namespace {

TEST(SMCKey, ParsesOnlyFourPrintableASCIIBytes) {
    auto fnum = SMCKey::from("FNum");
    ASSERT_TRUE(fnum);
    EXPECT_EQ(fnum->string(), "FNum");
    // The first character is the highest byte: F is 0x46, N 0x4E, u 0x75 and m 0x6D.
    EXPECT_EQ(fnum->code(), 0x464E756Du);
    EXPECT_EQ(*fnum, SMCKey::fanCount);
    // Blank and tilde are the two ends of the printable ASCII range, so both limits are included.
    EXPECT_TRUE(SMCKey::from("T  ~"));
    // "Fé1" is four bytes long in UTF-8, so it passes the length check and fails on the non-ASCII
    // bytes. The last literal is split because "\x7fAc" would take A and c as further hex digits.
    for (const char* bad : {"FNu", "FNumb", "Fé1", "F\tAc", "", "F\x7f" "Ac"}) EXPECT_FALSE(SMCKey::from(bad)) << bad;
}

TEST(SMCKey, TextShowsUnprintableBytesAsQuestionMarks) {
    // Building a key from a code skips the check made by from(), so the text has to cope with
    // bytes such as 0x00 and 0x0A. Different codes can therefore show the same text.
    SMCKey key(0x46000A6Du);
    EXPECT_EQ(key.string(), "F??m");
    EXPECT_EQ(SMCKey(0xFFFFFFFFu).description(), "????");
}

// Order follows the ASCII codes, so '#' sorts before letters and uppercase before lowercase. A key
// isn't less than itself, as ordered containers require.
TEST(SMCKey, OrdersByText) {
    EXPECT_LT(SMCKey("TB0T"), SMCKey("Tp01"));
    EXPECT_LT(SMCKey("#KEY"), SMCKey("FNum"));
    EXPECT_FALSE(SMCKey("Tp01") < SMCKey("Tp01"));
}

TEST(FanKey, BuildsPerFanKeys) {
    EXPECT_EQ(FanKey::target(3).string(), "F3Tg");
    EXPECT_EQ(FanKey::modeLowercase(9).string(), "F9md");
    EXPECT_EQ(FanKey::actual(0).string(), "F0Ac");
    EXPECT_EQ(FanKey::minimum(1).string(), "F1Mn");
    EXPECT_EQ(FanKey::maximum(2).string(), "F2Mx");
    EXPECT_EQ(FanKey::mode(4).string(), "F4Md");
    EXPECT_EQ(SMCKey::fanUnlock.string(), "Ftst");
    EXPECT_EQ(SMCKey::keyCount.string(), "#KEY");
}

// Index 10 would need two digits and make a five-character key. It ends the process instead of
// returning an error, so callers must limit the index first.
TEST(FanKeyDeathTest, IndexOutOfRangeIsAProgrammingError) {
    EXPECT_DEATH(FanKey::target(10), "");
}

// string() keeps all four characters, blank included, and so matches the type code; description()
// is for messages.
TEST(SMCDataType, DescriptionDropsPaddingBlank) {
    EXPECT_EQ(SMCDataType::flt.string(), "flt ");
    EXPECT_EQ(SMCDataType::flt.description(), "flt");
    EXPECT_EQ(SMCDataType::fpe2.description(), "fpe2");
}

TEST(SMCParamBlock, ReadIndexEncoding) {
    auto bytes = SMCParamBlock::readIndex(7).encoded();
    ASSERT_EQ(bytes.size(), 80u);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Offset 42 holds the command, 8 for reading a key by index, and offset 44 the low byte of
        // the index. Checking the whole block also shows that nothing else is set.
        std::uint8_t expected = i == 42 ? 8 : i == 44 ? 7 : 0;
        EXPECT_EQ(bytes[i], expected) << "offset " << i;
    }
}

TEST(SMCParamBlock, KeyIsStoredLittleEndian) {
    auto bytes = SMCParamBlock::readKeyInfo(SMCKey::fanCount).encoded();
    // The code 0x464E756D goes out lowest byte first, so the key's characters appear reversed in
    // the block.
    EXPECT_EQ(bytes[0], 0x6D);
    EXPECT_EQ(bytes[1], 0x75);
    EXPECT_EQ(bytes[2], 0x4E);
    EXPECT_EQ(bytes[3], 0x46);
    EXPECT_EQ(bytes[42], 9);
}

// Data must have exactly the size given in the key information, and that size may not exceed 32.
TEST(SMCParamBlock, WriteRequestNeedsTheKeysSize) {
    SMCKeyInfo info{2, SMCDataType::fpe2, 0};
    const std::uint8_t three[] = {1, 2, 3};
    EXPECT_FALSE(SMCParamBlock::writeBytes(FanKey::target(0), info, three));
    // Here data and declared size agree at 33, so only the 32-byte limit can cause the refusal.
    std::vector<std::uint8_t> big(33, 1);
    EXPECT_FALSE(SMCParamBlock::writeBytes(FanKey::target(0), SMCKeyInfo{33, SMCDataType::ui8, 0}, big));

    const std::uint8_t two[] = {1, 2};
    auto block = SMCParamBlock::writeBytes(FanKey::target(0), info, two);
    ASSERT_TRUE(block);
    auto bytes = block->encoded();
    EXPECT_EQ(bytes[48], 1);
    EXPECT_EQ(bytes[49], 2);
    // The data area runs from offset 48 to 79; bytes beyond the value must be zero and not
    // leftovers.
    for (int i = 50; i < 80; ++i) EXPECT_EQ(bytes[i], 0) << i;
    EXPECT_EQ(bytes[28], 2);
    EXPECT_EQ(bytes[42], 6);
    EXPECT_EQ(bytes[32], 0);  // dataType stays 0 in requests
}

TEST(SMCParamBlock, DecodesOnlyEightyBytesAndRoundTrips) {
    std::vector<std::uint8_t> b79(79), b81(81);
    EXPECT_FALSE(SMCParamBlock::decoding(b79));
    EXPECT_FALSE(SMCParamBlock::decoding(b81));

    SMCParamBlock block;
    // Distinct non-zero values are used so that swapped or dropped fields would break the
    // comparison below.
    block.key = 0x11223344;
    block.dataSize = 4;
    block.dataType = SMCDataType::flt.code();
    block.dataAttributes = 0x90;
    block.result = 0x85;
    block.status = 3;
    block.command = 5;
    block.data32 = 0xA0B0C0D0;
    block.bytes[0] = 0xAA;
    block.bytes[31] = 0xBB;
    auto encoded = block.encoded();
    auto decoded = SMCParamBlock::decoding(encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, block);
    EXPECT_EQ(decoded->keyInfo(), (SMCKeyInfo{4, SMCDataType::flt, 0x90}));

    // Reserved and padding bytes are ignored.
    encoded[10] = 0xFF;
    encoded[37] = 0xFF;
    encoded[43] = 0xFF;
    // Equality compares the decoded fields only, so noise at offsets 10, 37 and 43 doesn't make
    // two blocks differ.
    EXPECT_EQ(*SMCParamBlock::decoding(encoded), block);
}

TEST(SMCParamBlock, CommandBytes) {
    EXPECT_EQ(SMCParamBlock::commandFromRaw(5), SMCParamBlock::Command::readBytes);
    EXPECT_EQ(SMCParamBlock::commandFromRaw(9), SMCParamBlock::Command::readKeyInfo);
    // 0 is no command, which lets the connection's guard refuse a block that was never filled in.
    EXPECT_FALSE(SMCParamBlock::commandFromRaw(0));
    EXPECT_FALSE(SMCParamBlock::commandFromRaw(7));
    EXPECT_FALSE(SMCParamBlock::isReadOnly(SMCParamBlock::Command::writeBytes));
    EXPECT_TRUE(SMCParamBlock::isReadOnly(SMCParamBlock::Command::readIndex));
}

// Known SMC result codes are shown by name and others in plain hex. IOKit codes print as unsigned
// 32-bit values, so -1 becomes 0xffffffff, and the system message is added only when there is one.
TEST(SMCError, Texts) {
    struct Case {
        SMCError error;
        std::string text;
    } cases[] = {
        {SMCError::smc(FanKey::target(0), 0x86), "SMC refused F0Tg: keyNotWritable"},
        {SMCError::smc(FanKey::target(0), 0x02), "SMC refused F0Tg: 0x2"},
        {SMCError::smc(SMCKey("F1Md"), 0xB7), "SMC refused F1Md: timeout"},
        {SMCError::keyNotFound(SMCKey("TB0T")), "SMC key TB0T not found"},
        {SMCError::badValue(FanKey::target(1)), "value can't be encoded for F1Tg"},
        {SMCError::serviceNotFound(), "AppleSMC service not found"},
        {SMCError::readOnly(), "this connection is read-only"},
        {SMCError::openFailed(kIOReturnError, "(iokit/common) general error"),
         "couldn't open AppleSMC (IOKit 0xe00002bc (iokit/common) general error)"},
        {SMCError::callFailed(5), "SMC call failed (IOKit 0x5)"},
        {SMCError::openFailed(-1), "couldn't open AppleSMC (IOKit 0xffffffff)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.description(), c.text);
}

// Kind, code and key decide equality. This lets a test compare an error from the connection, which
// may carry a system message, with one built from the code alone.
TEST(SMCError, EqualityIgnoresTheSystemMessage) {
    EXPECT_EQ(SMCError::callFailed(5, "x"), SMCError::callFailed(5));
    EXPECT_NE(SMCError::callFailed(5), SMCError::openFailed(5));
    EXPECT_NE(SMCError::smc(SMCKey("F0Tg"), 1), SMCError::smc(SMCKey("F0Tg"), 2));
}

}  // namespace
}  // namespace kelvory
