/*
 * Creates, releases and lists power assertions by sending JSON requests to the machine and turning
 * the replies into IOReturn codes and values. Each operation sends one request, checks the status
 * in its reply, and reads the rest only if that status is 0. The reply parsers are strict: a field
 * of the wrong type or out of range counts as a failed exchange instead of being converted to
 * something plausible.
 */
#include "platform/iokit/IOPMAssertions.hpp"

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/iokit/IOReturnCodes.hpp"
#include "simmac/MachineAccess.hpp"

namespace kelvory {

using nlohmann::json;

namespace {

// Folds two failures into one code: a request that got no reply, and a reply without a usable
// status.
IOReturn statusOf(const std::expected<json, simmac::SimmacError>& reply) {
    return reply ? IOPMAssertions::statusFromReply(*reply) : kIOReturnIPCError;
}

}  // namespace

IOReturn IOPMAssertions::statusFromReply(const json& reply) {
    if (!reply.is_object()) return kIOReturnIPCError;
    auto status = reply.find("status");
    // Fractional numbers are refused, even 0.0, so success has to be stated as an integer.
    if (status == reply.end() || !status->is_number_integer()) return kIOReturnIPCError;
    // A value past the signed range would wrap to a small negative code when read as one.
    if (status->is_number_unsigned() && status->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return kIOReturnIPCError;
    // The status must fit 32 bits before it is narrowed. Otherwise 4294967296 would lose its upper
    // bits and turn into 0, which means success.
    const auto value = status->get<std::int64_t>();
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        return kIOReturnIPCError;
    return static_cast<IOReturn>(value);
}

std::optional<IOPMAssertionID> IOPMAssertions::assertionIDFromReply(const json& reply) {
    if (!reply.is_object()) return std::nullopt;
    auto id = reply.find("assertion");
    // An ID must be a non-negative integer of at most 32 bits; 4294967295 is the highest accepted.
    if (id == reply.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<IOPMAssertionID>(id->get<std::uint64_t>());
}

std::optional<PropertyList> IOPMAssertions::assertionsFromReply(const json& reply) {
    if (!reply.is_object()) return std::nullopt;
    if (auto at = reply.find("assertions"); at != reply.end()) return propertyListFromJSON(*at);
    return std::nullopt;
}

IOPMAssertions::IOPMAssertions(std::shared_ptr<simmac::MachineAccess> machine) : machine_(std::move(machine)) {}

IOReturn IOPMAssertions::createWithDescription(const std::string& type, const std::string& name,
                                               const std::string& details, double timeout,
                                               const std::optional<std::string>& timeoutAction,
                                               IOPMAssertionID* assertionID) {
    // The output pointer is checked before sending, so no assertion is created whose ID couldn't
    // be handed back.
    if (!assertionID || !machine_) return kIOReturnBadArgument;
    json request = {{"op", "power.assertion.create"}, {"type", type}, {"name", name}, {"details", details},
                    {"timeout", timeout}};
    // The key is left out altogether when there is no action, not sent as null.
    if (timeoutAction) request["timeoutAction"] = *timeoutAction;
    auto reply = machine_->request(request);
    const auto status = statusOf(reply);
    if (status != 0) return status;
    auto id = assertionIDFromReply(*reply);
    // Success without a readable ID is reported as an error, and the caller's variable keeps its
    // old value.
    if (!id) return kIOReturnIPCError;
    *assertionID = *id;
    return 0;
}

IOReturn IOPMAssertions::release(IOPMAssertionID assertionID) {
    if (!machine_) return kIOReturnIPCError;
    return statusOf(machine_->request({{"op", "power.assertion.release"}, {"assertion", assertionID}}));
}

// The result is cleared before the request, so no failure after that leaves an old list behind. A
// reply with status 0 but no list still returns 0, with the result empty, so callers must check
// both.
IOReturn IOPMAssertions::copyAssertionsByProcess(std::optional<PropertyList>* assertions) {
    if (!assertions || !machine_) return kIOReturnBadArgument;
    *assertions = std::nullopt;
    auto reply = machine_->request({{"op", "power.assertions.byProcess"}});
    const auto status = statusOf(reply);
    if (status != 0) return status;
    *assertions = assertionsFromReply(*reply);
    return 0;
}

}  // namespace kelvory
