#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "smc/SMCValue.hpp"

namespace kelvory {

// The SMC's result byte in an answer block.
enum class SMCResult : std::uint8_t {
    success = 0x00,
    error = 0x01,
    commCollision = 0x80,
    spuriousData = 0x81,
    badCommand = 0x82,
    badParameter = 0x83,
    keyNotFound = 0x84,
    keyNotReadable = 0x85,
    keyNotWritable = 0x86,
    keySizeMismatch = 0x87,
    framingError = 0x88,
    badArgument = 0x89,
    timeout = 0xB7,
    keyIndexRangeError = 0xB8,
    badFunctionParameter = 0xC0,
    deviceAccessError = 0xC7,
    unsupportedFeature = 0xCB,
};

// The case for a raw byte, or none when the byte has no case.
std::optional<SMCResult> smcResult(std::uint8_t raw);
// "keyNotReadable" for a known byte, else "0x" and the byte in lower-case hex ("0x2").
std::string smcResultText(std::uint8_t raw);

// One request to, or answer from, the AppleSMC user client: an 80-byte driver structure.
struct SMCParamBlock {
    enum class Command : std::uint8_t { readBytes = 5, writeBytes = 6, readIndex = 8, readKeyInfo = 9 };
    // The Command for a raw byte; none for any other byte.
    static std::optional<Command> commandFromRaw(std::uint8_t raw);
    static bool isReadOnly(Command c) { return c != Command::writeBytes; }

    static constexpr int size = 80;
    static constexpr std::uint32_t userClientSelector = 2;
    static constexpr int maximumValueSize = 32;

    std::uint32_t key = 0;
    std::uint32_t dataSize = 0;
    std::uint32_t dataType = 0;
    std::uint8_t dataAttributes = 0;
    std::uint8_t result = 0;
    std::uint8_t status = 0;
    std::uint8_t command = 0;
    std::uint32_t data32 = 0;
    std::array<std::uint8_t, 32> bytes{};

    static SMCParamBlock readKeyInfo(SMCKey key);
    static SMCParamBlock readBytes(SMCKey key, const SMCKeyInfo& info);
    static SMCParamBlock readIndex(std::uint32_t index);
    // None when the value's length differs from the info's size or exceeds 32 bytes.
    static std::optional<SMCParamBlock> writeBytes(SMCKey key, const SMCKeyInfo& info,
                                                   std::span<const std::uint8_t> value);

    SMCKeyInfo keyInfo() const;

    std::array<std::uint8_t, size> encoded() const;
    // None unless exactly 80 bytes; reserved and padding bytes are ignored.
    static std::optional<SMCParamBlock> decoding(std::span<const std::uint8_t> data);

    friend bool operator==(const SMCParamBlock&, const SMCParamBlock&) = default;
};

}  // namespace kelvory
