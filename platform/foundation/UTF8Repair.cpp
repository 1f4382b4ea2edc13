/*
 * Checks and repairs UTF-8 with one shared scanner that looks at the start of the remaining bytes
 * and reports how many to consume, as a positive count when well-formed and a negative one when
 * not. The checker stops at the first negative count, while the repairer writes a replacement
 * character and goes on behind the bad bytes.
 */
#include "platform/foundation/UTF8Repair.hpp"

#include <cstdint>

namespace kelvory {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at the start of bytes, or, when it is ill-formed, the
// negated length of its maximal subpart (at least one byte).
int sequenceAt(std::string_view bytes) {
    // Reads the first byte unconditionally, so callers must pass at least one byte. The result is
    // never 0, which is what makes their loops end.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const std::uint8_t lead = byte(0);
    if (lead < 0x80) return 1;

    int length = 0;
    std::uint8_t secondLow = 0x80;
    std::uint8_t secondHigh = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) secondLow = 0xA0;   // overlong
        if (lead == 0xED) secondHigh = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) secondLow = 0x90;   // overlong
        if (lead == 0xF4) secondHigh = 0x8F;  // past U+10FFFF
    } else {
        return -1;
    }

    // Only the second byte has a narrowed range. E2 82 41 fails at the third byte and gives -2, so
    // E2 82 becomes one replacement and the 'A' is scanned afresh. E0 80 fails at once and gives
    // -1.
    for (int i = 1; i < length; ++i) {
        if (static_cast<std::size_t>(i) >= bytes.size()) return -i;
        const std::uint8_t low = i == 1 ? secondLow : 0x80;
        const std::uint8_t high = i == 1 ? secondHigh : 0xBF;
        const std::uint8_t next = byte(static_cast<std::size_t>(i));
        if (next < low || next > high) return -i;
    }
    return length;
}

}  // namespace

bool isValidUTF8(std::string_view bytes) {
    while (!bytes.empty()) {
        const int length = sequenceAt(bytes);
        if (length < 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(length));
    }
    return true;
}

std::string repairedUTF8(std::string_view bytes) {
    std::string text;
    // Just a starting size: a single bad byte grows to three.
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        const int length = sequenceAt(bytes);
        if (length > 0) {
            text.append(bytes.substr(0, static_cast<std::size_t>(length)));
            bytes.remove_prefix(static_cast<std::size_t>(length));
        } else {
            text += kReplacement;
            bytes.remove_prefix(static_cast<std::size_t>(-length));
        }
    }
    return text;
}

}  // namespace kelvory
