#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "keepawake/KeepAwakeShortcut.hpp"
#include "platform/carbon/CarbonEvents.hpp"

namespace kelvory {

// Keep Awake's one global hot key, a Carbon hot key with the signature "KVKA" and id 1.
// Main queue only; the system holds this object's address while a key is registered.
class KeepAwakeHotKey {
public:
    static constexpr OSType signature = fourCharCode("KVKA");

    explicit KeepAwakeHotKey(std::shared_ptr<CarbonEventManager> carbon) : carbon_(std::move(carbon)) {}
    ~KeepAwakeHotKey() { unregister(); }
    KeepAwakeHotKey(const KeepAwakeHotKey&) = delete;
    KeepAwakeHotKey& operator=(const KeepAwakeHotKey&) = delete;

    // True when the shortcut is registered afterwards; the action replaces the previous one.
    bool registerShortcut(const KeepAwake::Shortcut& shortcut, std::function<void()> action);
    void unregister();
    const std::optional<KeepAwake::Shortcut>& registered() const { return registered_; }
    bool handlerInstalled() const { return handlerRef_ != nullptr; }

    static OSStatus handleEvent(EventHandlerCallRef next, EventRef event, void* userData);

private:
    std::shared_ptr<CarbonEventManager> carbon_;
    std::optional<KeepAwake::Shortcut> registered_;
    EventHotKeyRef hotKeyRef_ = nullptr;
    EventHandlerRef handlerRef_ = nullptr;
    std::function<void()> onPress_;
};

}  // namespace kelvory
