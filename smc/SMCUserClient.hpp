#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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
    // IOServiceClose.
    virtual void close(Connection connection) = 0;
    // mach_error_string's message for a return code, when the system has one.
    virtual std::optional<std::string> message(IOReturn code) const = 0;
};

}  // namespace kelvory
