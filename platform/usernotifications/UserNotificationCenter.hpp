#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/dispatch/DispatchQueue.hpp"

namespace kelvory {

namespace simmac {
class MachineAccess;
}

enum class UNAuthorizationStatus { notDetermined, denied, authorized, provisional, ephemeral };

struct UNNotificationSettings {
    UNAuthorizationStatus authorizationStatus = UNAuthorizationStatus::notDetermined;
};

// The content and identifier of a notice delivered at once (no trigger).
struct UNNotificationRequest {
    std::string identifier;
    std::string title;
    std::string body;
};

// UserNotifications' current centre over the simulated Mac's notification centre. Completions
// run on a queue of the centre's own, as the system's do, never on the caller's stack.
class UserNotificationCenter {
public:
    UserNotificationCenter(std::shared_ptr<simmac::MachineAccess> machine, DispatchQueuePtr completionQueue);

    void getNotificationSettings(std::function<void(UNNotificationSettings)> completion);
    // Alerts and sounds; the answer and an error (false) reach the completion, when given.
    void requestAuthorization(std::function<void(bool granted)> completion = nullptr);
    // No completion: a failure to add is not reported.
    void add(UNNotificationRequest request);

    // The readings of the notification centre's replies: the settings (not determined when
    // unreadable) and the answer to a request for authorisation (false when unreadable).
    static UNNotificationSettings settingsFromReply(const nlohmann::json& reply);
    static bool grantedFromReply(const nlohmann::json& reply);
    // The name the centre writes for a status.
    static const char* name(UNAuthorizationStatus status);

private:
    std::shared_ptr<simmac::MachineAccess> machine_;
    DispatchQueuePtr queue_;
};

}  // namespace kelvory
