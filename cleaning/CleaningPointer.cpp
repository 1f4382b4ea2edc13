/*
 * Hides the pointer while the application is active and later puts back both the pointer and the
 * application that was in front. When another application is in front, hide() remembers it,
 * activates this one and leaves the hiding to hideNow() on the activation notice. restore() also
 * drops a pending observer, so a late activation hides nothing.
 */
#include "cleaning/CleaningPointer.hpp"

#include "platform/appkit/ApplicationActivation.hpp"
#include "platform/appkit/WindowNotifications.hpp"

namespace kelvory {

void CleaningPointer::hide() {
    if (isHidden_ || activationObserver_) return;
    auto& app = environment_.application;
    if (!app) return;
    if (app->isActive()) {
        hideNow();
        return;
    }
    if (auto front = ApplicationActivation::frontmostApplication(*app); front && front->pid != app->pid()) previousApp_ = front;
    // The observer is added before activate(), so the notice can't slip past it.
    if (environment_.center) {
        std::weak_ptr<CleaningPointer> weak = weak_from_this();
        activationObserver_ = environment_.center->addObserver(AppKitNotification::applicationDidBecomeActive, std::nullopt,
                                                               environment_.mainQueue, [weak](const Notification&) {
                                                                   if (auto self = weak.lock()) self->hideNow();
                                                               });
    }
    app->activate();
}

void CleaningPointer::hideNow() {
    stopObserving();
    if (isHidden_ || !environment_.events) return;
    // Only a successful hide is recorded, because the system counts hides and shows and restore()
    // must balance exactly one.
    isHidden_ = environment_.events->displayHideCursor(kCGMainDisplayID) == kCGErrorSuccess;
}

void CleaningPointer::restore() {
    stopObserving();
    if (isHidden_) {
        if (environment_.events) environment_.events->displayShowCursor(kCGMainDisplayID);
        isHidden_ = false;
    }
    auto& app = environment_.application;
    // If the user has already moved to another application, the focus stays there.
    if (previousApp_ && app && app->isActive()) {
        // An application that quit meanwhile isn't brought back.
        if (auto previous = app->application(previousApp_->pid); previous && !previous->isTerminated)
            ApplicationActivation::activateFromApplication(*app, previousApp_->pid);
    }
    previousApp_.reset();
}

}  // namespace kelvory
