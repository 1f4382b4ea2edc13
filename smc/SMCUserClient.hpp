#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "smc/SMCError.hpp"

namespace kelvory {

// The AppleSMC driver as IOKit exposes it: find the service, open a user client, exchange
// parameter blocks through one struct method, close. platform/iokit implements it over the
// machine's SMC; tests use an in-process fake.
class SMCUserClient {
public:
    using Service = std::uint32_t;     // 0: no service
    using Connection = std::uint32_t;  // 0: not open

    virtual ~SMCUserClient() = default;

    // IOServiceGetMatchingService(IOServiceMatching(className)); 0 when none matches.
    virtual Service matchingService(std::string_view className) = 0;
    // IOServiceOpen for the current task.
    virtual IOReturn open(Service service, std::uint32_t type, Connection& connection) = 0;
    // IOObjectRelease of a service object.
    virtual void release(Service service) = 0;
    // IOConnectCallStructMethod; `outputSize` holds the buffer's size on entry and the answer's size on return.
    virtual IOReturn callStructMethod(Connection connection, std::uint32_t selector,
                                      std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                                      std::size_t& outputSize) = 0;
    // IOConnectCallStructMethod for several inputs in turn, each answer of `outputSize` bytes at
    // most; a client across a process boundary makes them one exchange. One status per input.
    virtual std::vector<IOReturn> callStructMethods(Connection connection, std::uint32_t selector,
                                                    const std::vector<std::vector<std::uint8_t>>& inputs,
                                                    std::vector<std::vector<std::uint8_t>>& outputs, std::size_t outputSize) {
        std::vector<IOReturn> statuses;
        outputs.assign(inputs.size(), std::vector<std::uint8_t>(outputSize));
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            std::size_t size = outputSize;
            statuses.push_back(callStructMethod(connection, selector, inputs[i], outputs[i], size));
            outputs[i].resize(statuses.back() == kIOReturnSuccess ? std::min(size, outputSize) : 0);
        }
        return statuses;
    }
    // IOServiceClose.
    virtual void close(Connection connection) = 0;
    // mach_error_string's message for a return code, when the system has one.
    virtual std::optional<std::string> message(IOReturn code) const = 0;
};

}  // namespace kelvory
