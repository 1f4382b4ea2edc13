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
    // Several struct-method calls in order, as one exchange where the line allows it: one
    // status and answer per input.
    virtual std::vector<IOReturn> callAll(std::uint32_t connection, std::uint32_t selector,
                                          const std::vector<std::vector<std::uint8_t>>& inputs,
                                          std::vector<std::vector<std::uint8_t>>& outputs) {
        std::vector<IOReturn> statuses;
        outputs.assign(inputs.size(), {});
        for (std::size_t i = 0; i < inputs.size(); ++i) statuses.push_back(call(connection, selector, inputs[i], outputs[i]));
        return statuses;
    }
};

}  // namespace kelvory
