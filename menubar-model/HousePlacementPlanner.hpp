#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "menubar-model/MenuBarLayout.hpp"

namespace kelvory {

// The pure planning of a placement: which dividers and own icons are out of place, and which
// preferred-position values to write for them next, round by round.
namespace HousePlacementPlanner {

inline constexpr double bracketReach = 20;
inline constexpr double estimateMargin = 6;

// A value known to the estimates: an own item's saved value at the gap of its midpoint, or a
// house-able icon's saved value at its own index.
struct KnownValue {
    int cut = 0;
    double value = 0;
    std::optional<int> icon;
    bool operator==(const KnownValue&) const = default;
};

// The target the bar shows now; none while a divider of the n houses is missing.
std::optional<HouseTarget> currentTarget(const MenuBarLayout& layout, int houses);
inline std::optional<HouseItemSpot> ownItemsRight(const MenuBarLayout& layout, const std::string& name) {
    return layout.ownItemSpot(name);
}
inline std::vector<HouseElement> sectionsOfOwnIcons(const HouseTarget& target, int gap) {
    return target.elementsAtGap(gap);
}

std::set<HouseElement> misplaced(const MenuBarLayout& layout, const HouseTarget& target);
bool isPlaced(const MenuBarLayout& layout, const HouseTarget& target);
bool wallsPlaced(const MenuBarLayout& layout, const HouseArrangement& arrangement);
inline bool misplacedCount(const MenuBarLayout& layout, const HouseArrangement& arrangement) {
    return wallsPlaced(layout, arrangement);
}
std::vector<int> misplacedWalls(const MenuBarLayout& layout, const HouseArrangement& arrangement);
// Saved values closer than this count as one spot.
inline constexpr double sharedSpotTolerance = 0.001;
// The smallest target gap of a misplaced element between two icons saved at one spot, by their
// saved values or by what the history's rounds measured around that gap.
std::optional<int> sharedSpotGap(const MenuBarLayout& layout, const HouseTarget& target,
                                 const HousePlacementHistory& history = {});

std::vector<KnownValue> knownValues(const std::vector<ItemSpan>& icons, const std::vector<MenuBarOwnItem>& ownItems,
                                    const std::vector<std::optional<double>>& iconPositions);
// A value for every house-able icon: its saved one, or its position's shifted to fit the known.
std::vector<double> estimatedValues(const MenuBarLayout& layout);

// The values to write this round, one per misplaced divider and own icon.
std::map<HouseElement, double> nextValues(const MenuBarLayout& layout, const HouseTarget& target,
                                          const HousePlacementHistory& history);
std::map<int, double> nextWallValues(const MenuBarLayout& layout, const HouseArrangement& arrangement,
                                     const HousePlacementHistory& history);

// The target brought to the layout's icon count.
HouseTarget normalisedTarget(const MenuBarLayout& layout, const HouseTarget& target);

}  // namespace HousePlacementPlanner

}  // namespace kelvory
