#pragma once

#include <vector>

#include "platform/foundation/NotificationCenter.hpp"
#include "simmac/MachineAccess.hpp"

namespace kelvory {

// Foundation's notices of a change of the system clock or of the time zone, posted into an
// in-process centre as Foundation posts them for every process. They are posted on simmac's
// event thread; observers name the queue they run on. The centre must outlive this object;
// destroying it stops the posting.
class SystemClockNotifications {
public:
    static constexpr const char* clockDidChange = "NSSystemClockDidChangeNotification";
    static constexpr const char* timeZoneDidChange = "NSSystemTimeZoneDidChangeNotification";

    SystemClockNotifications(simmac::MachineAccess& machine, NotificationCenter& center);
    SystemClockNotifications(const SystemClockNotifications&) = delete;
    SystemClockNotifications& operator=(const SystemClockNotifications&) = delete;

private:
    std::vector<simmac::Subscription> subscriptions_;
};

}  // namespace kelvory
