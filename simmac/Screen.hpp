#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "simmac/Geometry.hpp"

namespace kelvory::simmac {

// One display as the window server reports it. The first screen holds the menu bar.
struct Screen {
    std::string name;
    // The display's ID: its device description's "NSScreenNumber".
    std::uint32_t displayID = 1;
    Rect frame;
    double menuBarHeight = 24;
    double backingScaleFactor = 2;
    // The camera housing: when present, the menu bar left and right of it.
    std::optional<Rect> auxiliaryTopLeftArea;
    std::optional<Rect> auxiliaryTopRightArea;

    // The frame less the menu bar (on the menu-bar screen) and the Dock.
    Rect visibleFrame;
    bool hasNotch() const { return auxiliaryTopRightArea.has_value(); }
};

}  // namespace kelvory::simmac
