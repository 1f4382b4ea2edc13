/*
 * Reports when facts that matter to Keep Awake may have changed, and answers queries for them. The
 * owner sets the two callbacks, calls start(), and queries again whenever onChange fires, as the
 * callback itself carries no details. stop() undoes start(), and the destructor calls it.
 */
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "keepawake/KeepAwakeValues.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/Subscription.hpp"
#include "platform/foundation/PropertyList.hpp"

namespace kelvory {

namespace simmac {
class MachineAccess;
}
class DistributedNotificationCenter;
class IOPowerSources;
class NotificationCenter;
class Workspace;

// The system facts behind Keep Awake's decisions (power, screen lock, running applications),
// and the events after which they may have changed. Main queue only.
class KeepAwakeMonitor : public std::enable_shared_from_this<KeepAwakeMonitor> {
public:
    static constexpr const char* clockDidChangeNotification = "NSSystemClockDidChangeNotification";
    static constexpr const char* timeZoneDidChangeNotification = "NSSystemTimeZoneDidChangeNotification";
    static constexpr TimeInterval heartbeatInterval = 60;

    struct Environment {
        std::shared_ptr<simmac::MachineAccess> machine;
        DispatchQueuePtr mainQueue;
        std::shared_ptr<Workspace> workspace;
        DistributedNotificationCenter* distributed = nullptr;
        NotificationCenter* local = nullptr;
        std::shared_ptr<IOPowerSources> powerSources;
    };

    explicit KeepAwakeMonitor(Environment environment);
    ~KeepAwakeMonitor();

    std::function<void()> onChange;
    std::function<void()> onWillSleep;

    void start();
    void stop();
    // Rests on observers_ being non-empty, so start() must put at least one entry there.
    bool started() const { return !observers_.empty(); }
    // The flag as of start() or the last lock notice; isScreenLocked() asks the system instead.
    bool screenLocked() const { return screenLocked_; }

    KeepAwake::PowerState powerState() const;
    bool isScreenLocked() const;
    std::set<std::string> runningApps() const;

    // The power state of a power-sources blob (none: no information).
    static KeepAwake::PowerState powerStateFrom(const std::optional<PropertyList>& info);

private:
    void changed();
    void scheduleHeartbeat();

    Environment environment_;
    bool screenLocked_ = false;
    std::vector<Subscription> observers_;
    // -1 means no power registration is held.
    int powerToken_ = -1;
    ScheduledWork heartbeat_;
    // Grows with each scheduling and each stop(), so an outdated heartbeat recognises itself.
    std::uint64_t heartbeatGeneration_ = 0;
};

}  // namespace kelvory
