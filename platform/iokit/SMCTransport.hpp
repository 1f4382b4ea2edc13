#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "smc/SMCError.hpp"

namespace kelvory {

// The line from the AppleSMC user client to the machine's SMC driver.
class SMCTransport {
public:
    virtual ~SMCTransport() = default;

    // Whether the registry holds an "AppleSMC" service.
    virtual bool serviceAvailable() = 0;
    // Opens a user client of the given type; `connection` is the driver's handle on success.
    virtual IOReturn open(std::uint32_t type, std::uint32_t& connection) = 0;
    // One struct-method call; `output` receives the driver's answer.
    virtual IOReturn call(std::uint32_t connection, std::uint32_t selector, std::span<const std::uint8_t> input,
                          std::vector<std::uint8_t>& output) = 0;
    virtual void close(std::uint32_t connection) = 0;
};

}  // namespace kelvory
