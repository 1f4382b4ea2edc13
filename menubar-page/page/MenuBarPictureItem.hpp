#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "houses/HouseStrip.hpp"
#include "menubar-page/page/HouseStripGeometry.hpp"

namespace kelvory {

// How one item of the picture's strip looks and what it offers to the pointer, to help tags,
// to accessibility and in its context menu (which doubles as its accessibility actions).
struct MenuBarPictureItem {
    enum class Pointer { arrow, columnResize, openHand };

    struct MenuEntry {
        std::string title;
        int section = 0;
        bool enabled = false;
        bool operator==(const MenuEntry&) const = default;
    };

    // What the item reads from the picture besides the item itself.
    struct Context {
        const HouseArranger& arranger;
        HouseTarget target;  // the arranger's current target
        std::optional<HouseStripDrag> drag;
        std::optional<int> focusedWall;
        std::set<HouseElement> pending;
        std::function<std::string(const std::string&)> ownLabel;  // an own item's label by autosave name
    };

    Pointer pointer = Pointer::arrow;
    bool draggable = false;
    bool emphasised = false;  // accent colour: pending, focused or dragged
    double opacity = 1;
    bool lockBadge = false;
    bool dashed = false;      // the outline of an own item the app can't move
    std::string help;
    std::string accessibilityLabel;
    std::optional<std::string> accessibilityValue;
    std::optional<std::string> accessibilityHint;
    std::vector<MenuEntry> menu;

    static MenuBarPictureItem of(const HouseStripItem& item, const Context& context);
    // "Move to <section>", or "Make Always Visible" for the visible section.
    static std::string moveTitle(int section, const HouseArranger& arranger);
};

}  // namespace kelvory
