#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/carbon/CarbonEvents.hpp"

namespace kelvory {

// One Carbon hot key of the tablet with its own application event handler: runs `action`
// when its key is pressed and passes other hot keys on. Id 1 is the shortcut, 2 is Esc.
// Releasing the object unregisters nothing: the owners do that first. Main thread.
class TabletHotKey {
public:
    static constexpr OSType signature = fourCharCode("KVTB");
    static constexpr std::uint32_t escapeKeyCode = 53;

    TabletHotKey(CarbonEventManager& carbon, std::uint32_t hotKeyID, std::function<void()> action);

    std::uint32_t hotKeyID() const { return hotKeyID_; }
    bool isRegistered() const { return hotKeyRef_ != nullptr; }
    bool hasHandler() const { return handlerRef_ != nullptr; }

    // Drops the previous registration first; false when the handler cannot be installed or
    // the system refuses the combination (the handler then stays installed).
    bool registerKey(std::uint32_t keyCode, std::uint32_t modifiers);
    void unregisterKey();
    void removeHandler();

    static OSStatus handleEvent(EventHandlerCallRef next, EventRef event, void* userData);

private:
    CarbonEventManager& carbon_;
    std::uint32_t hotKeyID_;
    std::function<void()> action_;
    EventHotKeyRef hotKeyRef_ = nullptr;
    EventHandlerRef handlerRef_ = nullptr;
};

}  // namespace kelvory
