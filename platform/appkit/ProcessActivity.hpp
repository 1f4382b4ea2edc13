#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kelvory {

namespace simmac {
class MachineAccess;
}

// NSProcessInfo's activities: the process tells the system what kind of work it is doing, so
// the system neither naps nor throttles it meanwhile. The simulated Mac records each activity
// until the process ends it, or ends. Safe from any thread.
class ProcessActivities {
public:
    enum class Option {
        userInitiated,
        userInitiatedAllowingIdleSystemSleep,
        background,
        latencyCritical,
        idleSystemSleepDisabled,
        idleDisplaySleepDisabled,
        suddenTerminationDisabled,
        automaticTerminationDisabled,
    };

    // What beginning an activity hands back; ending it takes it back. `id` is none when the
    // system did not record the activity: the work goes on without it, as AppKit's never fails.
    struct Token {
        std::optional<int> id;
    };

    explicit ProcessActivities(std::shared_ptr<simmac::MachineAccess> machine);

    Token begin(const std::vector<Option>& options, const std::string& reason);
    void end(const Token& token);

    static const char* name(Option option);
    // The activity simmac recorded, from its reply to a begin; none when the reply names none
    // that fits.
    static std::optional<int> activityFromReply(const nlohmann::json& reply);

private:
    std::shared_ptr<simmac::MachineAccess> machine_;
};

}  // namespace kelvory
