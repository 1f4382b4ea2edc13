/*
 * Passes IOKit power messages on to three hooks and answers the ones that sleep waits for. System
 * messages and display messages each arrive at a static callback, which gets the object back from
 * the refcon. Both registrations hold a raw pointer to the watcher, so teardown has to undo them
 * before the object goes away, and the destructor runs it.
 */
#include "fan-helper/power/SystemPowerWatcher.hpp"

namespace kelvory {

SystemPowerWatcher::SystemPowerWatcher(IOPowerManagement& iokit, Hook onSleep, Hook onPoweredOn, Hook onDisplayOn)
    : iokit_(iokit), onSleep_(std::move(onSleep)), onPoweredOn_(std::move(onPoweredOn)), onDisplayOn_(std::move(onDisplayOn)) {}

SystemPowerWatcher::~SystemPowerWatcher() { teardown(); }

void SystemPowerWatcher::registerForSystemPower(DispatchQueuePtr queue) {
    rootPort_ = iokit_.registerForSystemPower(this, &port_, &SystemPowerWatcher::powerCallback, &notifier_);
    if (port_) iokit_.notificationPortSetDispatchQueue(port_, std::move(queue));
}

void SystemPowerWatcher::powerCallback(void* refcon, io_service_t, std::uint32_t messageType, void* argument) {
    if (!refcon) return;
    static_cast<SystemPowerWatcher*>(refcon)->handlePowerMessage(messageType, reinterpret_cast<std::intptr_t>(argument));
}

void SystemPowerWatcher::handlePowerMessage(std::uint32_t messageType, std::intptr_t argument) {
    if (messageType == kIOMessageSystemHasPoweredOn) {
        onPoweredOn_();
    } else if (messageType == kIOMessageSystemWillSleep) {
        // The hook hands the fans to macOS before it returns, so the Mac sleeps only after that.
        onSleep_();
        // The argument carries the notification ID that the acknowledgement has to quote.
        iokit_.allowPowerChange(rootPort_, argument);
    } else if (messageType == kIOMessageCanSystemSleep) {
        // This is only a question, and sleep can still be called off after it, so the fans are
        // left alone and the answer goes out at once.
        iokit_.allowPowerChange(rootPort_, argument);
    }
}

void SystemPowerWatcher::watchDisplay(DispatchQueuePtr queue) {
    const io_service_t wrangler = iokit_.serviceGetMatchingService("IODisplayWrangler");
    if (wrangler == 0) return;
    IONotificationPortRef port = iokit_.notificationPortCreate();
    if (!port) {
        iokit_.objectRelease(wrangler);
        return;
    }
    iokit_.notificationPortSetDispatchQueue(port, std::move(queue));
    const IOReturn result = iokit_.serviceAddInterestNotification(port, wrangler, "IOGeneralInterest",
                                                                  &SystemPowerWatcher::displayInterest, this,
                                                                  &displayNotifier_);
    if (result != kIOReturnSuccess) {
        // displayPort_ stays null on this path, so teardown can't destroy the port a second time.
        iokit_.notificationPortDestroy(port);
    } else {
        displayPort_ = port;
        watchesDisplay_ = true;
    }
    // The matching call handed over a reference, which is released whether or not the interest was
    // added.
    iokit_.objectRelease(wrangler);
}

void SystemPowerWatcher::displayInterest(void* refcon, io_service_t, std::uint32_t messageType, void*) {
    if (!refcon || messageType != kIOMessageDeviceHasPoweredOn) return;
    static_cast<SystemPowerWatcher*>(refcon)->onDisplayOn_();
}

void SystemPowerWatcher::teardown() {
    if (notifier_ != 0) iokit_.deregisterForSystemPower(&notifier_);
    if (port_) iokit_.notificationPortDestroy(std::exchange(port_, nullptr));
    if (rootPort_ != 0) iokit_.serviceClose(std::exchange(rootPort_, 0));
    if (displayNotifier_ != 0) iokit_.objectRelease(std::exchange(displayNotifier_, 0));
    if (displayPort_) iokit_.notificationPortDestroy(std::exchange(displayPort_, nullptr));
    // Empty lambdas rather than null functions: a message handled after teardown does nothing
    // instead of throwing std::bad_function_call.
    onSleep_ = [] {};
    onPoweredOn_ = [] {};
    onDisplayOn_ = [] {};
}

}  // namespace kelvory
