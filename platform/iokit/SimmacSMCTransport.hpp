#pragma once

#include <memory>

#include "platform/iokit/SMCTransport.hpp"

namespace kelvory::simmac {
class MachineAccess;
}

namespace kelvory {

// The SMC driver of the simulated Mac, reached through the process's machine connection:
// "smc.service", "smc.open", "smc.call" (the 80-byte block in base64) and "smc.close".
// A machine that cannot be reached has no AppleSMC service and calls fail with
// kIOReturnNotResponding.
class SimmacSMCTransport final : public SMCTransport {
public:
    explicit SimmacSMCTransport(std::shared_ptr<simmac::MachineAccess> machine);

    bool serviceAvailable() override;
    IOReturn open(std::uint32_t type, std::uint32_t& connection) override;
    IOReturn call(std::uint32_t connection, std::uint32_t selector, std::span<const std::uint8_t> input,
                  std::vector<std::uint8_t>& output) override;
    void close(std::uint32_t connection) override;

private:
    std::shared_ptr<simmac::MachineAccess> machine_;
};

}  // namespace kelvory
