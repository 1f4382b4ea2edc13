#include "platform/appkit/SystemClockNotifications.hpp"

#include <nlohmann/json.hpp>

namespace kelvory {

SystemClockNotifications::SystemClockNotifications(simmac::MachineAccess& machine, NotificationCenter& center) {
    // Neither carries anything the observer needs: it reads the clock or the zone again.
    subscriptions_.push_back(machine.subscribe("system.clockDidChange", [&center](const nlohmann::json&) {
        center.post(clockDidChange);
    }));
    subscriptions_.push_back(machine.subscribe("system.timeZoneDidChange", [&center](const nlohmann::json&) {
        center.post(timeZoneDidChange);
    }));
}

}  // namespace kelvory
