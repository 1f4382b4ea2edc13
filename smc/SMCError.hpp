#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "smc/SMCKey.hpp"

namespace kelvory {

using IOReturn = std::int32_t;
inline constexpr IOReturn kIOReturnSuccess = 0;
inline constexpr IOReturn kIOReturnError = static_cast<IOReturn>(0xE00002BCu);

// "IOKit 0x" + the code as unsigned hex, then a blank and the system's message when it has one.
std::string ioKitText(IOReturn code, const std::optional<std::string>& systemMessage);

// The error of every SMC operation.
struct SMCError {
    enum class Kind { openFailed, callFailed, smc, keyNotFound, badValue, serviceNotFound, readOnly };

    Kind kind = Kind::readOnly;
    IOReturn code = 0;            // openFailed, callFailed
    SMCKey key{0u};               // smc, keyNotFound, badValue
    std::uint8_t result = 0;      // smc
    // The platform's text for `code`, taken when the error is made (not part of equality).
    std::optional<std::string> systemMessage;

    static SMCError openFailed(IOReturn code, std::optional<std::string> message = std::nullopt);
    static SMCError callFailed(IOReturn code, std::optional<std::string> message = std::nullopt);
    static SMCError smc(SMCKey key, std::uint8_t result);
    static SMCError keyNotFound(SMCKey key);
    static SMCError badValue(SMCKey key);
    static SMCError serviceNotFound();
    static SMCError readOnly();

    std::string description() const;

    friend bool operator==(const SMCError& a, const SMCError& b);
};

}  // namespace kelvory
