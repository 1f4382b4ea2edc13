/*
 * Gives callers service and connection handles of its own and passes their calls to a transport
 * under the driver's handles. A caller gets a service from matchingService, opens a connection
 * with it, calls struct methods on that connection and closes it. One mutex guards both handle
 * tables and the counters. It is held for table work and let go before the transport is asked to
 * open, call or close, so a slow driver doesn't hold up other threads' lookups.
 */
#include "platform/iokit/AppleSMCClient.hpp"

#include <algorithm>

#include "platform/iokit/IOReturnCodes.hpp"

namespace kelvory {

AppleSMCClient::AppleSMCClient(std::shared_ptr<SMCTransport> transport) : transport_(std::move(transport)) {}

AppleSMCClient::~AppleSMCClient() {
    // A process that ends closes its user clients.
    std::map<Connection, std::uint32_t> open;
    {
        std::lock_guard lock(mutex_);
        open.swap(connections_);
    }
    if (transport_)
        for (const auto& [ours, driver] : open) transport_->close(driver);
}

SMCUserClient::Service AppleSMCClient::matchingService(std::string_view className) {
    // 0 stands for no service; it is given for any other class name, without a transport, or when
    // the transport has no service to offer.
    if (className != "AppleSMC" || !transport_ || !transport_->serviceAvailable()) return 0;
    std::lock_guard lock(mutex_);
    Service service = nextService_++;
    services_.insert(service);
    return service;
}

IOReturn AppleSMCClient::open(Service service, std::uint32_t type, Connection& connection) {
    {
        std::lock_guard lock(mutex_);
        // A known service also proves there is a transport, since matchingService adds none
        // without one.
        if (!services_.contains(service)) return kIOReturnBadArgument;
    }
    std::uint32_t driver = 0;
    IOReturn rc = transport_->open(type, driver);
    if (rc != kIOReturnSuccess) return rc;
    std::lock_guard lock(mutex_);
    // A handle is given out only after the driver has opened, so a failed open leaves the caller's
    // variable untouched.
    connection = nextConnection_++;
    // Skips 0 on wrap-around, so 0 is never a valid connection.
    if (nextConnection_ == 0) nextConnection_ = 1;
    connections_[connection] = driver;
    return kIOReturnSuccess;
}

void AppleSMCClient::release(Service service) {
    std::lock_guard lock(mutex_);
    // Only a service still in the table counts, so releasing it twice adds one. Connections opened
    // through it stay open.
    if (services_.erase(service) > 0) ++released_;
}

IOReturn AppleSMCClient::callStructMethod(Connection connection, std::uint32_t selector,
                                          std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                                          std::size_t& outputSize) {
    std::uint32_t driver = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = connections_.find(connection);
        if (it == connections_.end()) return kIOReturnNotOpen;
        driver = it->second;
    }
    std::vector<std::uint8_t> answer;
    IOReturn rc = transport_->call(driver, selector, input, answer);
    if (rc != kIOReturnSuccess) return rc;
    // The caller's buffer must hold the whole answer, as the kernel insists.
    if (answer.size() > output.size() || answer.size() > outputSize) return kIOReturnBadArgument;
    // Reached only once the answer is known to fit, so a failed call writes nothing to the buffer.
    // outputSize comes in as the room available and goes out as the bytes written.
    std::copy(answer.begin(), answer.end(), output.begin());
    outputSize = answer.size();
    return kIOReturnSuccess;
}

std::vector<IOReturn> AppleSMCClient::callStructMethods(Connection connection, std::uint32_t selector,
                                                       const std::vector<std::vector<std::uint8_t>>& inputs,
                                                       std::vector<std::vector<std::uint8_t>>& outputs, std::size_t outputSize) {
    std::uint32_t driver = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = connections_.find(connection);
        if (it == connections_.end()) {
            // Callers can index statuses and outputs by input even when the connection isn't open.
            outputs.assign(inputs.size(), {});
            return std::vector<IOReturn>(inputs.size(), kIOReturnNotOpen);
        }
        driver = it->second;
    }
    auto statuses = transport_->callAll(driver, selector, inputs, outputs);
    // If the transport returns too few statuses, the missing ones count as IPC errors, and their
    // outputs are cleared below.
    statuses.resize(inputs.size(), kIOReturnIPCError);
    outputs.resize(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        // Each answer must fit the caller's buffer, as the kernel insists.
        if (statuses[i] == kIOReturnSuccess && outputs[i].size() > outputSize) statuses[i] = kIOReturnBadArgument;
        if (statuses[i] != kIOReturnSuccess) outputs[i].clear();
    }
    return statuses;
}

void AppleSMCClient::close(Connection connection) {
    std::uint32_t driver = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = connections_.find(connection);
        if (it == connections_.end()) return;
        driver = it->second;
        // Removed before the driver is told, so of two closes on one handle only the first reaches
        // it.
        connections_.erase(it);
    }
    transport_->close(driver);
}

std::optional<std::string> AppleSMCClient::message(IOReturn code) const { return ioReturnMessage(code); }

int AppleSMCClient::outstandingServices() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(services_.size());
}

int AppleSMCClient::releasedServices() const {
    std::lock_guard lock(mutex_);
    return released_;
}

}  // namespace kelvory
