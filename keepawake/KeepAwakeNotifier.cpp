/*
 * Asks for notification permission while it is undecided and posts a notice when a session ends;
 * without a notification center both do nothing.
 */
#include "keepawake/KeepAwakeNotifier.hpp"

#include "keepawake/KeepAwakeTexts.hpp"
#include "platform/usernotifications/UserNotificationCenter.hpp"

namespace kelvory {

void KeepAwakeNotifier::requestPermission() {
    if (!center_) return;
    std::weak_ptr<UserNotificationCenter> weak = center_;
    center_->getNotificationSettings([weak](UNNotificationSettings settings) {
        if (settings.authorizationStatus != UNAuthorizationStatus::notDetermined) return;
        if (auto center = weak.lock()) center->requestAuthorization();
    });
}

void KeepAwakeNotifier::sessionEnded(const KeepAwake::EndReason& reason) {
    if (!center_) return;
    // The fixed identifier makes a new notice replace the earlier one.
    center_->add({requestIdentifier, title, KeepAwake::endedText(reason)});
}

}  // namespace kelvory
