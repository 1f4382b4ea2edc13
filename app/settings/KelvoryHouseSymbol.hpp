#pragma once

#include <optional>
#include <string>

#include "platform/ui/Color.hpp"
#include "platform/ui/View.hpp"

namespace kelvory {

// A house's symbol set in a house-shaped tile or outline whose point faces left: the sidebar
// rows', page headers' and houses' icon. Tiles are 19/14 h wide, the outline 21/16 h; all h high.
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
    // The drawing's size for its style and height.
    ui::Size size() const;
    // The glyph's point size: the base, or less when the symbol image made at the base size
    // (none for a name the system lacks) has a larger side beyond the limit.
    static double glyphSize(std::optional<ui::Size> imageAtBase, double base, double limit);
    // The system's symbol image at a point size: this system's symbols are square.
    static std::optional<ui::Size> symbolImageSize(const std::string& systemName, double pointSize);
};

}  // namespace kelvory
