#pragma once

#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "houses/HouseArranger.hpp"
#include "platform/appkit/StatusMenuItem.hpp"

namespace kelvory {

class StatusItems;

// One piece of the Menu Bar page's strip, left to right.
struct HouseStripItem {
    struct Wall {
        int house = 0;
        bool operator==(const Wall&) const = default;
    };
    struct Icon {
        MenuBarLiveIcon icon;
        std::optional<int> index;
        bool operator==(const Icon&) const = default;
    };
    struct OwnIcon {
        std::string name;
        bool operator==(const OwnIcon&) const = default;
    };
    struct Start {
        bool operator==(const Start&) const = default;
    };
    struct Buttons {
        bool operator==(const Buttons&) const = default;
    };
    struct Empty {
        bool operator==(const Empty&) const = default;
    };
    using Kind = std::variant<Wall, Icon, OwnIcon, Start, Buttons, Empty>;

    std::string id;
    Kind kind;
    int section = 0;
    bool rightOfButtons = false;
    std::optional<int> dropCut;
    std::optional<HouseItemSpot> dropSlot;

    bool operator==(const HouseStripItem&) const = default;
};

// The model behind the strip: only reads the arranger, never changes it.
namespace HouseStrip {

std::vector<HouseStripItem> stripItems(const HouseTarget& target, const HouseArranger& arranger);
// The walls and own icons the draft puts somewhere the bar doesn't show them yet.
std::set<HouseElement> pendingElements(const HouseArranger& arranger);
// How many points an icon behind the notch still misses the visible bar with houses 1 … section
// open, rounded up to 5; none for an icon not behind the notch or a bar without one.
std::optional<int> notchShortfall(const MenuBarLiveIcon& icon, int section, const MenuBarLiveLayout& layout);
std::optional<std::string> notchText(const MenuBarLiveIcon& icon, int section, const HouseArranger& arranger);
std::optional<std::string> notchNote(const HouseArranger& arranger);

}  // namespace HouseStrip

// The picture of one of the application's own items: its button's own image while it is in the
// bar, else its symbol (the application's icon when the system has no such symbol) as a
// template image.
StatusItemImage ownItemSymbol(const std::string& autosaveName, StatusItems& statusItems);
// The symbol that stands for an own item by its autosave name.
std::string ownItemSymbolName(const std::string& autosaveName);

}  // namespace kelvory
