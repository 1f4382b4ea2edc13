#pragma once

#include <cstdint>
#include <memory>

#include "displays/DDCTransport.hpp"
#include "displays/system/PrivateDisplayAPI.hpp"

namespace kelvory {

class IORegistry;

// The I2C bus of one display's AV service, found by the registry entry ID of its proxy: the
// DDC/CI session's transport in the application.
class IOAVTransport final : public DDCTransport {
public:
    // Every transfer passes the DDC/CI host address as the I2C data address.
    static constexpr std::uint32_t dataAddress = 0x51;

    // None without the AV-service calls, without a registry entry of that ID, or when the
    // service cannot be made.
    static std::shared_ptr<IOAVTransport> make(std::uint64_t registryID, std::uint8_t chipAddress, PrivateDisplayAPI& api,
                                               IORegistry& registry);

    // Freeing the transport releases the AV service object it owns.
    ~IOAVTransport() override;
    IOAVTransport(const IOAVTransport&) = delete;
    IOAVTransport& operator=(const IOAVTransport&) = delete;

    IOReturn write(std::span<const std::uint8_t> bytes) override;
    ReadResult read(std::size_t count) override;
    IOReturn lastIOStatus() const override { return lastIOStatus_; }

    std::uint32_t chipAddress() const { return chipAddress_; }

private:
    IOAVTransport(AVServiceObject service, PrivateDisplayAPI::AVService api, std::uint32_t chipAddress)
        : service_(service), api_(std::move(api)), chipAddress_(chipAddress) {}

    AVServiceObject service_;
    PrivateDisplayAPI::AVService api_;
    std::uint32_t chipAddress_;
    IOReturn lastIOStatus_ = 0;
};

}  // namespace kelvory
