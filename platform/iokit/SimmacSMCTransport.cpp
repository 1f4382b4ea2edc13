/*
 * Carries SMC driver calls to a simulated machine as JSON requests, or as a binary frame for
 * single calls, and turns what comes back into an IOReturn. No machine gives kIOReturnNoDevice
 * from open and kIOReturnNotOpen from the calls, an unreadable reply gives kIOReturnIPCError, and
 * the driver's own status is passed on. The number that open yields is what call, callAll and
 * close send back. call tries the binary form first and stays with JSON once the machine turns it
 * down.
 */
#include "platform/iokit/SimmacSMCTransport.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "platform/foundation/Base64.hpp"
#include "platform/iokit/IOReturnCodes.hpp"
#include "simmac/BinaryFrame.hpp"
#include "simmac/BinaryRequests.hpp"
#include "simmac/MachineAccess.hpp"

namespace kelvory {

using nlohmann::json;

namespace {

// Passed to each request separately, so a call that tries binary and then falls back to JSON can
// use it twice.
constexpr TimeInterval requestTimeout = 5.0;

// The reply's "status" as an IOReturn; none when the reply has none that fits.
std::optional<IOReturn> statusOf(const json& reply) {
    auto it = reply.find("status");
    if (it == reply.end() || !it->is_number_integer()) return std::nullopt;
    auto value = it->get<std::int64_t>();
    // The range takes in both the signed and the unsigned spelling of a code: -536870207 and
    // 3758097089 both become 0xE00002C1.
    if (value < INT32_MIN || value > UINT32_MAX) return std::nullopt;
    return static_cast<IOReturn>(static_cast<std::uint32_t>(value));
}

// A binary call's payload: connection and selector, then the input block (a parameter block
// fits; a longer one is sent whole all the same).
struct SMCCallPayload {
    // Spares a heap allocation for inputs of up to 128 bytes; an 80-byte block takes 88 bytes
    // here.
    std::array<std::uint8_t, 8 + 128> inPlace{};
    std::vector<std::uint8_t> longer;
    std::size_t size = 0;
    // The view points into this object, so the payload must outlive it. In call, the temporary
    // lasts until requestBinary has returned.
    operator std::span<const std::uint8_t>() const { return longer.empty() ? std::span<const std::uint8_t>(inPlace.data(), size) : longer; }
};

SMCCallPayload smcCallPayloadOf(std::uint32_t connection, std::uint32_t selector, std::span<const std::uint8_t> input) {
    SMCCallPayload payload;
    std::uint8_t* out = payload.inPlace.data();
    // An input of 128 bytes fills the array exactly, while one of 129 needs 137 bytes and goes to
    // the vector.
    if (8 + input.size() > payload.inPlace.size()) {
        payload.longer.resize(8 + input.size());
        out = payload.longer.data();
    }
    // Both numbers are written lowest byte first whatever the host's own order, so connection 500
    // goes out as F4 01 00 00.
    for (std::size_t i = 0; i < 4; ++i) {
        out[i] = static_cast<std::uint8_t>((connection >> (8 * i)) & 0xFF);
        out[4 + i] = static_cast<std::uint8_t>((selector >> (8 * i)) & 0xFF);
    }
    std::copy(input.begin(), input.end(), out + 8);
    payload.size = 8 + input.size();
    return payload;
}

}  // namespace

// The cast gives null when there is no machine or it has no binary side, and call then uses JSON
// alone. binary_ owns nothing: machine_ keeps the object alive, and it must stay declared first
// because binary_ is initialised from it.
SimmacSMCTransport::SimmacSMCTransport(std::shared_ptr<simmac::MachineAccess> machine)
    : machine_(std::move(machine)), binary_(dynamic_cast<simmac::BinaryRequests*>(machine_.get())) {}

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
    // A connection number that is negative or wider than 32 bits is refused rather than cut down,
    // since a truncated one could name another connection. The caller's variable is written only
    // on success.
    if (it == reply->end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX)
        return kIOReturnIPCError;
    connection = static_cast<std::uint32_t>(it->get<std::uint64_t>());
    return kIOReturnSuccess;
}

