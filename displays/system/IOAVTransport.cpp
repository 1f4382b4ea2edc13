/*
 * Opens a display's AV service from a registry entry ID and carries I2C reads and writes over it.
 * The factory hands the service to the transport, whose destructor releases it.
 */
#include "displays/system/IOAVTransport.hpp"

#include "platform/iokit/IORegistry.hpp"

namespace kelvory {

std::shared_ptr<IOAVTransport> IOAVTransport::make(std::uint64_t registryID, std::uint8_t chipAddress, PrivateDisplayAPI& api,
                                                   IORegistry& registry) {
    const auto& calls = api.avService();
    // Checked first, so that no service is created without the calls to use and release it.
    if (!calls) return nullptr;
    auto entry = registry.matchingServiceForRegistryID(registryID);
    if (!entry) return nullptr;
    std::uint64_t id = 0;
    entry->getRegistryEntryID(id);
    auto service = calls->create(id);
    // The registry entry is released here either way; only the AV service object is kept.
    if (!service) return nullptr;
    return std::shared_ptr<IOAVTransport>(new IOAVTransport(*service, *calls, chipAddress));
}

IOAVTransport::~IOAVTransport() {
    if (api_.release) api_.release(service_);
}

IOReturn IOAVTransport::write(std::span<const std::uint8_t> bytes) {
    const auto result = api_.writeI2C(service_, chipAddress_, dataAddress, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    // Only failures are stored: after a failed write, a successful one returns 0 but lastIOStatus
    // still reports the failure.
    if (result != 0) lastIOStatus_ = result;
    return result;
}

DDCTransport::ReadResult IOAVTransport::read(std::size_t count) {
    // The buffer keeps its full length, zero-filled, even when the read fails, so callers must
    // look at the status before the bytes.
    ReadResult result{0, std::vector<std::uint8_t>(count, 0)};
    result.status = api_.readI2C(service_, chipAddress_, dataAddress, result.bytes.data(), static_cast<std::uint32_t>(count));
    if (result.status != 0) lastIOStatus_ = result.status;
    return result;
}

}  // namespace kelvory
