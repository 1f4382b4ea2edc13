#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvory::simmac {

// The notification centre: each application's authorisation (not determined until it asks,
// then the answer the user gives), and the notices delivered to it. A notice with the
// identifier of one still delivered takes its place.
class UserNotifications {
public:
    // notifications.settings, notifications.requestAuthorization, notifications.add (for the
    // calling application `app`), notifications.delivered, notifications.authorize,
    // notifications.answer; handled is false for other ops.
    nlohmann::json handle(const std::string& app, const std::string& op, const nlohmann::json& request, bool& handled);
    nlohmann::json toJSON() const;

private:
    std::map<std::string, std::string> status_;                  // app → "authorized", "denied"
    std::map<std::string, std::vector<nlohmann::json>> delivered_;  // app → notices, oldest first
    std::string answer_ = "authorized";                          // what the user answers a prompt
    int prompts_ = 0;
};

}  // namespace kelvory::simmac
