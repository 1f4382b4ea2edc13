/*
 * Loads the five Displays switches from the user defaults when the object is built, and passes
 * later writes back to them. A missing or unusable stored value becomes a default here, so code
 * that reads the observables never meets an absent setting. Each setter updates the observable
 * first, then the defaults, then runs the change callback, which therefore finds both already new.
 */
#include "displays/DisplaysSettings.hpp"

#include "platform/foundation/UserDefaults.hpp"

namespace kelvory {

// These texts are also the stored form of the setting, so changing one makes a value saved under
// the old text load as `pointer`.
std::string toString(DisplayBrightnessKeyTarget target) {
    switch (target) {
        case DisplayBrightnessKeyTarget::pointer: return "pointer";
        case DisplayBrightnessKeyTarget::frontmostWindow: return "frontmostWindow";
        case DisplayBrightnessKeyTarget::allExternal: return "allExternal";
    }
    return "pointer";
}

// Matching goes through toString, so both directions share one spelling. A new enumerator must
// join this list too, or its text is not recognized.
std::optional<DisplayBrightnessKeyTarget> displayBrightnessKeyTargetFrom(const std::string& text) {
    for (auto target : {DisplayBrightnessKeyTarget::pointer, DisplayBrightnessKeyTarget::frontmostWindow,
                        DisplayBrightnessKeyTarget::allExternal})
        if (toString(target) == text) return target;
    return std::nullopt;
}

namespace {

// A Boolean, or a number read as one; anything else (or nothing) is the default.
bool storedBool(const UserDefaults& defaults, const char* key, bool fallback) {
    const auto value = defaults.objectForKey(key);
    if (!value) return fallback;
    using Kind = DefaultsValue::Kind;
    if (value->kind() == Kind::boolean || value->kind() == Kind::integer || value->kind() == Kind::real)
        return value->coercedBool();
    return fallback;
}

DisplayBrightnessKeyTarget storedTarget(const UserDefaults& defaults) {
    const auto text = defaults.stringForKey(DisplaysSettings::keyTargetKey);
    return text ? displayBrightnessKeyTargetFrom(*text).value_or(DisplayBrightnessKeyTarget::pointer)
                : DisplayBrightnessKeyTarget::pointer;
}

}  // namespace

// With nothing stored, only the indicator starts on. These reads go straight into the members, so
// loading neither writes anything back nor runs `onChange`.
DisplaysSettings::DisplaysSettings(UserDefaults& defaults)
    : defaults_(defaults),
      keysEnabled_(storedBool(defaults, keysEnabledKey, false)),
      keyTarget_(storedTarget(defaults)),
      showIndicator_(storedBool(defaults, showIndicatorKey, true)),
      showInMenuBar_(storedBool(defaults, showInMenuBarKey, false)),
      restoreOnConnect_(storedBool(defaults, restoreOnConnectKey, false)) {}

void DisplaysSettings::writeBool(Observable<bool>& setting, const char* key, bool value) {
    setting.set(value);
    defaults_.set(DefaultsValue(value), key);
    changed();
}

void DisplaysSettings::changed() {
    if (onChange) onChange();
}

void DisplaysSettings::setKeysEnabled(bool value) { writeBool(keysEnabled_, keysEnabledKey, value); }
void DisplaysSettings::setShowIndicator(bool value) { writeBool(showIndicator_, showIndicatorKey, value); }
void DisplaysSettings::setShowInMenuBar(bool value) { writeBool(showInMenuBar_, showInMenuBarKey, value); }
void DisplaysSettings::setRestoreOnConnect(bool value) { writeBool(restoreOnConnect_, restoreOnConnectKey, value); }

void DisplaysSettings::setKeyTarget(DisplayBrightnessKeyTarget value) {
    keyTarget_.set(value);
    defaults_.set(DefaultsValue(toString(value)), keyTargetKey);
    changed();
}

}  // namespace kelvory
