/*
 * Checks the conversion between raw SMC bytes and numbers with tables of cases, one table per
 * direction, then a round trip and the use of the codec by SMCValue. An empty optional in a table
 * means that the codec must refuse the input. Decoding covers more types than encoding, so a type
 * that can be read can't always be written.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "smc/SMCCodec.hpp"
#include "smc/SMCValue.hpp"

namespace kelvory {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Fixed-point types store the number times a power of two, high byte first: "fpe2" 0x1F40 is 8000,
// divided by 4 gives 2000, and "sp78" 0xFF80 is -128, divided by 256 gives -0.5. "flt " and "ioft"
// are little-endian instead. Too few bytes give no value, while "ui16" ignores a surplus byte.
TEST(SMCCodec, Decodes) {
    struct Case {
        const char* type;
        Bytes bytes;
        std::optional<double> value;
    } cases[] = {
        {"fpe2", {0x1F, 0x40}, 2000.0},
        {"sp78", {0x2D, 0x80}, 45.5},
        {"sp78", {0xFF, 0x80}, -0.5},
        {"flt ", {0x00, 0x00, 0xFA, 0x44}, 2000.0},
        {"flt ", {0x00, 0x00, 0xC0, 0x7F}, std::nullopt},  // NaN
        {"flt ", {0x00, 0x00, 0x80, 0x7F}, std::nullopt},  // +inf
        {"flt ", {0x00, 0x00, 0xFA}, std::nullopt},
        {"ioft", {0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00}, 32.0},
        {"ioft", {0x00, 0x00, 0x20}, std::nullopt},
        {"ui16", {0x12, 0x34, 0x56}, 4660.0},
        {"ui16", {0x12}, std::nullopt},
        {"si16", {0xFF, 0xFE}, -2.0},
        {"si8 ", {0xFF}, -1.0},
        {"ui8 ", {0xFF}, 255.0},
        {"flag", {0x01}, 1.0},
        {"ui8 ", {}, std::nullopt},
        {"ui32", {0x00, 0x01, 0x00, 0x00}, 65536.0},
        {"ui64", {0, 0, 0, 0, 0, 0, 0x01, 0x00}, 256.0},
        {"fpc4", {0x00, 0x10}, 1.0},     // fourth digit 4: four fraction bits
        {"fp4c", {0x10, 0x00}, 1.0},     // fourth digit c: twelve fraction bits
        {"spA0", {0xFF, 0xFF}, -1.0},
        {"fpg2", {0x1F, 0x40}, std::nullopt},
        {"fp2g", {0x1F, 0x40}, std::nullopt},
        {"xyz ", {0x1F, 0x40}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // Compares optionals exactly, without a tolerance; the expected numbers are exact in
        // binary.
        EXPECT_EQ(SMCCodec::decode(SMCDataType(c.type), c.bytes), c.value);
    }
}

TEST(SMCCodec, Encodes) {
    double nan = std::numeric_limits<double>::quiet_NaN();
    double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        const char* type;
        int size;
        std::optional<Bytes> bytes;
    } cases[] = {
        {2000.4, "fpe2", 2, Bytes{0x1F, 0x42}},
        {2000.4, "fpe2", 4, std::nullopt},
        {1500, "flt ", 4, Bytes{0x00, 0x80, 0xBB, 0x44}},
        {1500, "flt ", 2, std::nullopt},
        {1e300, "flt ", 4, std::nullopt},
        {255.4, "ui8 ", 1, Bytes{0xFF}},
        {255.5, "ui8 ", 1, std::nullopt},
        {-0.4, "ui8 ", 1, Bytes{0x00}},
        {-0.5, "ui8 ", 1, std::nullopt},
        {1, "flag", 1, Bytes{0x01}},
        {1, "flag", 2, std::nullopt},
        {2.5, "ui16", 2, Bytes{0x00, 0x03}},
        {65535, "ui16", 2, Bytes{0xFF, 0xFF}},
        {65536, "ui16", 2, std::nullopt},
        {-0.5, "sp78", 2, Bytes{0xFF, 0x80}},
        {127.99, "sp78", 2, Bytes{0x7F, 0xFD}},
        {128, "sp78", 2, std::nullopt},
        {-128, "sp78", 2, Bytes{0x80, 0x00}},
        {-1, "fpe2", 2, std::nullopt},
        {12, "ui32", 4, std::nullopt},
        {12, "si16", 2, std::nullopt},
        {12, "si8 ", 1, std::nullopt},
        {12, "ioft", 8, std::nullopt},
        {12, "ui64", 8, std::nullopt},
        {nan, "ui8 ", 1, std::nullopt},
        {inf, "flt ", 4, std::nullopt},
        {1e300, "fpe2", 2, std::nullopt},
    };
    for (const auto& c : cases) {
        // Adds the type and value to a failure message, since one type appears in several rows.
        SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.value));
        EXPECT_EQ(SMCCodec::encode(c.value, SMCDataType(c.type), c.size), c.bytes);
    }
}

TEST(SMCCodec, EncodedTargetsDecodeBack) {
    // These speeds are exact in both formats, so equality holds without a tolerance: 2000.25 is
    // 8001 quarters. A value such as 2000.4 would come back from "fpe2" as 2000.5.
    for (double rpm : {500.0, 1234.0, 2000.25, 5800.0}) {
        for (auto [type, size] : {std::pair{SMCDataType::fpe2, 2}, std::pair{SMCDataType::flt, 4}}) {
            auto bytes = SMCCodec::encode(rpm, type, size);
            ASSERT_TRUE(bytes);
            EXPECT_EQ(SMCCodec::decode(type, *bytes), rpm);
        }
    }
}

TEST(SMCValue, NumberUsesTheCodec) {
    SMCValue v{FanKey::actual(0), SMCDataType::fpe2, {0x1F, 0x40}};
    EXPECT_EQ(v.number(), 2000.0);
    // Only the type changes and the bytes stay. The number disappears, so it is decoded on each
    // call and not stored.
    v.type = SMCDataType("????");
    EXPECT_FALSE(v.number());
}

}  // namespace
}  // namespace kelvory
