/*
 * Converts between the bytes of an SMC value and a double, with the data type choosing the layout.
 * flt and ioft are read lowest byte first, the other multi-byte types highest byte first. decode
 * ignores bytes beyond those a type needs, while encode insists on the exact size and writes only
 * flt, ui8, flag, ui16 and the fixed-point types. Both give an empty optional when the type, size
 * or value doesn't fit.
 */
#include "smc/SMCCodec.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "smc/SMCValue.hpp"

namespace kelvory {

namespace {

std::optional<int> hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
}

struct FixedPoint {
    bool isSigned;
    int fractionBits;
};

// "fp" or "sp" followed by two hex digits; the fourth is the number of fraction bits.
std::optional<FixedPoint> fixedPoint(SMCDataType type) {
    std::string text = type.string();
    bool fp = text.starts_with("fp"), sp = text.starts_with("sp");
    if (!fp && !sp) return std::nullopt;
    // The third character must be a hex digit, but its value isn't used: "fpe2" simply gives 2
    // fraction bits. Reading positions 2 and 3 relies on the type's text having four characters.
    if (!hexDigit(text[2])) return std::nullopt;
    auto y = hexDigit(text[3]);
    if (!y) return std::nullopt;
    return FixedPoint{sp, *y};
}

std::optional<std::uint64_t> bigEndian(std::span<const std::uint8_t> bytes, std::size_t count) {
    if (bytes.size() < count) return std::nullopt;
    std::uint64_t v = 0;
    // The first byte ends up highest: 0x12, 0x34 gives 0x1234. With a count of at most 8, nothing
    // is shifted out.
    for (std::size_t i = 0; i < count; ++i) v = (v << 8) | bytes[i];
    return v;
}

// Halves away from zero, as the platform's rounding of Double does.
double roundHalfAway(double v) { return std::round(v); }

std::vector<std::uint8_t> twoBytesBigEndian(std::uint16_t v) {
    return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v & 0xFF)};
}

}  // namespace

std::optional<double> SMCCodec::decode(SMCDataType type, std::span<const std::uint8_t> bytes) {
    if (type == SMCDataType::flt) {
        if (bytes.size() < 4) return std::nullopt;
        std::uint32_t bits = 0;
        // Runs from the last byte down, so that byte 0 ends up lowest: 00 00 80 3F gives
        // 0x3F800000, which is 1.0.
        for (int i = 3; i >= 0; --i) bits = (bits << 8) | bytes[i];
        float f = std::bit_cast<float>(bits);
        // NaN and infinity count as no value. The other types can't produce them, so a decoded
        // number is always finite.
        if (!std::isfinite(f)) return std::nullopt;
        return static_cast<double>(f);
    }
    if (type == SMCDataType::ioft) {
        if (bytes.size() < 8) return std::nullopt;
        std::uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[i];
        // The low 16 bits are the fraction: a raw 98304 is 1.5.
        return static_cast<double>(v) * (1.0 / 65536.0);
    }
    if (type == SMCDataType::ui8 || type == SMCDataType::flag) {
        if (bytes.empty()) return std::nullopt;
        return static_cast<double>(bytes[0]);
    }
    if (type == SMCDataType::si8) {
        if (bytes.empty()) return std::nullopt;
        // The cast through int8_t brings back the sign: 0xFF is -1, not 255.
        return static_cast<double>(static_cast<std::int8_t>(bytes[0]));
    }
    if (type == SMCDataType::ui16) {
        auto v = bigEndian(bytes, 2);
        return v ? std::optional<double>(static_cast<double>(*v)) : std::nullopt;
    }
    if (type == SMCDataType::si16) {
        auto v = bigEndian(bytes, 2);
        if (!v) return std::nullopt;
        return static_cast<double>(static_cast<std::int16_t>(static_cast<std::uint16_t>(*v)));
    }
    if (type == SMCDataType::ui32) {
        auto v = bigEndian(bytes, 4);
        return v ? std::optional<double>(static_cast<double>(*v)) : std::nullopt;
    }
    if (type == SMCDataType::ui64) {
        auto v = bigEndian(bytes, 8);
        return v ? std::optional<double>(static_cast<double>(*v)) : std::nullopt;
    }
    if (auto fixed = fixedPoint(type)) {
        auto v = bigEndian(bytes, 2);
        if (!v) return std::nullopt;
        double raw = fixed->isSigned ? static_cast<double>(static_cast<std::int16_t>(static_cast<std::uint16_t>(*v)))
                                     : static_cast<double>(*v);
        // In "fpe2" the bytes 0x12 0x34 are 4660, and 4660 / 4 is 1165. In "sp78" 0xFF 0x80 is
        // -128 once signed, and -128 / 256 is -0.5.
        return raw / std::ldexp(1.0, fixed->fractionBits);
    }
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> SMCCodec::encode(double value, SMCDataType type, int size) {
    if (!std::isfinite(value)) return std::nullopt;
    if (type == SMCDataType::flt) {
        if (size != 4) return std::nullopt;
        // A finite double beyond float's range would become infinity: refuse rather than write it.
        if (std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max())) return std::nullopt;
        auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(value));
        return std::vector<std::uint8_t>{static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
                                         static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
    }
    // The range checks for whole-number types look at the rounded value: 255.4 fits one byte as
    // 255, 255.5 becomes 256 and is refused, and -0.4 is written as 0.
    double rounded = roundHalfAway(value);
    if (type == SMCDataType::ui8 || type == SMCDataType::flag) {
        if (size != 1 || rounded < 0 || rounded > 255) return std::nullopt;
        return std::vector<std::uint8_t>{static_cast<std::uint8_t>(rounded)};
    }
    if (type == SMCDataType::ui16) {
        if (size != 2 || rounded < 0 || rounded > 65535) return std::nullopt;
        return twoBytesBigEndian(static_cast<std::uint16_t>(rounded));
    }
    // These types can be decoded but not written.
    if (type == SMCDataType::ioft || type == SMCDataType::si8 || type == SMCDataType::si16 ||
        type == SMCDataType::ui32 || type == SMCDataType::ui64)
        return std::nullopt;
    if (auto fixed = fixedPoint(type)) {
        if (size != 2) return std::nullopt;
        // Scales the original value, not the rounded one, so the fraction bits are kept: 1165.3 in
        // "fpe2" is 4661.2, stored as 4661 and read back as 1165.25.
        double scaled = roundHalfAway(value * std::ldexp(1.0, fixed->fractionBits));
        // Scaling can push a huge finite value to infinity.
        if (!std::isfinite(scaled)) return std::nullopt;
        if (fixed->isSigned) {
            if (scaled < -32768 || scaled > 32767) return std::nullopt;
            // Goes through int16_t because converting a negative double straight to an unsigned
            // type is undefined. -0.5 in "sp78" is -128, written as 0xFF 0x80.
            return twoBytesBigEndian(static_cast<std::uint16_t>(static_cast<std::int16_t>(scaled)));
        }
        if (scaled < 0 || scaled > 65535) return std::nullopt;
        return twoBytesBigEndian(static_cast<std::uint16_t>(scaled));
    }
    return std::nullopt;
}

std::optional<double> SMCValue::number() const { return SMCCodec::decode(type, bytes); }

}  // namespace kelvory
