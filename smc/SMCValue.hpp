#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "smc/SMCKey.hpp"

namespace kelvory {

// What the SMC reports about a key.
struct SMCKeyInfo {
    int size = 0;
    SMCDataType type{0u};
    std::uint8_t attributes = 0;

    friend bool operator==(const SMCKeyInfo&, const SMCKeyInfo&) = default;
};

// One value as read: exactly the key's size in bytes.
struct SMCValue {
    SMCKey key{0u};
    SMCDataType type{0u};
    std::vector<std::uint8_t> bytes;

    // Decoded through SMCCodec; none when the type or length can't be decoded.
    std::optional<double> number() const;

    friend bool operator==(const SMCValue&, const SMCValue&) = default;
};

}  // namespace kelvory
