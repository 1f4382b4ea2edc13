/*
 * Loads the AutoRaise choices from the user defaults, keeps them in observable fields and writes
 * changes back. Loading is forgiving: a missing value or one of the wrong type becomes a default.
 * A setter updates the field, then the stored key, then calls onChange, so onChange finds both up
 * to date. Edits to the two application lists all end in setList, and raiseSettings copies the
 * current values into one struct for the engine.
 */
#include "autoraise/AutoRaiseSettings.hpp"

#include <cmath>
#include <memory>

#include "platform/foundation/UserDefaults.hpp"

namespace kelvory {
namespace {

// A value of another type reads as missing, so callers handle one empty case for both.
std::optional<std::string> storedText(const UserDefaults& defaults, const char* key) {
    auto value = defaults.objectForKey(key);
    if (!value || !value->stringValue()) return std::nullopt;
    return *value->stringValue();
}

// Missing or not a boolean means true, so both switches read this way start out on.
bool storedBool(const UserDefaults& defaults, const char* key) {
    auto value = defaults.objectForKey(key);
    if (!value || !value->boolValue()) return true;
    return *value->boolValue();
}

// A stored number is used as it is (the engine clamps it). One that is not finite reads as
// missing: the status report would otherwise carry a number JSON cannot hold.
double storedDelay(const UserDefaults& defaults) {
    auto value = defaults.objectForKey(AutoRaiseSettings::delayKey);
    std::optional<double> number;
    // The double form is tried first and the integer form second, so a delay stored as a whole
    // number still counts.
    if (value && value->doubleValue()) number = *value->doubleValue();
    else if (value && value->integerValue()) number = static_cast<double>(*value->integerValue());
    if (!number || !std::isfinite(*number)) return RaiseSettings::defaultDelay;
    return *number;
}

std::vector<std::string> storedList(const UserDefaults& defaults, const char* key) {
    auto value = defaults.objectForKey(key);
    if (!value || !value->arrayValue()) return {};
    std::vector<std::string> list;
    for (const auto& entry : *value->arrayValue()) {
        // One entry that isn't text discards the whole list, not just that entry.
        if (!entry.stringValue()) return {};
        list.push_back(*entry.stringValue());
    }
    return AppList::normalized(list);
}

UserDefaults::Value listValue(const std::vector<std::string>& list) {
    UserDefaults::Array array;
    for (const auto& entry : list) array.emplace_back(entry);
    return array;
}

}  // namespace

// Fills the fields directly, so loading writes nothing back and doesn't call onChange. The two
// text choices compare against one word each: any mode but "raise" gives focusOnly, and any
// modifier mode but "required" gives pauses. An unknown modifier key gives control.
AutoRaiseSettings::AutoRaiseSettings(UserDefaults& defaults)
    : defaults_(defaults),
      mode_(storedText(defaults, modeKey) == "raise" ? RaiseMode::raise : RaiseMode::focusOnly),
      delay_(storedDelay(defaults)),
      modifierKey_(modifierKeyNamed(storedText(defaults, modifierKeyKey).value_or("")).value_or(ModifierKey::control)),
      modifierMode_(storedText(defaults, modifierModeKey) == "required" ? ModifierMode::required : ModifierMode::pauses),
      raiseWithinSameApp_(storedBool(defaults, raiseWithinSameAppKey)),
      waitWhileTyping_(storedBool(defaults, waitWhileTypingKey)),
      neverRaise_(storedList(defaults, neverRaiseKey)),
      keepFocus_(storedList(defaults, keepFocusKey)) {}

void AutoRaiseSettings::changed() {
    if (onChange) onChange();
}

void AutoRaiseSettings::setMode(RaiseMode value) {
    mode_.set(value);
    // The stored word for focusOnly is "focus"; the constructor recognises "raise" alone, so that
    // word must stay the same in both places.
    defaults_.set(value == RaiseMode::raise ? "raise" : "focus", modeKey);
    changed();
}

void AutoRaiseSettings::setDelay(double seconds) {
    // Stored without clamping or snapping; the settings page snaps its slider's value before
    // calling this.
    delay_.set(seconds);
    defaults_.set(seconds, delayKey);
    changed();
}

void AutoRaiseSettings::setModifierKey(ModifierKey value) {
    modifierKey_.set(value);
    defaults_.set(std::string(rawValue(value)), modifierKeyKey);
    changed();
}

void AutoRaiseSettings::setModifierMode(ModifierMode value) {
    modifierMode_.set(value);
    defaults_.set(std::string(rawValue(value)), modifierModeKey);
    changed();
}

void AutoRaiseSettings::setRaiseWithinSameApp(bool on) {
    raiseWithinSameApp_.set(on);
    defaults_.set(on, raiseWithinSameAppKey);
    changed();
}

void AutoRaiseSettings::setWaitWhileTyping(bool on) {
    waitWhileTyping_.set(on);
    defaults_.set(on, waitWhileTypingKey);
    changed();
}

void AutoRaiseSettings::setNeverRaise(std::vector<std::string> list) { setList(AppListKind::ignored, std::move(list)); }
void AutoRaiseSettings::setKeepFocus(std::vector<std::string> list) { setList(AppListKind::keepFocus, std::move(list)); }

void AutoRaiseSettings::setList(AppListKind kind, std::vector<std::string> list) {
    auto& field = kind == AppListKind::ignored ? neverRaise_ : keepFocus_;
    // Built before the list is moved into the field, since the moved-from list could no longer be
    // relied on. The list is kept as given: addApps normalises beforehand, setNeverRaise and
    // setKeepFocus don't.
    const auto value = listValue(list);
    field.set(std::move(list));
    defaults_.set(value, kind == AppListKind::ignored ? neverRaiseKey : keepFocusKey);
    changed();
}

bool AutoRaiseSettings::addApps(const std::vector<std::string>& identifiers, AppListKind to) {
    auto extended = list(to);
    extended.insert(extended.end(), identifiers.begin(), identifiers.end());
    auto result = AppList::normalized(extended);
    // Compares after normalising, so adding an identifier that normalises away leaves the list
    // equal and neither writes nor calls onChange.
    if (result == list(to)) return false;
    setList(to, std::move(result));
    return true;
}

bool AutoRaiseSettings::removeApp(const std::string& identifier, AppListKind from) {
    auto [shortened, removed] = AppList::removing(identifier, list(from));
    if (!removed) return false;
    setList(from, std::move(shortened));
    return true;
}

// Returns a copy, so a decision under way keeps its values when the user changes a setting.
// typingGrace is fixed here and has no stored key.
RaiseSettings AutoRaiseSettings::raiseSettings() const {
    RaiseSettings s;
    s.mode = mode();
    s.delay = delay();
    s.modifierKey = modifierKey();
    s.modifierMode = modifierMode();
    s.raiseWithinSameApp = raiseWithinSameApp();
    s.waitWhileTyping = waitWhileTyping();
    s.typingGrace = 1.0;
    s.neverRaise = neverRaise();
    s.keepFocus = keepFocus();
    return s;
}

Subscription AutoRaiseSettings::observe(std::function<void()> handler) {
    // The eight observers share one handler, which runs once for each value that changes: changing
    // the mode and the delay calls it twice.
    auto shared = std::make_shared<std::function<void()>>(std::move(handler));
    auto subscriptions = std::make_shared<std::vector<Subscription>>();
    subscriptions->push_back(mode_.observe([shared](const auto&) { (*shared)(); }));
    subscriptions->push_back(delay_.observe([shared](const auto&) { (*shared)(); }));
    subscriptions->push_back(modifierKey_.observe([shared](const auto&) { (*shared)(); }));
    subscriptions->push_back(modifierMode_.observe([shared](const auto&) { (*shared)(); }));
    subscriptions->push_back(raiseWithinSameApp_.observe([shared](const auto&) { (*shared)(); }));
    subscriptions->push_back(waitWhileTyping_.observe([shared](const auto&) { (*shared)(); }));
    subscriptions->push_back(neverRaise_.observe([shared](const auto&) { (*shared)(); }));
    subscriptions->push_back(keepFocus_.observe([shared](const auto&) { (*shared)(); }));
    // The closure keeps the eight inner subscriptions alive, and clearing the vector ends them
    // together.
    return Subscription([subscriptions] { subscriptions->clear(); });
}

}  // namespace kelvory
