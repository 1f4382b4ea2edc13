/*
 * Passes notification events from the machine's connection to the local centre and then to the
 * optional callback, for as long as the returned subscription lasts.
 */
#include "platform/appkit/DistributedNotificationRelay.hpp"

#include <nlohmann/json.hpp>

#include "platform/foundation/DistributedNotificationCenter.hpp"

namespace kelvory {

simmac::Subscription DistributedNotificationRelay::install(simmac::MachineAccess& machine, DistributedNotificationCenter& center,
                                                           std::function<void(const std::string&)> onPosted) {
    return machine.subscribe("distributed.notification", [&center, onPosted](const nlohmann::json& event) {
        auto name = event.find("name");
        // The kind is tested before get_ref, which throws on a value that isn't text. A nameless
        // event is dropped whole, whereas an unreadable object below only leaves the notification
        // without one.
        if (name == event.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) return;
        std::optional<std::string> object;
        if (auto at = event.find("object"); at != event.end() && at->is_string()) object = at->get<std::string>();
        center.postLocally(name->get<std::string>(), object);
        if (onPosted) onPosted(name->get<std::string>());
    });
}

}  // namespace kelvory
