#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/Application.hpp"

namespace kelvory {

// One display as the application sees it (NSScreen). Frames are in screen points, origin at
// the bottom left of the main screen, y up.
struct Screen {
    std::string localizedName;
    WindowFrame frame;
    WindowFrame visibleFrame;  // less the menu bar and the Dock
    double backingScaleFactor = 2;
    // The menu bar's part right of the camera housing, on a screen with a notch.
    std::optional<WindowFrame> auxiliaryTopRightArea;
    // safeAreaInsets.top: the height of the camera housing's strip on a screen with a notch, else 0.
    double safeAreaTopInset = 0;
    // The device description: "NSScreenNumber" holds the display ID as a number (std::int64_t).
    std::map<std::string, std::any> deviceDescription;

    // The "NSScreenNumber" entry as an unsigned 32-bit display ID; none when the entry is
    // missing or is not a number.
    std::optional<std::uint32_t> screenNumber() const;

    // NSScreen.screens: every screen, the one with the menu bar first; empty when the window
    // server doesn't answer.
    static std::vector<Screen> screens(const Application& application);
    // NSScreen.screensHaveSeparateSpaces; true (the system's default) when the window server
    // doesn't answer.
    static bool screensHaveSeparateSpaces(const Application& application);
    // The screen whose "NSScreenNumber" is the display ID.
    static std::optional<Screen> forDisplay(const std::vector<Screen>& screens, std::uint32_t displayID);
};

}  // namespace kelvory
