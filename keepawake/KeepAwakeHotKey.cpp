/*
 * Registers one system-wide hot key through Carbon and runs a stored action when it is pressed.
 * This takes an event handler and the hot key itself, and registerShortcut() keeps both or
 * neither. Carbon hands the object's address back with each event, so the object must not move or
 * go away while registered.
 */
#include "keepawake/KeepAwakeHotKey.hpp"

namespace kelvory {

bool KeepAwakeHotKey::registerShortcut(const KeepAwake::Shortcut& shortcut, std::function<void()> action) {
    // Replaced even if the shortcut is already registered, so the early return below still leaves
    // the new action in place.
    onPress_ = std::move(action);
    if (registered_ && *registered_ == shortcut && hotKeyRef_) return true;
    // The old key goes first, so a failure below leaves no hot key, not the previous one.
    unregister();
    if (!carbon_) return false;
    const EventTypeSpec pressed{kEventClassKeyboard, kEventHotKeyPressed};
    if (carbon_->InstallEventHandler(carbon_->GetApplicationEventTarget(), &KeepAwakeHotKey::handleEvent, 1, &pressed,
                                     this, &handlerRef_) != noErr) {
        handlerRef_ = nullptr;
        return false;
    }
    EventHotKeyRef ref = nullptr;
    const OSStatus status = carbon_->RegisterEventHotKey(shortcut.keyCode, shortcut.modifiers.carbonModifiers(),
                                                         EventHotKeyID{signature, 1}, carbon_->GetApplicationEventTarget(), 0, &ref);
    if (status == noErr && ref) {
        hotKeyRef_ = ref;
        registered_ = shortcut;
        return true;
    }
    // A handler without its hot key would serve no purpose, so it is taken back.
    carbon_->RemoveEventHandler(handlerRef_);
    handlerRef_ = nullptr;
    return false;
}

void KeepAwakeHotKey::unregister() {
    if (!carbon_) return;
    if (hotKeyRef_) carbon_->UnregisterEventHotKey(hotKeyRef_);
    hotKeyRef_ = nullptr;
    registered_.reset();
    if (handlerRef_) carbon_->RemoveEventHandler(handlerRef_);
    handlerRef_ = nullptr;
}

OSStatus KeepAwakeHotKey::handleEvent(EventHandlerCallRef, EventRef event, void* userData) {
    if (!event || !userData) return eventNotHandledErr;
    EventHotKeyID hotKey;
    if (GetEventParameter(event, kEventParamDirectObject, typeEventHotKeyID, nullptr, sizeof hotKey, nullptr, &hotKey) != noErr)
        return eventNotHandledErr;
    // Hot keys with another signature are passed on for other handlers.
    if (hotKey.signature != signature) return eventNotHandledErr;
    auto& self = *static_cast<KeepAwakeHotKey*>(userData);
    // A copy: the action may register a new key, which replaces the stored action.
    if (auto action = self.onPress_) action();
    return noErr;
}

}  // namespace kelvory
