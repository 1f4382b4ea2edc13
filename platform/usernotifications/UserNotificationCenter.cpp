/*
 * Sends notification requests to the machine from blocks on the completion queue, so the caller
 * isn't held up by a reply. The blocks copy the shared machine pointer and not this, so they still
 * work after the centre is destroyed. A missing machine or a failed request gives the default
 * answer, not determined or not granted; without a queue nothing is sent and no completion runs.
 * The reply readers check a field's kind before they take its value.
 */
#include "platform/usernotifications/UserNotificationCenter.hpp"

#include <nlohmann/json.hpp>

#include "simmac/MachineAccess.hpp"

namespace kelvory {

using nlohmann::json;

UserNotificationCenter::UserNotificationCenter(std::shared_ptr<simmac::MachineAccess> machine, DispatchQueuePtr completionQueue)
    : machine_(std::move(machine)), queue_(std::move(completionQueue)) {}

void UserNotificationCenter::getNotificationSettings(std::function<void(UNNotificationSettings)> completion) {
    // With no completion nobody would read the settings, so nothing is sent. requestAuthorization
    // sends its request even then, because asking has an effect of its own.
    if (!completion || !queue_) return;
    queue_->async([machine = machine_, completion = std::move(completion)] {
        UNNotificationSettings settings;
        if (machine)
            if (auto reply = machine->request({{"op", "notifications.settings"}})) settings = settingsFromReply(*reply);
        completion(settings);
    });
}

void UserNotificationCenter::requestAuthorization(std::function<void(bool)> completion) {
    if (!queue_) return;
    queue_->async([machine = machine_, completion = std::move(completion)] {
        bool granted = false;
        if (machine)
            if (auto reply = machine->request({{"op", "notifications.requestAuthorization"}, {"options", {"alert", "sound"}}}))
                granted = grantedFromReply(*reply);
        if (completion) completion(granted);
    });
}

const char* UserNotificationCenter::name(UNAuthorizationStatus status) {
    switch (status) {
        case UNAuthorizationStatus::notDetermined: return "notDetermined";
        case UNAuthorizationStatus::denied: return "denied";
        case UNAuthorizationStatus::authorized: return "authorized";
        case UNAuthorizationStatus::provisional: return "provisional";
        case UNAuthorizationStatus::ephemeral: return "ephemeral";
    }
    // Reached only by a value outside the enum, which would otherwise run off the end of the
    // function.
    return "notDetermined";
}

UNNotificationSettings UserNotificationCenter::settingsFromReply(const json& reply) {
    UNNotificationSettings settings;
    if (!reply.is_object()) return settings;
    auto status = reply.find("authorizationStatus");
    // get_ref below throws on a value that isn't a string, so the kind is checked first.
    if (status == reply.end() || !status->is_string()) return settings;
    // notDetermined is left out because settings already holds it: an unknown name such as "maybe"
    // matches no candidate and leaves it in place.
    for (auto candidate : {UNAuthorizationStatus::denied, UNAuthorizationStatus::authorized,
                           UNAuthorizationStatus::provisional, UNAuthorizationStatus::ephemeral})
        if (status->get_ref<const std::string&>() == name(candidate)) settings.authorizationStatus = candidate;
    return settings;
}

bool UserNotificationCenter::grantedFromReply(const json& reply) {
    if (!reply.is_object()) return false;
    auto granted = reply.find("granted");
    // A field of another kind is no answer: it never throws.
    return granted != reply.end() && granted->is_boolean() && granted->get<bool>();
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
