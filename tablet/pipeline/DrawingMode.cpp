/*
 * Switches drawing mode on and off and names the reasons for leaving it. enter succeeds only when
 * all preconditions hold, and exit hands its caller the fixed list of teardown steps; nothing here
 * carries those steps out.
 */
#include "tablet/pipeline/DrawingMode.hpp"

namespace kelvory {

bool DrawingMode::enter(const Preconditions& preconditions) {
    // A refused entry leaves isOn and lastExit as they were.
    if (!preconditions.allHold()) return false;
    isOn = true;
    lastExit = std::nullopt;
    return true;
}

const std::array<DrawingMode::ExitStep, 6>& DrawingMode::exit(Exit reason) {
    // Only the exit that really ends the mode is recorded, so a second one arriving during
    // teardown does not overwrite the first reason.
    if (isOn) {
        lastExit = reason;
        isOn = false;
    }
    return exitSteps;
}

std::string_view rawValue(DrawingMode::Exit exit) {
    using E = DrawingMode::Exit;
    switch (exit) {
        case E::edgeSwipe: return "edgeSwipe";
        case E::escape: return "escape";
        case E::shortcut: return "shortcut";
        case E::appSwitched: return "appSwitched";
        case E::spaceChanged: return "spaceChanged";
        case E::systemGesture: return "systemGesture";
        case E::screensChanged: return "screensChanged";
        case E::screenLocked: return "screenLocked";
        case E::sleep: return "sleep";
        case E::utilityStopped: return "utilityStopped";
        case E::appQuit: return "appQuit";
        case E::tapDisabled: return "tapDisabled";
        case E::accessibilityLost: return "accessibilityLost";
        case E::postFailed: return "postFailed";
        case E::startFailed: return "startFailed";
        case E::trackpadLost: return "trackpadLost";
        case E::mouseUsed: return "mouseUsed";
        case E::control: return "control";
        case E::cleaningMode: return "cleaningMode";
    }
    return "";
}

}  // namespace kelvory
