/*
 * Carries Accessibility calls to the simulated Mac and makes the caller pay for the owner's delay.
 * Single calls and batches both mark their requests as ax.call, let `answerOf` turn each reply
 * into a result and the seconds it took, and then wait that long. The context and the elements it
 * makes hold one `Shared`, so they use the same connection, the same way of waiting and the same
 * global time-out.
 */
#include "platform/ax/AXContext.hpp"

#include <thread>
#include <utility>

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

// An ax.call reply as its result, and how long its owner took to give it: the whole time-out when it
// hung or answered too late. simmac itself always answers at once; the lateness comes in the reply.
std::pair<std::expected<json, AXError>, double> answerOf(std::expected<json, simmac::SimmacError> reply, float timeout) {
    // Here simmac itself failed, so no owner's time is charged.
    if (!reply)
        return {std::unexpected(reply.error().kind == simmac::SimmacError::Kind::timeout ? kAXErrorCannotComplete : kAXErrorFailure), 0};
    auto head = AXWire::decodeReply(*reply);
    if (!head) return {std::unexpected(head.error()), 0};
    // With a time-out of 6, an answer after 2 seconds costs 2 and counts; one after 6 or 9 costs 6
    // and is lost.
    if (head->hung || head->after >= timeout) return {std::unexpected(kAXErrorCannotComplete), timeout};
    if (head->error != kAXErrorSuccess) return {std::unexpected(head->error), head->after};
    return {std::move((*reply)["value"]), head->after};
}

}  // namespace

std::vector<std::expected<json, AXError>> AXContext::Shared::callAll(std::vector<json> requests, float timeout) const {
    for (auto& request : requests) request["op"] = "ax.call";
    std::vector<std::expected<json, AXError>> results;
    // A sum despite its name: replies after 1 and 2 seconds and a hung one under a time-out of 6
    // make one wait of 9.
    double longest = 0;  // the owner answers them in turn
    for (auto& reply : simmac::requestAll(*machine, requests, 10.0)) {
        auto [result, took] = answerOf(std::move(reply), timeout);
        longest += took;
        results.push_back(std::move(result));
    }
    if (longest > 0) wait(longest);
    return results;
}

AXContext::AXContext(std::shared_ptr<simmac::MachineAccess> machine, Wait wait) : shared_(std::make_shared<Shared>()) {
    shared_->machine = std::move(machine);
    shared_->wait = wait ? std::move(wait) : Wait(sleepFor);
}

// The environment is held by reference, so it must outlive this context and every element made
// from it.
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
    // The messaging time-out is not sent along; it is applied to the reply afterwards.
    auto [result, took] = answerOf(machine->request(request, 10.0), timeout);
    if (took > 0) wait(took);
    return result;
}

}  // namespace kelvory
