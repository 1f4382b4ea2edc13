#include "platform/ax/AXContext.hpp"

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/ax/AXElementImpl.hpp"
#include "platform/ax/ProcessTrust.hpp"
#include "platform/dispatch/DispatchEnvironment.hpp"
#include "simmac/BatchRequest.hpp"

namespace kelvory {

using nlohmann::json;

namespace {

void sleepFor(TimeInterval seconds) {
    if (seconds > 0) std::this_thread::sleep_for(toNanoseconds(seconds));
}

}  // namespace

std::vector<std::expected<json, AXError>> AXContext::Shared::callAll(std::vector<json> requests, float timeout) const {
    for (auto& request : requests) request["op"] = "ax.call";
    const auto replies = simmac::requestAll(*machine, requests, 10.0);
    std::vector<std::expected<json, AXError>> results;
    double longest = 0;  // the owner answers them in turn
    for (const auto& reply : replies) {
        if (!reply) {
            results.emplace_back(std::unexpected(reply.error().kind == simmac::SimmacError::Kind::timeout ? kAXErrorCannotComplete
                                                                                                       : kAXErrorFailure));
            continue;
        }
        auto head = AXWire::decodeReply(*reply);
        if (!head) {
            results.emplace_back(std::unexpected(head.error()));
        } else if (head->hung || head->after >= timeout) {
            longest += timeout;
            results.emplace_back(std::unexpected(kAXErrorCannotComplete));
        } else {
            longest += head->after;
            if (head->error != kAXErrorSuccess) results.emplace_back(std::unexpected(head->error));
            else results.emplace_back(reply->contains("value") ? (*reply)["value"] : json());
        }
    }
    if (longest > 0) wait(longest);
    return results;
}

AXContext::AXContext(std::shared_ptr<simmac::MachineAccess> machine, Wait wait) : shared_(std::make_shared<Shared>()) {
    shared_->machine = std::move(machine);
    shared_->wait = wait ? std::move(wait) : Wait(sleepFor);
}

AXContext::AXContext(std::shared_ptr<simmac::MachineAccess> machine, DispatchEnvironment& environment)
    : AXContext(std::move(machine), [&environment](TimeInterval seconds) { environment.blockFor(seconds); }) {}

AXUIElement AXContext::createSystemWide() const {
    return AXUIElement(std::make_shared<AXUIElement::Impl>(shared_, AXWire::ElementRef{"systemWide", 0, 0}));
}

AXUIElement AXContext::createApplication(std::int32_t pid) const {
    return AXUIElement(std::make_shared<AXUIElement::Impl>(shared_, AXWire::ElementRef{"application", pid, 0}));
}

bool AXContext::isProcessTrusted() const { return ProcessTrust::isProcessTrusted(*shared_->machine); }

bool AXContext::isProcessTrustedWithOptions(bool prompt) const {
    return ProcessTrust::isProcessTrustedWithOptions(*shared_->machine, prompt);
}

std::expected<json, AXError> AXContext::Shared::call(json request, float timeout) const {
    request["op"] = "ax.call";
    // simmac itself always answers at once; the owner's lateness comes back in the reply.
    auto reply = machine->request(request, 10.0);
    if (!reply) {
        return std::unexpected(reply.error().kind == simmac::SimmacError::Kind::timeout ? kAXErrorCannotComplete : kAXErrorFailure);
    }
    auto head = AXWire::decodeReply(*reply);
    if (!head) return std::unexpected(head.error());
    if (head->hung || head->after >= timeout) {
        wait(timeout);
        return std::unexpected(kAXErrorCannotComplete);
    }
    if (head->after > 0) wait(head->after);
    if (head->error != kAXErrorSuccess) return std::unexpected(head->error);
    return std::move((*reply)["value"]);
}

}  // namespace kelvory
