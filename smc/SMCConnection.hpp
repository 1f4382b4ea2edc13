#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "smc/SMCParamBlock.hpp"
#include "smc/SMCReading.hpp"
#include "smc/SMCUserClient.hpp"

namespace kelvory {

// An open AppleSMC user client with its key-information cache. Not thread-safe:
// each owner uses it from one serial queue.
class SMCConnection final : public SMCReading {
public:
    // Opens the driver: serviceNotFound or openFailed when that fails.
    static std::expected<std::shared_ptr<SMCConnection>, SMCError> open(std::shared_ptr<SMCUserClient> client);

    ~SMCConnection() override;
    SMCConnection(const SMCConnection&) = delete;
    SMCConnection& operator=(const SMCConnection&) = delete;

    std::expected<SMCKeyInfo, SMCError> keyInfo(SMCKey key);
    std::expected<SMCValue, SMCError> read(SMCKey key) override;
    std::expected<std::int64_t, SMCError> keyCount();
    std::expected<SMCKey, SMCError> key(std::uint32_t index);
    // Several keys in as few exchanges with the driver as it takes: the key information not yet
    // cached in one, then the values in one. One result per key, in order, as read() gives it.
    std::vector<std::expected<SMCValue, SMCError>> readAll(std::span<const SMCKey> keys);
    // Every readable key whose text starts with the prefix, in the SMC's index order; never fails.
    std::vector<SMCValue> scanKeys(std::string_view prefix);
    // The one path to the driver. Writes pass only with allowWrite; errors name `key`.
    std::expected<SMCParamBlock, SMCError> call(const SMCParamBlock& request, SMCKey key, bool allowWrite = false);

private:
    SMCConnection(std::shared_ptr<SMCUserClient> client, SMCUserClient::Connection connection);
    std::expected<SMCValue, SMCError> readWithInfo(SMCKey key, const SMCKeyInfo& info);
    // The driver's answer as call() judges it.
    std::expected<SMCParamBlock, SMCError> answerOf(IOReturn rc, std::span<const std::uint8_t> output, SMCKey key) const;
    // Read-only requests in order, in one exchange.
    std::vector<std::expected<SMCParamBlock, SMCError>> callAll(const std::vector<SMCParamBlock>& requests);

    std::shared_ptr<SMCUserClient> client_;
    SMCUserClient::Connection connection_ = 0;
    std::unordered_map<SMCKey, SMCKeyInfo> infoCache_;
};

// The application's access: reads through the connection, refuses and records every write.
class ReadOnlySMCAccess final : public SMCAccess {
public:
    explicit ReadOnlySMCAccess(std::shared_ptr<SMCConnection> connection) : connection_(std::move(connection)) {}

    std::expected<SMCValue, SMCError> read(SMCKey key) override { return connection_->read(key); }
    std::expected<void, SMCError> write(SMCKey key, std::span<const std::uint8_t> bytes) override;

    const std::vector<SMCKey>& refusedWrites() const { return refusedWrites_; }
    const std::shared_ptr<SMCConnection>& connection() const { return connection_; }

private:
    std::shared_ptr<SMCConnection> connection_;
    std::vector<SMCKey> refusedWrites_;
};

}  // namespace kelvory
