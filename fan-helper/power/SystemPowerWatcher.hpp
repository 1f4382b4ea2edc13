#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/iokit/IOPowerManagement.hpp"

namespace kelvory {

// Turns the system's power notifications into three hooks: the system will sleep, it has
// powered on (any wake), and the display has powered on (a full wake rather than a dark one).
// It answers the power manager's questions so that sleep waits for the will-sleep hook and
// nothing else; will-power-on and will-not-sleep are left unanswered on purpose.
class SystemPowerWatcher {
public:
    using Hook = std::function<void()>;

    SystemPowerWatcher(IOPowerManagement& iokit, Hook onSleep, Hook onPoweredOn, Hook onDisplayOn);
    ~SystemPowerWatcher();
    SystemPowerWatcher(const SystemPowerWatcher&) = delete;
    SystemPowerWatcher& operator=(const SystemPowerWatcher&) = delete;

    // IORegisterForSystemPower with power messages on `queue` (the helper passes the main queue).
    void registerForSystemPower(DispatchQueuePtr queue);
    // The display wrangler's interest, its messages on `queue`.
    void watchDisplay(DispatchQueuePtr queue);

    void handlePowerMessage(std::uint32_t messageType, std::intptr_t argument);

    bool watchesDisplay() const { return watchesDisplay_; }
    io_connect_t rootPort() const { return rootPort_; }

    // Releases what the registrations made; runs when the watcher is destroyed.
    void teardown();

private:
    static void powerCallback(void* refcon, io_service_t service, std::uint32_t messageType, void* argument);
    static void displayInterest(void* refcon, io_service_t service, std::uint32_t messageType, void* argument);

    IOPowerManagement& iokit_;
    Hook onSleep_;
    Hook onPoweredOn_;
    Hook onDisplayOn_;
    io_connect_t rootPort_ = 0;
    io_object_t notifier_ = 0;
    IONotificationPortRef port_ = nullptr;
    IONotificationPortRef displayPort_ = nullptr;
    io_object_t displayNotifier_ = 0;
    bool watchesDisplay_ = false;
};

}  // namespace kelvory
