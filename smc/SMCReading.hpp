#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "smc/SMCError.hpp"
#include "smc/SMCValue.hpp"

namespace kelvory {

// Reads one SMC key.
class SMCReading {
public:
    virtual ~SMCReading() = default;
    virtual std::expected<SMCValue, SMCError> read(SMCKey key) = 0;

    // The key as a number; none on any error or an undecodable value.
    std::optional<double> number(SMCKey key) {
        auto value = read(key);
        if (!value) return std::nullopt;
        return value->number();
    }
};

// Reads and writes one SMC key.
class SMCAccess : public SMCReading {
public:
    virtual std::expected<void, SMCError> write(SMCKey key, std::span<const std::uint8_t> bytes) = 0;
};

}  // namespace kelvory
