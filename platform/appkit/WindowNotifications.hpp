#pragma once

#include <memory>
#include <vector>

#include "platform/appkit/Application.hpp"
#include "platform/foundation/NotificationCenter.hpp"

namespace kelvory {

// The names AppKit posts window and screen changes under. A window notification's object is
// the window's number (as text); the occlusion notification's user info holds "visible" (bool).
namespace AppKitNotification {
inline constexpr const char* windowWillClose = "NSWindowWillCloseNotification";
inline constexpr const char* windowDidMiniaturize = "NSWindowDidMiniaturizeNotification";
inline constexpr const char* windowDidDeminiaturize = "NSWindowDidDeminiaturizeNotification";
inline constexpr const char* windowDidBecomeKey = "NSWindowDidBecomeKeyNotification";
inline constexpr const char* windowDidResignKey = "NSWindowDidResignKeyNotification";
inline constexpr const char* windowDidBecomeMain = "NSWindowDidBecomeMainNotification";
inline constexpr const char* windowDidResignMain = "NSWindowDidResignMainNotification";
inline constexpr const char* windowDidChangeOcclusionState = "NSWindowDidChangeOcclusionStateNotification";
inline constexpr const char* applicationDidBecomeActive = "NSApplicationDidBecomeActiveNotification";
inline constexpr const char* applicationDidChangeScreenParameters = "NSApplicationDidChangeScreenParametersNotification";
inline constexpr const char* applicationWillTerminate = "NSApplicationWillTerminateNotification";
}  // namespace AppKitNotification

// Posts, into an in-process notification centre, what the window server reports about this
// application's own windows and about the screens, as AppKit does for a running application.
// Notifications are posted on simmac's event thread; observers name the queue they run on.
// The centre must outlive this object; destroying it stops the posting.
class WindowNotifications {
public:
    WindowNotifications(const Application& application, NotificationCenter& center);
    ~WindowNotifications();
    WindowNotifications(const WindowNotifications&) = delete;
    WindowNotifications& operator=(const WindowNotifications&) = delete;

private:
    std::vector<simmac::Subscription> subscriptions_;
};

}  // namespace kelvory
