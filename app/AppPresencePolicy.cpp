/*
 * Decides when the Dock icon comes and goes as a small state machine: both entry points take the
 * time as an argument, update mode, emptySince and holdUntil, and return actions for the caller to
 * carry out. An announced window switches to regular at once. Leaving regular takes a later
 * evaluate call, so the caller has to honour a returned checkAgain.
 */
#include "app/AppPresencePolicy.hpp"

#include <algorithm>
#include <limits>

namespace kelvory {

std::vector<AppPresencePolicy::Action> AppPresencePolicy::windowOpened(TimeInterval now) {
    std::vector<Action> actions;
    holdUntil = now + holdAfterOpening;
    emptySince.reset();
    if (mode == Mode::accessory) {
        mode = Mode::regular;
        actions.push_back(Action::becomeRegular());
    }
    actions.push_back(Action::checkAgain(holdAfterOpening));
    return actions;
}

std::vector<AppPresencePolicy::Action> AppPresencePolicy::evaluate(int countingWindows, bool hidden, TimeInterval now) {
    if (hidden) {
        emptySince.reset();
        return {};
    }
    if (countingWindows > 0) {
        emptySince.reset();
        holdUntil.reset();
        if (mode == Mode::regular) return {};
        mode = Mode::regular;
        return {Action::becomeRegular()};
    }
    if (mode == Mode::accessory) return {};
    TimeInterval since = emptySince.value_or(now);
    // Both waits must be over. Announced at 10.0, holdUntil is 11.0; first seen empty at 10.2, the
    // leave time is max(10.5, 11.0) = 11.0, so that pass asks to check again in 0.8 s.
    TimeInterval leave = std::max(since + leaveDelay, holdUntil.value_or(-std::numeric_limits<double>::infinity()));
    if (now >= leave) {
        mode = Mode::accessory;
        emptySince.reset();
        holdUntil.reset();
        return {Action::becomeAccessory()};
    }
    emptySince = since;
    return {Action::checkAgain(leave - now)};
}

bool countsForDock(const WindowTraits& traits) {
    if (!traits.isTitled || traits.isSheet || traits.hasParent || traits.isNonactivatingPanel) return false;
    if (!traits.isVisible && !traits.isMiniaturized) return false;
    for (const char* excluded : {"StatusBar", "Popover", "MenuWindow", "ToolTip"})
        if (traits.className.find(excluded) != std::string::npos) return false;
    return true;
}

}  // namespace kelvory
