#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "focus-agent/FocusAgentWire.hpp"
#include "focus-agent/FocusPosting.hpp"

namespace kelvory {

// The agent's request handler: one reply for every framed item.
struct FocusAgentService {
    std::shared_ptr<FocusPosting> poster;
    std::int32_t ownPID = 0;
    std::int32_t parentPID = 0;

    FocusAgentMessage handle(const LineFramer::Item& item) const;
    // The refusal for an unusable request, or none when it may be posted.
    std::optional<FocusAgentMessage> validate(const FocusAgentRequest& request) const;
};

}  // namespace kelvory
