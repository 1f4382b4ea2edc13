/*
 * Turns five notifications of one window into visible or hidden reports to a handler. A move
 * clears the old subscriptions, adds those of the new window and then reports the current state,
 * so the handler need not wait for a first notification.
 */
#include "menubar-page/page/WindowVisibilityReader.hpp"

#include "platform/appkit/WindowNotifications.hpp"

namespace kelvory {

WindowVisibilityReader::WindowVisibilityReader(NotificationCenter& center, DispatchQueuePtr queue,
                                               std::function<void(bool)> onChange)
    : center_(center), queue_(std::move(queue)), onChange_(std::move(onChange)) {}

void WindowVisibilityReader::report(bool visible) const {
    // Calling an empty std::function throws, so without a handler the report is dropped.
    if (onChange_) onChange_(visible);
}

void WindowVisibilityReader::movedToWindow(std::optional<std::string> windowNumber, bool miniaturised) {
    // Cleared ahead of the check, so a page that left its window keeps none of them.
    observers_.clear();
    if (!windowNumber) {
        report(false);
        return;
    }
    const auto observe = [&](const char* name, bool visible) {
        observers_.push_back(center_.addObserver(name, windowNumber, queue_,
                                                 [this, visible](const Notification&) { report(visible); }));
    };
    observe(AppKitNotification::windowWillClose, false);
    observe(AppKitNotification::windowDidMiniaturize, false);
    observe(AppKitNotification::windowDidBecomeKey, true);
    observe(AppKitNotification::windowDidBecomeMain, true);
    observe(AppKitNotification::windowDidDeminiaturize, true);
    report(!miniaturised);
}

}  // namespace kelvory
