#pragma once

// Private to platform/ui: our own simple glyphs for symbol names.

#include <cairo.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/Color.hpp"
#include "platform/ui/Geometry.hpp"

namespace kelvory::ui::symbols {

// How a symbol's two layers are coloured: the mark (a check, a cross, an exclamation
// mark) and its container (circle, triangle, octagon).
struct SymbolColors {
    RGBA mark;
    RGBA container;
    bool knockOut = true;  // a filled container shows the mark as a hole (monochrome)
};

// Whether we have a glyph of our own for the name (others draw the placeholder).
bool isKnown(const std::string& name);

// Draws the symbol fitted into `in`. Names are composed of a mark and a container
// ("checkmark.circle.fill"), or are one of a few pictures ("gearshape", "fanblades");
// any other name draws a dashed square with a question mark, so a missing glyph is
// obvious in a screenshot.
void draw(cairo_t* cr, const std::string& name, Rect in, const SymbolColors& colors);

// A symbol in black on clear as PNG bytes, size points square drawn at twice the pixels: the
// template image a menu-bar button tints (empty if the picture couldn't be written).
std::vector<std::uint8_t> templatePNG(const std::string& name, double size);

}  // namespace kelvory::ui::symbols
