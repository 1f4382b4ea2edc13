/*
 * Forwards the transport's calls straight to an SMCDevice in the same process, adding no state,
 * checks or translation, so results and failures are the device's own.
 */
#pragma once

#include <memory>

#include "platform/iokit/SMCTransport.hpp"
#include "simmac/smc/SMCDevice.hpp"

namespace kelvory::simmac {

// An SMC device in this process as the user client's transport (tests need no server).
class SMCDeviceTransport final : public SMCTransport {
public:
    explicit SMCDeviceTransport(std::shared_ptr<SMCDevice> device) : device_(std::move(device)) {}

    bool serviceAvailable() override { return device_->serviceAvailable(); }
    IOReturn open(std::uint32_t type, std::uint32_t& connection) override { return device_->open(type, connection); }
    IOReturn call(std::uint32_t connection, std::uint32_t selector, std::span<const std::uint8_t> input,
                  std::vector<std::uint8_t>& output) override {
        return device_->call(connection, selector, input, output);
    }
    void close(std::uint32_t connection) override { device_->close(connection); }

private:
    // Shared, so the device lives at least as long as the transport while a test keeps its own
    // handle to it.
    std::shared_ptr<SMCDevice> device_;
};

}  // namespace kelvory::simmac
