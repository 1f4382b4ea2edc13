#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "tablet/pipeline/RawValue.hpp"

namespace kelvory {

// Whether drawing mode is on, what it takes to turn it on, and why it last ended.
struct DrawingMode {
    enum class Exit {
        edgeSwipe, escape, shortcut, appSwitched, spaceChanged, systemGesture, screensChanged, screenLocked,
        sleep, utilityStopped, appQuit, tapDisabled, accessibilityLost, postFailed, startFailed, trackpadLost,
        mouseUsed, control, cleaningMode,
    };

    enum class ExitStep { releaseButton, leaveProximity, reattachPointer, removeTap, unregisterEscape, hideFrame };

    struct Preconditions {
        bool accessibilityTrusted = false;
        bool touchLayoutVerified = false;
        bool tapInstalled = false;
        bool escapeRegistered = false;

        constexpr bool allHold() const {
            return accessibilityTrusted && touchLayoutVerified && tapInstalled && escapeRegistered;
        }
        constexpr bool operator==(const Preconditions&) const = default;
    };

    // Every ending runs all of these, in this order, so ending twice is harmless.
    static constexpr std::array<ExitStep, 6> exitSteps{
        ExitStep::releaseButton, ExitStep::leaveProximity, ExitStep::reattachPointer,
        ExitStep::removeTap,     ExitStep::unregisterEscape, ExitStep::hideFrame};

    bool isOn = false;
    std::optional<Exit> lastExit;

    // Turns the mode on (clearing the last exit) only when every precondition holds.
    bool enter(const Preconditions& preconditions);
    // Records the exit when the mode was on; the steps come back in any case.
    const std::array<ExitStep, 6>& exit(Exit reason);

    constexpr bool operator==(const DrawingMode&) const = default;
};

std::string_view rawValue(DrawingMode::Exit exit);

template <>
inline constexpr std::array allCases<DrawingMode::Exit>{
    DrawingMode::Exit::edgeSwipe,      DrawingMode::Exit::escape,         DrawingMode::Exit::shortcut,
    DrawingMode::Exit::appSwitched,    DrawingMode::Exit::spaceChanged,   DrawingMode::Exit::systemGesture,
    DrawingMode::Exit::screensChanged, DrawingMode::Exit::screenLocked,   DrawingMode::Exit::sleep,
    DrawingMode::Exit::utilityStopped, DrawingMode::Exit::appQuit,        DrawingMode::Exit::tapDisabled,
    DrawingMode::Exit::accessibilityLost, DrawingMode::Exit::postFailed,  DrawingMode::Exit::startFailed,
    DrawingMode::Exit::trackpadLost,   DrawingMode::Exit::mouseUsed,      DrawingMode::Exit::control,
    DrawingMode::Exit::cleaningMode};

// Notices that the multitouch reader stopped delivering frames while trackpad events
// still arrive (host seconds).
struct ReaderLiveness {
    static constexpr int eventsWithoutFrame = 20;
    static constexpr double silence = 1.0;

    explicit ReaderLiveness(double now) : lastFrame(now) {}

    void frameArrived(double time) {
        lastFrame = time;
        eventsSinceFrame = 0;
    }
    // True (reader lost) from the 20th event after a frame once that frame is 1 s old.
    bool trackpadMotion(double time) {
        ++eventsSinceFrame;
        return eventsSinceFrame >= eventsWithoutFrame && time - lastFrame >= silence;
    }

    double lastFrame;
    int eventsSinceFrame = 0;
};

}  // namespace kelvory
