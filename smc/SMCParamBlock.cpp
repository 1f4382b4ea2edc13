#include "smc/SMCParamBlock.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kelvory {

namespace {

constexpr std::pair<SMCResult, const char*> resultNames[] = {
    {SMCResult::success, "success"},
    {SMCResult::error, "error"},
    {SMCResult::commCollision, "commCollision"},
    {SMCResult::spuriousData, "spuriousData"},
    {SMCResult::badCommand, "badCommand"},
    {SMCResult::badParameter, "badParameter"},
    {SMCResult::keyNotFound, "keyNotFound"},
    {SMCResult::keyNotReadable, "keyNotReadable"},
    {SMCResult::keyNotWritable, "keyNotWritable"},
    {SMCResult::keySizeMismatch, "keySizeMismatch"},
    {SMCResult::framingError, "framingError"},
    {SMCResult::badArgument, "badArgument"},
    {SMCResult::timeout, "timeout"},
    {SMCResult::keyIndexRangeError, "keyIndexRangeError"},
    {SMCResult::badFunctionParameter, "badFunctionParameter"},
    {SMCResult::deviceAccessError, "deviceAccessError"},
    {SMCResult::unsupportedFeature, "unsupportedFeature"},
};

// The driver structure keeps multi-byte fields in the Mac's native (little-endian) order.
void putLE32(std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t getLE32(const std::uint8_t* at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | at[i];
    return v;
}

}  // namespace

std::optional<SMCResult> smcResult(std::uint8_t raw) {
    for (auto [result, name] : resultNames)
        if (static_cast<std::uint8_t>(result) == raw) return result;
    return std::nullopt;
}

std::string smcResultText(std::uint8_t raw) {
    for (auto [result, name] : resultNames)
        if (static_cast<std::uint8_t>(result) == raw) return name;
    return fmt::format("0x{:x}", raw);
}

std::optional<SMCParamBlock::Command> SMCParamBlock::commandFromRaw(std::uint8_t raw) {
    switch (raw) {
    case 5: case 6: case 8: case 9: return static_cast<Command>(raw);
    default: return std::nullopt;
    }
}

SMCParamBlock SMCParamBlock::readKeyInfo(SMCKey key) {
    SMCParamBlock b;
    b.key = key.code();
    b.command = static_cast<std::uint8_t>(Command::readKeyInfo);
    return b;
}

SMCParamBlock SMCParamBlock::readBytes(SMCKey key, const SMCKeyInfo& info) {
    SMCParamBlock b;
    b.key = key.code();
    b.dataSize = static_cast<std::uint32_t>(info.size);
    b.command = static_cast<std::uint8_t>(Command::readBytes);
    return b;
}

SMCParamBlock SMCParamBlock::readIndex(std::uint32_t index) {
    SMCParamBlock b;
    b.command = static_cast<std::uint8_t>(Command::readIndex);
    b.data32 = index;
    return b;
}

std::optional<SMCParamBlock> SMCParamBlock::writeBytes(SMCKey key, const SMCKeyInfo& info,
                                                       std::span<const std::uint8_t> value) {
    if (info.size < 0 || value.size() != static_cast<std::size_t>(info.size) || value.size() > 32)
        return std::nullopt;
    SMCParamBlock b;
    b.key = key.code();
    b.dataSize = static_cast<std::uint32_t>(info.size);
    b.command = static_cast<std::uint8_t>(Command::writeBytes);
    std::copy(value.begin(), value.end(), b.bytes.begin());
    return b;
}

SMCKeyInfo SMCParamBlock::keyInfo() const {
    // A size beyond Int's range can't be a real key size; readers refuse anything outside 1...32 anyway.
    int size = dataSize > 0x7FFFFFFFu ? -1 : static_cast<int>(dataSize);
    return SMCKeyInfo{size, SMCDataType(dataType), dataAttributes};
}

std::array<std::uint8_t, SMCParamBlock::size> SMCParamBlock::encoded() const {
    std::array<std::uint8_t, size> out{};
    putLE32(&out[0], key);
    putLE32(&out[28], dataSize);
    putLE32(&out[32], dataType);
    out[36] = dataAttributes;
    out[40] = result;
    out[41] = status;
    out[42] = command;
    putLE32(&out[44], data32);
    std::copy(bytes.begin(), bytes.end(), out.begin() + 48);
    return out;
}

std::optional<SMCParamBlock> SMCParamBlock::decoding(std::span<const std::uint8_t> data) {
    if (data.size() != static_cast<std::size_t>(size)) return std::nullopt;
    SMCParamBlock b;
    b.key = getLE32(&data[0]);
    b.dataSize = getLE32(&data[28]);
    b.dataType = getLE32(&data[32]);
    b.dataAttributes = data[36];
    b.result = data[40];
    b.status = data[41];
    b.command = data[42];
    b.data32 = getLE32(&data[44]);
    std::copy(data.begin() + 48, data.end(), b.bytes.begin());
    return b;
}

}  // namespace kelvory
