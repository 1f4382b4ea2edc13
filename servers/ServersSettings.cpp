/*
 * Loads two boolean preferences from the defaults store at construction; each setter changes the
 * in-memory value first, then the store, then calls onChange, so the callback finds the new value
 * in both places.
 */
#include "servers/ServersSettings.hpp"

#include "platform/foundation/UserDefaults.hpp"

namespace kelvory {

namespace {

bool storedBool(const UserDefaults& defaults, const char* key, bool fallback) {
    auto value = defaults.objectForKey(key);
    // A stored value that is not a Bool counts as absent.
    if (!value || !value->boolValue()) return fallback;
    return *value->boolValue();
}

}  // namespace

// With nothing usable stored, the count is shown and showing everything is off.
ServersSettings::ServersSettings(UserDefaults& defaults)
    : defaults_(defaults),
      showCountInMenuBar_(storedBool(defaults, showCountKey, true)),
      showEverything_(storedBool(defaults, showEverythingKey, false)) {}

void ServersSettings::setShowCountInMenuBar(bool on) {
    showCountInMenuBar_.set(on);
    defaults_.set(on, showCountKey);
    if (onChange) onChange();
}

void ServersSettings::setShowEverything(bool on) {
    showEverything_.set(on);
    defaults_.set(on, showEverythingKey);
    if (onChange) onChange();
}

}  // namespace kelvory
