#pragma once

#include <memory>

#include "smc/SMCConnection.hpp"

namespace kelvory {

// The one access that really writes SMC keys; linked only into the fan helper (kelvory_smc_write).
class SMCWriter final : public SMCAccess {
public:
    explicit SMCWriter(std::shared_ptr<SMCConnection> connection) : connection_(std::move(connection)) {}

    std::expected<SMCValue, SMCError> read(SMCKey key) override { return connection_->read(key); }
    // Nothing is read back: verifying belongs to the fan control core.
    std::expected<void, SMCError> write(SMCKey key, std::span<const std::uint8_t> bytes) override;

    const std::shared_ptr<SMCConnection>& connection() const { return connection_; }

private:
    std::shared_ptr<SMCConnection> connection_;
};

}  // namespace kelvory
