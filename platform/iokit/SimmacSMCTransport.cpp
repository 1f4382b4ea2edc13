#include "platform/iokit/SimmacSMCTransport.hpp"

#include <nlohmann/json.hpp>

#include "platform/foundation/Base64.hpp"
#include "platform/iokit/IOReturnCodes.hpp"
#include "simmac/MachineAccess.hpp"

namespace kelvory {

using nlohmann::json;

namespace {

constexpr TimeInterval requestTimeout = 5.0;

// The reply's "status" as an IOReturn; none when the reply has none that fits.
std::optional<IOReturn> statusOf(const json& reply) {
    auto it = reply.find("status");
    if (it == reply.end() || !it->is_number_integer()) return std::nullopt;
    auto value = it->get<std::int64_t>();
    if (value < INT32_MIN || value > UINT32_MAX) return std::nullopt;
    return static_cast<IOReturn>(static_cast<std::uint32_t>(value));
}

}  // namespace

SimmacSMCTransport::SimmacSMCTransport(std::shared_ptr<simmac::MachineAccess> machine) : machine_(std::move(machine)) {}

bool SimmacSMCTransport::serviceAvailable() {
    if (!machine_) return false;
    auto reply = machine_->request({{"op", "smc.service"}}, requestTimeout);
    if (!reply || !reply->is_object()) return false;
    auto it = reply->find("present");
    return it != reply->end() && it->is_boolean() && it->get<bool>();
}

IOReturn SimmacSMCTransport::open(std::uint32_t type, std::uint32_t& connection) {
    if (!machine_) return kIOReturnNoDevice;
    auto reply = machine_->request({{"op", "smc.open"}, {"type", type}}, requestTimeout);
    if (!reply) return kIOReturnNotResponding;
    auto status = reply->is_object() ? statusOf(*reply) : std::nullopt;
    if (!status) return kIOReturnIPCError;
    if (*status != kIOReturnSuccess) return *status;
    auto it = reply->find("connection");
    if (it == reply->end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX)
        return kIOReturnIPCError;
    connection = static_cast<std::uint32_t>(it->get<std::uint64_t>());
    return kIOReturnSuccess;
}

IOReturn SimmacSMCTransport::call(std::uint32_t connection, std::uint32_t selector, std::span<const std::uint8_t> input,
                                  std::vector<std::uint8_t>& output) {
    output.clear();
    if (!machine_) return kIOReturnNotOpen;
    json request = {{"op", "smc.call"}, {"connection", connection}, {"selector", selector},
                    {"block", base64Encoded(input)}};
    auto reply = machine_->request(request, requestTimeout);
    if (!reply) return kIOReturnNotResponding;
    auto status = reply->is_object() ? statusOf(*reply) : std::nullopt;
    if (!status) return kIOReturnIPCError;
    if (*status != kIOReturnSuccess) return *status;
    auto it = reply->find("block");
    if (it == reply->end() || !it->is_string()) return kIOReturnIPCError;
    auto bytes = base64Decoded(it->get<std::string>());
    if (!bytes) return kIOReturnIPCError;
    output = std::move(*bytes);
    return kIOReturnSuccess;
}

void SimmacSMCTransport::close(std::uint32_t connection) {
    if (machine_) (void)machine_->request({{"op", "smc.close"}, {"connection", connection}}, requestTimeout);
}

}  // namespace kelvory
