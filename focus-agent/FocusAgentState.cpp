/*
 * Gives the client's state its display text and its route for focus requests, and decides whether
 * and after what delay an ended agent is started again. Only the restart policy changes anything:
 * it keeps a streak of quick failures across calls, and gives up once the streak passes its limit.
 */
#include "focus-agent/FocusAgentState.hpp"

#include <array>

namespace kelvory {

std::string_view rawValue(FocusAgentFallback fallback) {
    switch (fallback) {
    case FocusAgentFallback::missing: return "the focus helper is missing from Kelvory.app";
    case FocusAgentFallback::couldNotStart: return "the focus helper couldn't be started";
    case FocusAgentFallback::keepsQuitting: return "the focus helper kept quitting";
    case FocusAgentFallback::wrongVersion: return "the focus helper is from another Kelvory version";
    case FocusAgentFallback::symbolsMissing: return "the focus helper can't find the private macOS calls";
    }
    return {};
}

std::string_view FocusAgentState::label() const {
    switch (kind) {
    case Kind::stopped: return "stopped";
    case Kind::starting: return "starting";
    case Kind::ready: return "running";
    case Kind::restarting: return "restarting";
    case Kind::unavailable: return "fallback";
    }
    return {};
}

std::optional<FocusAgentFallback> FocusAgentState::fallback() const {
    if (kind == Kind::unavailable) return carried;
    return std::nullopt;
}

FocusRoute focusRoute(const FocusAgentState& state) {
    switch (state.kind) {
    case FocusAgentState::Kind::ready: return FocusRoute::helper;
    case FocusAgentState::Kind::unavailable: return FocusRoute::inProcess;
    default: return FocusRoute::waitForHelper;
    }
}

FocusAgentRestartPolicy::Next FocusAgentRestartPolicy::next(double runTime) {
    static constexpr std::array<double, maxQuickFailures> delays = {0.5, 1, 2, 5, 10};
    // A run of 30 seconds or more clears the streak before this exit is counted, so the next delay
    // is 0.5 again. Quick exits in a row give 0.5, 1, 2, 5 and 10, and the sixth gives up.
    if (runTime >= quickRunLimit) quickFailures = 0;
    quickFailures += 1;
    // Must come before the lookup: past this line the count is 1 to 5, which keeps the index
    // within 0 to 4.
    if (quickFailures > maxQuickFailures) return Next::giveUp();
    restarts += 1;
    return Next::restart(delays[static_cast<std::size_t>(quickFailures - 1)]);
}

}  // namespace kelvory
