#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "houses/House.hpp"
#include "menubar-model/HouseStartingSpots.hpp"
#include "menubar-model/ItemSpan.hpp"
#include "menubar-model/live/MenuBarIcon.hpp"

namespace kelvory {

// Where the house buttons go the first time: just right of the rightmost icon of another
// application, and left of Apple's Control Center item when there is one right of it. The
// application writes values for its items inside the bracket and checks where they landed.
struct HouseStartingPlan {
    MenuBarIcon left;
    std::optional<MenuBarIcon> right;
    std::optional<double> leftValue;
    std::optional<double> rightValue;
    HouseStartingSpots spots{0, 0};

    // icons: every application's menu-bar icons, left to right; savedValues: the trusted saved
    // value of each of them (same order; shorter lists count as unknown); ownSpans: the spans of
    // the application's items that are removed before the values are written. None when no
    // icon can stand left of the buttons. visibleMinX: where the bar right of the notch begins;
    // buttonsWidth: how wide the buttons will be. When the spot right of that icon would leave
    // the buttons behind the notch (Apple's items right of it reach past the notch), the
    // buttons go to the right end of the bar instead, right of every item but the system's.
    static std::optional<HouseStartingPlan> make(const std::vector<MenuBarIcon>& icons,
                                                 const std::vector<std::optional<double>>& savedValues,
                                                 const std::vector<ItemSpan>& ownSpans, double screenMaxX,
                                                 const std::string& ownBundleID, double visibleMinX = 0,
                                                 double buttonsWidth = 0);
    std::string describe() const;
    // Whether the placed items (left to right) landed on the wrong side of a neighbour.
    std::optional<HouseStartingSpots::Landing> landing(const std::vector<ItemSpan>& spans,
                                                       const std::vector<MenuBarIcon>& icons) const;
    // The values to write, by autosave name: the last house's divider leftmost, the buttons
    // rightmost.
    std::map<std::string, double> values(const std::vector<House>& houses) const;
};

}  // namespace kelvory
