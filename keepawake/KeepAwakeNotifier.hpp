#pragma once

#include <memory>

#include "keepawake/KeepAwakeValues.hpp"

namespace kelvory {

class UserNotificationCenter;

// The notice that a session ended by itself, and the permission to post it.
class KeepAwakeNotifier {
public:
    static constexpr const char* requestIdentifier = "keepawake.session-ended";
    static constexpr const char* title = "Keep Awake ended";

    explicit KeepAwakeNotifier(std::shared_ptr<UserNotificationCenter> center) : center_(std::move(center)) {}

    // Asks only while the user has not answered yet; the answer is not awaited.
    void requestPermission();
    void sessionEnded(const KeepAwake::EndReason& reason);

private:
    std::shared_ptr<UserNotificationCenter> center_;
};

}  // namespace kelvory
