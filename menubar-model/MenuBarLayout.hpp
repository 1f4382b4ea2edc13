#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "menubar-model/HouseArrangement.hpp"
#include "menubar-model/HouseElement.hpp"
#include "menubar-model/ItemSpan.hpp"
#include "menubar-model/MenuBarOwnItem.hpp"

namespace kelvory {

// One reading of the bar as the planner sees it.
struct MenuBarLayout {
    std::vector<ItemSpan> icons;       // house-able icons of other applications, left to right
    std::vector<ItemSpan> otherIcons;  // other applications' icons that take no part in houses
    std::vector<MenuBarOwnItem> ownItems;
    double screenMaxX = 0;
    std::vector<std::optional<double>> iconPositions;  // saved value of each house-able icon

    std::vector<double> iconMidpoints() const;
    std::optional<double> savedValue(int icon) const;
    // The number of icons whose midpoint lies left of x (a midpoint equal to x does not count).
    int gap(double x) const;
    int gap(const MenuBarOwnItem& item) const { return gap(item.midX()); }
    // Gaps between two neighbours saved at one spot (within 0.001): nothing can go between them.
    std::set<int> sharedSpotGaps() const;
    const MenuBarOwnItem* buttonsItem() const;
    const MenuBarOwnItem* dividerItem(int house) const;
    const MenuBarOwnItem* ownItem(const std::string& name) const;
    std::optional<HouseItemSpot> ownItemSpot(const std::string& name) const;
    // The walls the dividers of houses 1 … n form now; none while one of them is missing.
    std::optional<HouseArrangement> arrangement(int houses) const;

    bool operator==(const MenuBarLayout&) const = default;
};

// The goal of a placement: where the walls go and a spot for each own icon by autosave name.
struct HouseTarget {
    HouseArrangement arrangement;
    std::map<std::string, HouseItemSpot> items;

    HouseTarget() = default;
    // Normalising: each spot's cut held to 0 … iconCount, its section to the sections of that gap.
    HouseTarget(HouseArrangement arrangement, std::map<std::string, HouseItemSpot> items);

    // The target's spots normalised against a new arrangement that replaces its own.
    static HouseTarget normalised(const HouseTarget& target, HouseArrangement arrangement);
    HouseTarget placing(const std::string& name, int cut, int section, double rank) const;
    // At the right end of house a (0: the visible section), after what stands there.
    HouseTarget movingOwnIcon(const std::string& name, int house) const;
    // The dividers and icons aimed at a gap, left to right.
    std::vector<HouseElement> elementsAtGap(int gap) const;
    double sectionKey(const HouseElement& element) const;
    double rankKey(const HouseElement& element) const;
    std::optional<int> gapOf(const HouseElement& element) const;

    bool operator==(const HouseTarget&) const = default;
};

// Per element, the values already found to land it too far right (`lower`: the value must be
// greater) and too far left (`upper`: it must be smaller). Values grow to the left.
struct HousePlacementHistory {
    struct Bracket {
        std::optional<double> lower;
        std::optional<double> upper;
        bool operator==(const Bracket&) const = default;
    };
    enum class Landing { tooFarLeft, tooFarRight };

    std::map<HouseElement, Bracket> brackets;

    // What each round measured: a value that stood in a gap of a bar of so many icons. Every
    // icon left of that gap holds a greater value and every icon right of it a smaller one,
    // whatever the other applications' saved values say. `side` tells whether the element the
    // value was written for came out right (+1) or left (-1) of where it was aimed, 0 if it
    // was not written this round or landed in its gap.
    struct Measured {
        double value = 0;
        int gap = 0;
        int iconCount = 0;
        std::optional<HouseElement> element;
        int side = 0;
        bool operator==(const Measured&) const = default;
    };
    std::vector<Measured> measured;

    void narrow(const HouseElement& element, std::optional<Landing> landing, double value);
    void narrowDivider(int house, std::optional<int> landedGap, int targetGap, double value);
    // After a round: where each written element landed against the target narrows its bracket.
    void record(const std::map<HouseElement, double>& written, const MenuBarLayout& layout, const HouseTarget& target);

    bool operator==(const HousePlacementHistory&) const = default;
};

}  // namespace kelvory
