#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/iokit/SMCTransport.hpp"
#include "smc/SMCUserClient.hpp"

namespace kelvory {

// The AppleSMC user client: service lookup, open, struct-method calls and close, over the
// machine's SMC driver. Safe to use from several threads at once.
class AppleSMCClient final : public SMCUserClient {
public:
    explicit AppleSMCClient(std::shared_ptr<SMCTransport> transport);
    ~AppleSMCClient() override;

    Service matchingService(std::string_view className) override;
    IOReturn open(Service service, std::uint32_t type, Connection& connection) override;
    void release(Service service) override;
    IOReturn callStructMethod(Connection connection, std::uint32_t selector, std::span<const std::uint8_t> input,
                              std::span<std::uint8_t> output, std::size_t& outputSize) override;
    std::vector<IOReturn> callStructMethods(Connection connection, std::uint32_t selector,
                                            const std::vector<std::vector<std::uint8_t>>& inputs,
                                            std::vector<std::vector<std::uint8_t>>& outputs, std::size_t outputSize) override;
    void close(Connection connection) override;
    std::optional<std::string> message(IOReturn code) const override;

    // Service objects handed out and not yet released, and how many were released.
    int outstandingServices() const;
    int releasedServices() const;

private:
    std::shared_ptr<SMCTransport> transport_;
    mutable std::mutex mutex_;
    std::set<Service> services_;
    Service nextService_ = 0x2303;
    int released_ = 0;
    // Our handles → the driver's; handles are never reused, so a stale one fails.
    std::map<Connection, std::uint32_t> connections_;
    Connection nextConnection_ = 0x4107;
};

}  // namespace kelvory
