#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "keepawake/KeepAwakeShortcut.hpp"
#include "platform/dispatch/Clock.hpp"

// Keep Awake's plain values: what the system looks like, the settings, the session and the
// policy's answer. Only the settings are ever stored.
namespace kelvory::KeepAwake {

// What the one power assertion keeps awake; ordered by raw value.
enum class Hold : int { none = 0, system = 1, display = 2 };
std::optional<Hold> holdFromRawValue(std::int64_t rawValue);
inline int rawValue(Hold hold) { return static_cast<int>(hold); }
inline std::strong_ordering operator<=>(Hold a, Hold b) { return rawValue(a) <=> rawValue(b); }

struct PowerState {
    bool onPowerAdapter = true;
    std::optional<int> batteryPercent;
    bool operator==(const PowerState&) const = default;
};

struct SystemState {
    WallTime now;
    PowerState power;
    std::set<std::string> runningApps;  // bundle identifiers
    bool screenLocked = false;
    bool operator==(const SystemState&) const = default;
};

struct App {
    std::string bundleID;
    std::string name;
    bool operator==(const App&) const = default;
};

// How a session is bounded.
struct Length {
    struct Indefinitely {
        bool operator==(const Indefinitely&) const = default;
    };
    struct Duration {
        double seconds = 0;
        bool operator==(const Duration&) const = default;
    };
    struct Until {
        std::int64_t hour = 0;
        std::int64_t minute = 0;
        bool operator==(const Until&) const = default;
    };
    struct UntilAppQuits {
        App app;
        bool operator==(const UntilAppQuits&) const = default;
    };
    std::variant<Indefinitely, Duration, Until, UntilAppQuits> value;

    static Length indefinitely() { return {Indefinitely{}}; }
    static Length duration(double seconds) { return {Duration{seconds}}; }
    static Length until(std::int64_t hour, std::int64_t minute) { return {Until{hour, minute}}; }
    static Length untilAppQuits(App app) { return {UntilAppQuits{std::move(app)}}; }
    const App* awaitedApp() const;
    bool operator==(const Length&) const = default;
};

// One running session; made only by Session::make (the policy) and changed only by extended.
struct Session {
    Length length;
    WallTime started;
    std::optional<WallTime> endsAt;

    bool isTimed() const { return endsAt.has_value(); }

    // The session of a length started at a moment; `timeZone` names the calendar's zone
    // (empty: the current one).
    static Session make(Length length, WallTime started, std::string_view timeZone = {});
    // A copy whose end is the later of now and the old end, plus the seconds.
    Session extended(double seconds, WallTime now) const;

    bool operator==(const Session&) const = default;
};

// Why a session ends by itself, or why a start is refused.
struct EndReason {
    enum class Kind { timeUp, appQuit, batteryLow, unplugged, screenLocked, macSlept };
    Kind kind = Kind::timeUp;
    std::string name;  // appQuit: the awaited app's display name
    int floor = 0;     // batteryLow: already limited to 5…90

    static EndReason timeUp() { return {Kind::timeUp, {}, 0}; }
    static EndReason appQuit(std::string name) { return {Kind::appQuit, std::move(name), 0}; }
    static EndReason batteryLow(int floor) { return {Kind::batteryLow, {}, floor}; }
    static EndReason unplugged() { return {Kind::unplugged, {}, 0}; }
    static EndReason screenLocked() { return {Kind::screenLocked, {}, 0}; }
    static EndReason macSlept() { return {Kind::macSlept, {}, 0}; }
    bool operator==(const EndReason&) const = default;
};

// Why listed applications that run do not keep the Mac awake.
struct AutomaticPause {
    enum class Kind { stoppedByUser, unplugged, batteryLow, screenLocked };
    Kind kind = Kind::stoppedByUser;
    int floor = 0;  // batteryLow

