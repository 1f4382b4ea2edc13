#include "platform/appkit/ApplicationActivation.hpp"

#include <climits>

#include <nlohmann/json.hpp>

#include "platform/appkit/ReplyField.hpp"

namespace kelvory {

std::optional<RunningApplicationInfo> ApplicationActivation::frontmostApplication(const Application& application) {
    auto reply = application.machine().request({{"op", "app.frontmost"}});
    if (!reply || !reply->is_object()) return std::nullopt;
    auto front = reply->find("frontmost");
    if (front == reply->end() || !front->is_number_integer()) return std::nullopt;
    const auto pid = front->get<std::int64_t>();
    if (pid <= 0 || pid > INT32_MAX) return std::nullopt;
    return application.application(static_cast<std::int32_t>(pid));
}

bool ApplicationActivation::activateFromApplication(Application& application, std::int32_t pid) {
    auto reply = application.machine().request({{"op", "app.activate"}, {"pid", pid}, {"fromApplication", application.pid()}});
    return reply && replyField(*reply, "activated", false);
}

}  // namespace kelvory
