#include "platform/usernotifications/UserNotificationCenter.hpp"

#include <nlohmann/json.hpp>

#include "simmac/MachineAccess.hpp"

namespace kelvory {

using nlohmann::json;

UserNotificationCenter::UserNotificationCenter(std::shared_ptr<simmac::MachineAccess> machine, DispatchQueuePtr completionQueue)
    : machine_(std::move(machine)), queue_(std::move(completionQueue)) {}

void UserNotificationCenter::getNotificationSettings(std::function<void(UNNotificationSettings)> completion) {
    if (!completion || !queue_) return;
    queue_->async([machine = machine_, completion = std::move(completion)] {
        UNNotificationSettings settings;
        if (machine)
            if (auto reply = machine->request({{"op", "notifications.settings"}}); reply && reply->is_object()) {
                const auto status = reply->value("authorizationStatus", json("notDetermined"));
                if (status == "authorized") settings.authorizationStatus = UNAuthorizationStatus::authorized;
                else if (status == "denied") settings.authorizationStatus = UNAuthorizationStatus::denied;
            }
        completion(settings);
    });
}

void UserNotificationCenter::requestAuthorization(std::function<void(bool)> completion) {
    if (!queue_) return;
    queue_->async([machine = machine_, completion = std::move(completion)] {
        bool granted = false;
        if (machine)
            if (auto reply = machine->request({{"op", "notifications.requestAuthorization"}, {"options", {"alert", "sound"}}});
                reply && reply->is_object())
                granted = reply->value("granted", false);
        if (completion) completion(granted);
    });
}

void UserNotificationCenter::add(UNNotificationRequest request) {
    if (!queue_) return;
    queue_->async([machine = machine_, request = std::move(request)] {
        if (machine)
            (void)machine->request({{"op", "notifications.add"}, {"identifier", request.identifier},
                                    {"title", request.title}, {"body", request.body}});
    });
}

}  // namespace kelvory
