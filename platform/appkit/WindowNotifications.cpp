/*
 * Turns the machine's window, activation and screen events into notifications posted to one
 * NotificationCenter. The constructor does all the work: it subscribes a handler for each event
 * and keeps the subscriptions as long as the object lives. Handlers for windows and activation
 * first compare the event's process id with the application's.
 */
#include "platform/appkit/WindowNotifications.hpp"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/appkit/ReplyField.hpp"

namespace kelvory {

using nlohmann::json;

WindowNotifications::WindowNotifications(const Application& application, NotificationCenter& center) {
    auto& machine = application.machine();
    const auto pid = application.pid();
    // The window server's event for each of the application's window notifications.
    const std::pair<const char*, const char*> windowEvents[] = {
        {"window.willClose", AppKitNotification::windowWillClose},
        {"window.miniaturized", AppKitNotification::windowDidMiniaturize},
        {"window.deminiaturized", AppKitNotification::windowDidDeminiaturize},
        {"window.becameKey", AppKitNotification::windowDidBecomeKey},
        {"window.resignedKey", AppKitNotification::windowDidResignKey},
        {"window.becameMain", AppKitNotification::windowDidBecomeMain},
        {"window.resignedMain", AppKitNotification::windowDidResignMain},
        {"window.occlusionChanged", AppKitNotification::windowDidChangeOcclusionState},
    };
    for (const auto& [event, name] : windowEvents) {
        // The handler holds the process id by value and only the centre by reference, so it
        // doesn't touch `application` once the constructor has returned.
        subscriptions_.push_back(machine.subscribe(event, [&center, pid, name = std::string(name)](const json& e) {
            // Only this application's windows: other processes' windows are theirs to hear about.
            if (replyField(e, "owner", -1) != pid || !e.contains("number") || !e["number"].is_number_integer()) return;
            // Stays empty unless the event has a boolean "visible"; without one the notification
            // is still posted, with no user info.
            std::optional<UserInfo> info;
            if (auto visible = e.find("visible"); visible != e.end() && visible->is_boolean())
                info = UserInfo{{"visible", visible->get<bool>()}};
            // The integer check above keeps this conversion from throwing; window number 42 is
            // posted as object "42".
            center.post(name, std::to_string(e["number"].get<std::int64_t>()), std::move(info));
        }));
    }
    subscriptions_.push_back(machine.subscribe("app.activated", [&center, pid](const json& e) {
        if (replyField(e, "pid", -1) == pid) center.post(AppKitNotification::applicationDidBecomeActive);
    }));
    // Screens have no owning process, so each such event is posted unfiltered.
    subscriptions_.push_back(machine.subscribe("screens.changed", [&center](const json&) {
        center.post(AppKitNotification::applicationDidChangeScreenParameters);
    }));
}

WindowNotifications::~WindowNotifications() = default;

}  // namespace kelvory
