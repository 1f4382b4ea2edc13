/*
 * Turns the begin and end of an activity into requests to the simulated Mac, whose reply names the
 * activity by number. That number travels in the token, so this class keeps no list of open
 * activities. Without a machine, a reply or a usable number the token has no id, and ending such a
 * token does nothing.
 */
#include "platform/appkit/ProcessActivity.hpp"

#include <nlohmann/json.hpp>

#include "platform/appkit/ReplyField.hpp"
#include "simmac/MachineAccess.hpp"

namespace kelvory {

ProcessActivities::ProcessActivities(std::shared_ptr<simmac::MachineAccess> machine) : machine_(std::move(machine)) {}

const char* ProcessActivities::name(Option option) {
    switch (option) {
        case Option::userInitiated: return "userInitiated";
        case Option::userInitiatedAllowingIdleSystemSleep: return "userInitiatedAllowingIdleSystemSleep";
        case Option::background: return "background";
        case Option::latencyCritical: return "latencyCritical";
        case Option::idleSystemSleepDisabled: return "idleSystemSleepDisabled";
        case Option::idleDisplaySleepDisabled: return "idleDisplaySleepDisabled";
        case Option::suddenTerminationDisabled: return "suddenTerminationDisabled";
        case Option::automaticTerminationDisabled: return "automaticTerminationDisabled";
    }
    // Reached for a value outside the enumeration, such as one made by a cast.
    return "userInitiated";
}

ProcessActivities::Token ProcessActivities::begin(const std::vector<Option>& options, const std::string& reason) {
    if (!machine_) return {};
    // Made an array explicitly, so that no options are sent as [] and not as null.
    nlohmann::json names = nlohmann::json::array();
    for (Option option : options) names.push_back(name(option));
    auto reply = machine_->request({{"op", "activity.begin"}, {"options", names}, {"reason", reason}});
    if (!reply) return {};
    return {activityFromReply(*reply)};
}

std::optional<int> ProcessActivities::activityFromReply(const nlohmann::json& reply) {
    // An id that doesn't fit would end some other activity when the token is ended.
    const int id = replyField(reply, "activity", 0);
    // Zero is also the fallback for a missing or mistyped field, so it can't serve as an id.
    if (id <= 0) return std::nullopt;
    return id;
}

void ProcessActivities::end(const Token& token) {
    if (!machine_ || !token.id) return;
    (void)machine_->request({{"op", "activity.end"}, {"activity", *token.id}});
}

}  // namespace kelvory