    static AutomaticPause stoppedByUser() { return {Kind::stoppedByUser, 0}; }
    static AutomaticPause unplugged() { return {Kind::unplugged, 0}; }
    static AutomaticPause batteryLow(int floor) { return {Kind::batteryLow, floor}; }
    static AutomaticPause screenLocked() { return {Kind::screenLocked, 0}; }
    bool operator==(const AutomaticPause&) const = default;
};

struct AutomaticApp {
    std::string bundleID;
    std::string name;
    bool keepDisplayOn = false;
    bool operator==(const AutomaticApp&) const = default;
};

struct Decision {
    Hold hold = Hold::none;
    std::optional<EndReason> endSession;
    std::vector<AutomaticApp> automaticApps;
    std::optional<AutomaticPause> automaticPause;
    std::optional<WallTime> nextCheck;
    std::optional<WallTime> assertionDeadline;
    bool operator==(const Decision&) const = default;
};

enum class LockBehavior { keepEverythingOn, letDisplaySleep, endSession };
std::string_view rawValue(LockBehavior behavior);
std::optional<LockBehavior> lockBehaviorFromRawValue(std::string_view rawValue);
inline constexpr LockBehavior allLockBehaviors[] = {LockBehavior::keepEverythingOn, LockBehavior::letDisplaySleep,
                                                    LockBehavior::endSession};

enum class MenuBarIcon { never, whileActive, always };
std::string_view rawValue(MenuBarIcon icon);
std::optional<MenuBarIcon> menuBarIconFromRawValue(std::string_view rawValue);
inline constexpr MenuBarIcon allMenuBarIcons[] = {MenuBarIcon::never, MenuBarIcon::whileActive, MenuBarIcon::always};

struct Settings {
    bool keepDisplayOn = true;
    std::int64_t quickStartMinutes = 0;
    bool onlyOnPowerAdapter = false;
    bool batteryFloorEnabled = false;
    std::int64_t batteryFloor = 10;
    LockBehavior lockBehavior = LockBehavior::letDisplaySleep;
    bool endWhenMacSleeps = false;
    std::vector<AutomaticApp> automaticApps;
    MenuBarIcon menuBarIcon = MenuBarIcon::always;
    std::optional<Shortcut> shortcut;
    bool notifyWhenSessionEnds = true;
    bool keepAwakeWithLidClosed = false;

    // All twelve keys in declaration order; "shortcut" is null without one.
    nlohmann::ordered_json json() const;
    std::string encoded() const;
    // None unless the document is a JSON object; each key is read on its own and keeps its
    // default when it is absent or unreadable.
    static std::optional<Settings> fromJSON(const nlohmann::json& document);
    static std::optional<Settings> decoding(std::string_view bytes);

    bool operator==(const Settings&) const = default;
};

// What the lid-closed link is doing.
struct LidClosedState {
    enum class Kind { off, waitingForSession, needsHelper, asking, keepingAwake, disabledElsewhere, turnedOffElsewhere, problem };
    Kind kind = Kind::off;
    bool approval = false;  // needsHelper: registered but waiting for the user's approval
    std::string message;    // problem

    static LidClosedState off() { return {}; }
    static LidClosedState waitingForSession() { return {Kind::waitingForSession, false, {}}; }
    static LidClosedState needsHelper(bool approval) { return {Kind::needsHelper, approval, {}}; }
    static LidClosedState asking() { return {Kind::asking, false, {}}; }
    static LidClosedState keepingAwake() { return {Kind::keepingAwake, false, {}}; }
    static LidClosedState disabledElsewhere() { return {Kind::disabledElsewhere, false, {}}; }
    static LidClosedState turnedOffElsewhere() { return {Kind::turnedOffElsewhere, false, {}}; }
    static LidClosedState problem(std::string message) { return {Kind::problem, false, std::move(message)}; }

    // The text the settings page shows for the state.
    std::string text() const;
    bool operator==(const LidClosedState&) const = default;
};

}  // namespace kelvory::KeepAwake
