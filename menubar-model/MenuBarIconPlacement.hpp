#pragma once

#include <optional>

namespace kelvory {

// Where another application's icon stands in the bar.
enum class MenuBarIconPlacement {
    houseArea,           // on the visible bar, left of the house buttons: movable into a house
    keptVisibleByMacOS,  // on the visible bar, always shown by macOS: no part of the houses
    hiddenByMacOS,       // off the bar though no divider pushed it there (switched off, parked)
    hiddenByKelvory,     // pushed off the screen by a closed house's divider
    rightOfButtons,      // right of the house buttons
};

namespace MenuBarIconPlacements {

inline constexpr double hiddenByMacOSLimit = 50;
inline constexpr double hiddenByKelvoryLimit = -100;

// Both comparisons strict: a midpoint of exactly 50 is on the bar, one of −100 is macOS's.
inline MenuBarIconPlacement classify(double midX, bool keptVisibleByMacOS, std::optional<double> buttonsX) {
    if (midX < hiddenByKelvoryLimit) return MenuBarIconPlacement::hiddenByKelvory;
    if (midX < hiddenByMacOSLimit) return MenuBarIconPlacement::hiddenByMacOS;
    if (buttonsX && midX > *buttonsX) return MenuBarIconPlacement::rightOfButtons;
    return keptVisibleByMacOS ? MenuBarIconPlacement::keptVisibleByMacOS : MenuBarIconPlacement::houseArea;
}

}  // namespace MenuBarIconPlacements

}  // namespace kelvory
