#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.hpp"

namespace kelvory {

// When the application switches between the accessory activation policy (no Dock icon,
// no menu bar of its own) and the regular one, from the windows that count and whether
// the application is hidden. Pure: times are seconds on one monotonic clock.
struct AppPresencePolicy {
    enum class Mode { accessory, regular };

    struct Action {
        enum class Kind { checkAgain, becomeRegular, becomeAccessory };
        Kind kind = Kind::checkAgain;
        TimeInterval delay = 0;  // checkAgain only
        static Action checkAgain(TimeInterval delay) { return {Kind::checkAgain, delay}; }
        static Action becomeRegular() { return {Kind::becomeRegular, 0}; }
        static Action becomeAccessory() { return {Kind::becomeAccessory, 0}; }
        friend bool operator==(const Action&, const Action&) = default;
    };

    static constexpr TimeInterval holdAfterOpening = 1.0;
    static constexpr TimeInterval leaveDelay = 0.3;

    Mode mode = Mode::accessory;
    std::optional<TimeInterval> emptySince;  // regular mode: first seen with no counting window
    std::optional<TimeInterval> holdUntil;   // an announced window keeps the Dock icon until then

    // A window is about to open (announced).
    std::vector<Action> windowOpened(TimeInterval now);
    // What to do now, given the counting windows and whether the application is hidden.
    std::vector<Action> evaluate(int countingWindows, bool hidden, TimeInterval now);

    friend bool operator==(const AppPresencePolicy&, const AppPresencePolicy&) = default;
};

// What the presence reads of one window.
struct WindowTraits {
    bool isVisible = false;
    bool isMiniaturized = false;
    bool isTitled = false;
    bool isSheet = false;
    bool hasParent = false;
    bool isNonactivatingPanel = false;
    std::string className;
    friend bool operator==(const WindowTraits&, const WindowTraits&) = default;
};

// Whether a window keeps the Dock icon: a titled, top-level, activating window that is
// visible or miniaturized and is no status-item window, popover, menu or tool tip.
bool countsForDock(const WindowTraits& traits);

}  // namespace kelvory
