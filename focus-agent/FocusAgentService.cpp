/*
 * Turns one framed item from the input stream into exactly one reply. An item has to get through
 * framing, decoding and validation before it reaches the poster, and the poster's result kind is
 * then mapped to a wire reply. The two refusals that come before a request is decoded carry no id,
 * because none could be read; replies after that echo the request's id.
 */
#include "focus-agent/FocusAgentService.hpp"

namespace kelvory {

using Error = FocusAgentMessage::ErrorCode;

FocusAgentMessage FocusAgentService::handle(const LineFramer::Item& item) const {
    const auto* line = std::get_if<std::string>(&item);
    if (!line) return FocusAgentMessage::failure(std::nullopt, Error::tooLong);
    const auto request = FocusAgentWire::decodeRequest(*line);
    if (!request) return FocusAgentMessage::failure(std::nullopt, Error::invalidRequest, "not a request");
    if (auto refusal = validate(*request)) return *refusal;
    const auto result = poster->post(request->pid, request->windowID, request->sameAppFocusedWindow);
    switch (result.kind) {
    case FocusPostResult::Kind::posted: return FocusAgentMessage::okReply(request->id);
    case FocusPostResult::Kind::noProcess: return FocusAgentMessage::failure(request->id, Error::noProcess);
    case FocusPostResult::Kind::unavailable: return FocusAgentMessage::failure(request->id, Error::unavailable);
    case FocusPostResult::Kind::failed: return FocusAgentMessage::failure(request->id, Error::callFailed, result.text);
    }
    return FocusAgentMessage::failure(request->id, Error::callFailed);
}

std::optional<FocusAgentMessage> FocusAgentService::validate(const FocusAgentRequest& request) const {
    // An absent sameAppFocusedWindow passes, since an empty optional never equals 0u; only a
    // present zero is refused.
    if (request.pid <= 0 || request.windowID == 0 || request.sameAppFocusedWindow == 0u)
        return FocusAgentMessage::failure(request.id, Error::invalidRequest, "pid and window numbers must be positive");
    // A process id left at its default of 0 matches nothing here, because the check above already
    // refused pid 0.
    if (request.pid == ownPID || request.pid == parentPID)
        return FocusAgentMessage::failure(request.id, Error::refusedTarget, "Kelvory's own windows are never focused");
    return std::nullopt;
}

}  // namespace kelvory
