#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "simmac/Geometry.hpp"

namespace kelvory::simmac {

// Where an open menu stands on the screen and where each of its rows is, in the primary
// screen's space with y down from its top (as input events and screenshots count). The
// screenshot draws from it and the pointer chooses through it, so what is clicked is what
// is shown.
struct MenuLayout {
    static constexpr double minimumWidth = 320;
    static constexpr double rowHeight = 22;

    // As wide as its widest title or subtitle needs (minimumWidth at least), as a menu grows to
    // fit, and never wider than `limit`.
    static double widthOf(const nlohmann::json& menu, double limit);

    struct Row {
        std::size_t index = 0;  // in the menu's items
        double top = 0, height = 0;
        bool choosable = false;  // enabled, not a separator or section header
    };
    Rect frame;  // x, y (top), width, height; y down
    std::vector<Row> rows;

    // The menu `open` ({"menu", "item" or "location"}) on the menu-bar screen `screen` (y up)
    // with a menu bar `barHeight` high; `itemFrame` is the status item's frame (y up, as the
    // status bar keeps it) when the menu hangs from one.
    static MenuLayout of(const nlohmann::json& open, const Rect& screen, double barHeight, std::optional<Rect> itemFrame);

    // The items `menu` laid out from the top left corner (left, top).
    static MenuLayout at(const nlohmann::json& menu, double left, double top, double width);
    // The submenu of the open menu's expanded row ("expanded"), beside that row: to the right,
    // or to the left where the screen ends; none when no row with a submenu is expanded.
    static std::optional<MenuLayout> submenuOf(const nlohmann::json& open, const MenuLayout& parent, const Rect& screen);

    // The row under a point (y down), if any.
    const Row* rowAt(double x, double y) const;
    bool contains(double x, double y) const;
};

}  // namespace kelvory::simmac
