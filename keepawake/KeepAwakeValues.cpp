/*
 * Turns settings into JSON and back, and raw values and lid states into enums and text. Reading
 * goes from bytes to a parsed document to a Settings that begins with its defaults and takes over
 * the values it can read; writing goes through json() and then the encoder. Both directions share
 * the key names and enum spellings, so a change to one side needs the same change on the other or
 * stored settings are lost.
 */
#include "keepawake/KeepAwakeValues.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/foundation/JSONCoding.hpp"
#include "platform/foundation/JSONEncoder.hpp"

namespace kelvory::KeepAwake {

namespace {

// A JSON number that is a whole number fitting 64 bits (3 and 3.0 both are; 3.5 is not).
std::optional<std::int64_t> wholeNumber(const nlohmann::json& value) {
    // The unsigned case comes first because nlohmann's is_number_integer is true for unsigned
    // numbers too. Without it 9223372036854775808 would be read as signed and turn negative; here
    // it gives none.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // 2^63 itself is out of range; everything strictly inside converts exactly.
        if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
            return std::nullopt;
        // The range test has to come before this cast, since converting a double that doesn't fit
        // is undefined. 3.0 becomes 3.
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// Needs all three keys with the right types and ignores extra ones. A none from here makes
// fromJSON give up the whole list.
std::optional<AutomaticApp> automaticAppFromJSON(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    auto id = value.find("bundleID");
    auto name = value.find("name");
    auto display = value.find("keepDisplayOn");
    if (id == value.end() || name == value.end() || display == value.end()) return std::nullopt;
    if (!id->is_string() || !name->is_string() || !display->is_boolean()) return std::nullopt;
    return AutomaticApp{id->get<std::string>(), name->get<std::string>(), display->get<bool>()};
}

}  // namespace

// Goes through a switch instead of a cast, so a raw 3 or -1 gives none and not a Hold without a
// name.
std::optional<Hold> holdFromRawValue(std::int64_t raw) {
    switch (raw) {
        case 0: return Hold::none;
        case 1: return Hold::system;
        case 2: return Hold::display;
        default: return std::nullopt;
    }
}

// The pointer leads into this Length, so it lasts only as long as the object keeps its value. Null
// for the other three kinds.
const App* Length::awaitedApp() const {
    if (const auto* until = std::get_if<UntilAppQuits>(&value)) return &until->app;
    return nullptr;
}

std::string_view rawValue(LockBehavior behavior) {
    switch (behavior) {
        case LockBehavior::keepEverythingOn: return "keepEverythingOn";
        case LockBehavior::letDisplaySleep: return "letDisplaySleep";
        case LockBehavior::endSession: return "endSession";
    }
    // Reached only by a value outside the enum's names; it then gets the spelling of the default
    // setting.
    return "letDisplaySleep";
}

// Compares with what rawValue gives for each listed behavior, case included. A new behavior must
// therefore join allLockBehaviors as well as the switch, or it would be written but never read
// back.
std::optional<LockBehavior> lockBehaviorFromRawValue(std::string_view raw) {
    for (auto behavior : allLockBehaviors)
        if (rawValue(behavior) == raw) return behavior;
    return std::nullopt;
}

std::string_view rawValue(MenuBarIcon icon) {
    switch (icon) {
        case MenuBarIcon::never: return "never";
        case MenuBarIcon::whileActive: return "whileActive";
        case MenuBarIcon::always: return "always";
    }
    return "always";
}

std::optional<MenuBarIcon> menuBarIconFromRawValue(std::string_view raw) {
    for (auto icon : allMenuBarIcons)
        if (rawValue(icon) == raw) return icon;
    return std::nullopt;
}

// ordered_json keeps keys in the order they are added, where plain json would sort them, so the
// order of these lines is the order the encoder is given.
nlohmann::ordered_json Settings::json() const {
    nlohmann::ordered_json apps = nlohmann::ordered_json::array();
    // nlohmann takes a list of string-and-value pairs as an object, so each app becomes one object
    // and not a nested array.
    for (const auto& app : automaticApps)
        apps.push_back({{"bundleID", app.bundleID}, {"name", app.name}, {"keepDisplayOn", app.keepDisplayOn}});
    nlohmann::ordered_json document;
    document["keepDisplayOn"] = keepDisplayOn;
    document["quickStartMinutes"] = quickStartMinutes;
    document["onlyOnPowerAdapter"] = onlyOnPowerAdapter;
    document["batteryFloorEnabled"] = batteryFloorEnabled;
    document["batteryFloor"] = batteryFloor;
    document["lockBehavior"] = std::string(rawValue(lockBehavior));
    document["endWhenMacSleeps"] = endWhenMacSleeps;
    document["automaticApps"] = std::move(apps);
    document["menuBarIcon"] = std::string(rawValue(menuBarIcon));
    document["shortcut"] = shortcut ? shortcut->json() : nlohmann::ordered_json(nullptr);
    document["notifyWhenSessionEnds"] = notifyWhenSessionEnds;
    document["keepAwakeWithLidClosed"] = keepAwakeWithLidClosed;
    return document;
}

std::string Settings::encoded() const {
    auto text = JSONEncoder().encode(json());
    return text ? *text : std::string();
}

// For example {"batteryFloor":"20","quickStartMinutes":45.0} gives 45 minutes and leaves the floor
// at 10, because text is not a number here.
std::optional<Settings> Settings::fromJSON(const nlohmann::json& document) {
    if (!document.is_object()) return std::nullopt;
    Settings settings;
    auto readBool = [&](const char* key, bool& field) {
        if (auto at = document.find(key); at != document.end() && at->is_boolean()) field = at->get<bool>();
    };
    auto readWhole = [&](const char* key, std::int64_t& field) {
        if (auto at = document.find(key); at != document.end())
            if (auto number = wholeNumber(*at)) field = *number;
    };
    readBool("keepDisplayOn", settings.keepDisplayOn);
    readWhole("quickStartMinutes", settings.quickStartMinutes);
    readBool("onlyOnPowerAdapter", settings.onlyOnPowerAdapter);
    readBool("batteryFloorEnabled", settings.batteryFloorEnabled);
    readWhole("batteryFloor", settings.batteryFloor);
    if (auto at = document.find("lockBehavior"); at != document.end() && at->is_string())
        if (auto behavior = lockBehaviorFromRawValue(at->get<std::string>())) settings.lockBehavior = *behavior;
    readBool("endWhenMacSleeps", settings.endWhenMacSleeps);
    // The list is taken whole or not at all: apps gather in a separate vector, and one unreadable
    // element leaves the default empty list instead of a part of what was stored.
    if (auto at = document.find("automaticApps"); at != document.end() && at->is_array()) {
        std::vector<AutomaticApp> apps;
        bool readable = true;
        for (const auto& element : *at) {
            auto app = automaticAppFromJSON(element);
            if (!app) {
                readable = false;
                break;
            }
            apps.push_back(std::move(*app));
        }
        if (readable) settings.automaticApps = std::move(apps);
    }
    if (auto at = document.find("menuBarIcon"); at != document.end() && at->is_string())
        if (auto icon = menuBarIconFromRawValue(at->get<std::string>())) settings.menuBarIcon = *icon;
    if (auto at = document.find("shortcut"); at != document.end() && !at->is_null())
        settings.shortcut = Shortcut::fromJSON(*at);
    readBool("notifyWhenSessionEnds", settings.notifyWhenSessionEnds);
    readBool("keepAwakeWithLidClosed", settings.keepAwakeWithLidClosed);
    // A stored -5 becomes 0. There is no upper limit here, and batteryFloor is not limited either,
    // so users of these numbers must cope with extremes.
    if (settings.quickStartMinutes < 1) settings.quickStartMinutes = 0;
    return settings;
}

// Text that doesn't parse and valid JSON that isn't an object, such as [], both give none.
std::optional<Settings> Settings::decoding(std::string_view bytes) {
    auto document = parseJSON(bytes);
    if (!document) return std::nullopt;
    return fromJSON(*document);
}

std::string LidClosedState::text() const {
    switch (kind) {
        case Kind::off: return "Off";
        case Kind::waitingForSession: return "Applies while a session runs";
        case Kind::needsHelper: return approval ? "Needs the helper (allow it in System Settings)" : "Needs the helper";
        case Kind::asking: return "Asking the helper…";
        case Kind::keepingAwake: return "Lid closed: the Mac stays awake";
        case Kind::disabledElsewhere: return "Sleep was already disabled outside Kelvory";
        case Kind::turnedOffElsewhere: return "Turned off outside Kelvory";
        case Kind::problem: return message;
    }
    return "Off";
}

}  // namespace kelvory::KeepAwake
