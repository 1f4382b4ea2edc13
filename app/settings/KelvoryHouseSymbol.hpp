#pragma once

#include <string>

#include "platform/ui/Color.hpp"
#include "platform/ui/View.hpp"

namespace kelvory {

// A symbol drawn on a house-shaped tile: the sidebar rows' and page headers' icon.
// (The houses' own view; the Settings window builds the styles it needs.)
struct KelvoryHouseSymbol {
    struct Style {
        enum class Kind { tile, selectedTile, outline, inactiveTile };
        Kind kind = Kind::tile;
        ui::Color color;  // tile and selectedTile
        static Style tile(ui::Color c) { return {Kind::tile, c}; }
        static Style selectedTile(ui::Color c) { return {Kind::selectedTile, c}; }
        static Style outline() { return {Kind::outline, {}}; }
        static Style inactiveTile() { return {Kind::inactiveTile, {}}; }
        // "tile teal", "inactiveTile" for the text dump.
        std::string description() const;
        bool operator==(const Style&) const = default;
    };

    std::string systemName;
    bool isOpen = false;
    Style style;
    double height = 17;

    ui::View body() const;
};

}  // namespace kelvory
