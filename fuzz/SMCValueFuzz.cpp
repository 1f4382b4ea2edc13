// The SMC value codec: bytes the SMC (a driver, or simmac standing in for it) hands back, and the
// driver structure they travel in.

#include <cmath>
#include <cstring>

#include "fuzz/FuzzCheck.hpp"
#include "smc/SMCCodec.hpp"
#include "smc/SMCParamBlock.hpp"
#include "smc/SMCValue.hpp"

using namespace kelvory;
using kelvory::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (kelvory::fuzz::beyondBound(size)) return 0;
    // The driver structure: exactly 80 bytes decode, and encode back to a structure that decodes the same.
    if (auto block = SMCParamBlock::decoding(std::span(data, size))) {
        require(size == static_cast<std::size_t>(SMCParamBlock::size), "only a whole structure decodes");
        auto again = SMCParamBlock::decoding(block->encoded());
        require(again.has_value() && *again == *block, "a structure encodes back to itself");
    }

    // A value: its type's four characters, then its bytes.
    if (size < 4) return 0;
    std::uint32_t code = 0;
    std::memcpy(&code, data, sizeof code);
    SMCDataType type(code);
    std::span<const std::uint8_t> bytes(data + 4, size - 4);
    auto value = SMCCodec::decode(type, bytes);
    if (!value) return 0;
    require(std::isfinite(*value), "a decoded value is a finite number");
    // Written back at the key's size, a value reads as the same number.
    auto encoded = SMCCodec::encode(*value, type, static_cast<int>(bytes.size()));
    if (!encoded) return 0;
    require(encoded->size() == bytes.size(), "an encoded value has the key's size");
    auto again = SMCCodec::decode(type, *encoded);
    require(again.has_value() && *again == *value, "an encoded value decodes to the same number");
    return 0;
}
