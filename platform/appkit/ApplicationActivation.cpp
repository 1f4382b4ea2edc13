/*
 * Asks the window server which process is in front, or to move the focus to another, with one
 * request per question over the application's connection. Separate functions read the replies.
 */
#include "platform/appkit/ApplicationActivation.hpp"

#include <climits>

#include <nlohmann/json.hpp>

#include "platform/appkit/ReplyField.hpp"

namespace kelvory {

// The reply gives only a process id, so the details come from a second lookup, and none from
// either step is passed on.
std::optional<RunningApplicationInfo> ApplicationActivation::frontmostApplication(const Application& application) {
    auto reply = application.machine().request({{"op", "app.frontmost"}});
    if (!reply) return std::nullopt;
    const auto pid = frontmostPidFromReply(*reply);
    if (!pid) return std::nullopt;
    return application.application(*pid);
}

std::optional<std::int32_t> ApplicationActivation::frontmostPidFromReply(const nlohmann::json& reply) {
    // The fallback 0 fails the test below, so a missing field gives none just as a reply of 0 or
    // -1 does.
    const auto pid = replyField<std::int32_t>(reply, "frontmost", 0);
    if (pid <= 0) return std::nullopt;
    return pid;
}

bool ApplicationActivation::activatedFromReply(const nlohmann::json& reply) { return replyField(reply, "activated", false); }

bool ApplicationActivation::activateFromApplication(Application& application, std::int32_t pid) {
    auto reply = application.machine().request({{"op", "app.activate"}, {"pid", pid}, {"fromApplication", application.pid()}});
    return reply && activatedFromReply(*reply);
}

}  // namespace kelvory