IOReturn SimmacSMCTransport::call(std::uint32_t connection, std::uint32_t selector, std::span<const std::uint8_t> input,
                                  std::vector<std::uint8_t>& output) {
    // Cleared first so that a failed call leaves no bytes from an earlier answer.
    output.clear();
    if (!machine_) return kIOReturnNotOpen;
    if (binary_ && binaryAnswered_) {
        auto reply = binary_->requestBinary(simmac::binary::smcCall, smcCallPayloadOf(connection, selector, input), requestTimeout);
        if (reply) {
            // A binary reply starts with four status bytes, and the driver's block follows. A
            // reply of exactly four bytes is valid and gives an empty block.
            if (reply->size() < 4) return kIOReturnIPCError;
            const auto status = static_cast<IOReturn>(simmac::BinaryFrame::read32(*reply, 0));
            if (status == kIOReturnSuccess) {
                // The answer's block, moved in place rather than copied into another vector.
                reply->erase(reply->begin(), reply->begin() + 4);
                output = std::move(*reply);
            }
            return status;
        }
        // Only a protocol error leads on to JSON. Other errors end the call here, so the same
        // request is not sent a second time.
        if (reply.error().kind != simmac::SimmacError::Kind::protocol) return kIOReturnNotResponding;
        binaryAnswered_ = false;  // this machine has no binary form: JSON from now on
    }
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

// Sends the blocks as one JSON request, so they share one round trip and one timeout, unlike the
// loop in the base class. Statuses and outputs keep one entry per input, in input order, on
// failure too.
std::vector<IOReturn> SimmacSMCTransport::callAll(std::uint32_t connection, std::uint32_t selector,
                                                  const std::vector<std::vector<std::uint8_t>>& inputs,
                                                  std::vector<std::vector<std::uint8_t>>& outputs) {
    outputs.assign(inputs.size(), {});
    if (inputs.empty()) return {};
    if (!machine_) return std::vector<IOReturn>(inputs.size(), kIOReturnNotOpen);
    json blocks = json::array();
    for (const auto& input : inputs) blocks.push_back(base64Encoded(input));
    auto reply = machine_->request({{"op", "smc.calls"}, {"connection", connection}, {"selector", selector}, {"blocks", std::move(blocks)}},
                                   requestTimeout);
    if (!reply) return std::vector<IOReturn>(inputs.size(), kIOReturnNotResponding);
    // Each slot starts as a failure, so the loop can simply skip what it can't read. With three
    // inputs and two answers, the third stays kIOReturnIPCError with an empty output.
    std::vector<IOReturn> statuses(inputs.size(), kIOReturnIPCError);
    const auto answers = reply->is_object() ? reply->find("answers") : reply->end();
    if (answers == reply->end() || !answers->is_array()) return statuses;
    for (std::size_t i = 0; i < inputs.size() && i < answers->size(); ++i) {
        const json& answer = (*answers)[i];
        auto status = answer.is_object() ? statusOf(answer) : std::nullopt;
        if (!status) continue;
        if (*status != kIOReturnSuccess) {
            statuses[i] = *status;
            continue;
        }
        auto block = answer.find("block");
        if (block == answer.end() || !block->is_string()) continue;
        auto bytes = base64Decoded(block->get<std::string>());
        if (!bytes) continue;
        outputs[i] = std::move(*bytes);
        statuses[i] = kIOReturnSuccess;
    }
    return statuses;
}

void SimmacSMCTransport::close(std::uint32_t connection) {
    if (machine_) (void)machine_->request({{"op", "smc.close"}, {"connection", connection}}, requestTimeout);
}

}  // namespace kelvory
