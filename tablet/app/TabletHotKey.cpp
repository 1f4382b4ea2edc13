/*
 * Registers one hot key with the system and runs an action when it is pressed. The event handler
 * is installed on the first registration and kept across later ones, so changing the key replaces
 * only the key. The handler holds a raw pointer to the object, which must therefore stay at its
 * address until removeHandler is called.
 */
#include "tablet/app/TabletHotKey.hpp"

namespace kelvory {
namespace {

constexpr std::uint32_t hotKeyPressedKind = 5;

}  // namespace

TabletHotKey::TabletHotKey(CarbonEventManager& carbon, std::uint32_t hotKeyID, std::function<void()> action)
    : carbon_(carbon), hotKeyID_(hotKeyID), action_(std::move(action)) {}

bool TabletHotKey::registerKey(std::uint32_t keyCode, std::uint32_t modifiers) {
    unregisterKey();
    if (!handlerRef_) {
        const EventTypeSpec type{kEventClassKeyboard, hotKeyPressedKind};
        EventHandlerRef handler = nullptr;
        if (carbon_.InstallEventHandler(carbon_.GetApplicationEventTarget(), &TabletHotKey::handleEvent, 1, &type, this,
                                        &handler) != 0)
            return false;
        handlerRef_ = handler;
    }
    EventHotKeyRef hotKey = nullptr;
    const OSStatus status = carbon_.RegisterEventHotKey(keyCode, modifiers, EventHotKeyID{signature, hotKeyID_},
                                                        carbon_.GetApplicationEventTarget(), 0, &hotKey);
    // A refused key leaves hotKeyRef_ null, since the old one was already dropped, so isRegistered
    // is false.
    if (status != 0 || hotKey == nullptr) return false;
    hotKeyRef_ = hotKey;
    return true;
}

void TabletHotKey::unregisterKey() {
    if (hotKeyRef_) carbon_.UnregisterEventHotKey(hotKeyRef_);
    hotKeyRef_ = nullptr;
}

// The key goes first, so none stays registered without its handler. A later registerKey installs
// the handler again.
void TabletHotKey::removeHandler() {
    unregisterKey();
    if (handlerRef_) carbon_.RemoveEventHandler(handlerRef_);
    handlerRef_ = nullptr;
}

OSStatus TabletHotKey::handleEvent(EventHandlerCallRef, EventRef event, void* userData) {
    if (event == nullptr || userData == nullptr) return eventNotHandledErr;
    EventHotKeyID identity;
    const OSStatus status = GetEventParameter(event, kEventParamDirectObject, typeEventHotKeyID, nullptr,
                                              sizeof identity, nullptr, &identity);
    if (status != 0) return status;
    auto* self = static_cast<TabletHotKey*>(userData);
    // Another key's press is reported as not handled, so that other handlers can still receive it.
    if (identity.signature != signature || identity.id != self->hotKeyID_) return eventNotHandledErr;
    if (self->action_) {
        auto action = self->action_;  // the action may release this object
        action();
    }
    return 0;
}

}  // namespace kelvory
