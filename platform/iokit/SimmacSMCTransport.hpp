#pragma once

#include <atomic>
#include <memory>

#include "platform/iokit/SMCTransport.hpp"

namespace kelvory::simmac {
class MachineAccess;
class BinaryRequests;
}

namespace kelvory {

// The SMC driver of the simulated Mac, reached through the process's machine connection:
// "smc.service", "smc.open", "smc.call" (in its binary form where the line has one, else the
// 80-byte block in base64), "smc.calls" (several blocks in one request) and "smc.close".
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
    std::vector<IOReturn> callAll(std::uint32_t connection, std::uint32_t selector, const std::vector<std::vector<std::uint8_t>>& inputs,
                                  std::vector<std::vector<std::uint8_t>>& outputs) override;

private:
    std::shared_ptr<simmac::MachineAccess> machine_;
    simmac::BinaryRequests* binary_;  // the same line, when it carries binary requests
    std::atomic<bool> binaryAnswered_{true};  // until the machine says it has no binary smc.call
};

}  // namespace kelvory
