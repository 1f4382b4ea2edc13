#include "platform/foundation/ProcessTermination.hpp"

#include <algorithm>
#include <mutex>

namespace kelvory::ProcessTermination {
namespace {

struct State {
    std::mutex mutex;
    int suddenDisables = 0;
    std::vector<std::string> automaticReasons;
};

State& state() {
    static State shared;
    return shared;
}

}  // namespace

void disableSuddenTermination() {
    std::lock_guard lock(state().mutex);
    ++state().suddenDisables;
}

void enableSuddenTermination() {
    std::lock_guard lock(state().mutex);
    if (state().suddenDisables > 0) --state().suddenDisables;
}

bool suddenTerminationEnabled() {
    std::lock_guard lock(state().mutex);
    return state().suddenDisables == 0;
}

void disableAutomaticTermination(std::string_view reason) {
    std::lock_guard lock(state().mutex);
    state().automaticReasons.emplace_back(reason);
}

void enableAutomaticTermination(std::string_view reason) {
    std::lock_guard lock(state().mutex);
    auto& reasons = state().automaticReasons;
    if (auto found = std::ranges::find(reasons, reason); found != reasons.end()) reasons.erase(found);
}

bool automaticTerminationEnabled() {
    std::lock_guard lock(state().mutex);
    return state().automaticReasons.empty();
}

std::vector<std::string> automaticTerminationReasons() {
    std::lock_guard lock(state().mutex);
    return state().automaticReasons;
}

}  // namespace kelvory::ProcessTermination
