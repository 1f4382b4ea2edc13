/*
 * Draws a symbol inside a house shape as one canvas view. body copies the values it needs into a
 * drawing closure, which takes one of two routes: the outline, laid out in sixteenths of the
 * height, or a tile that fills its whole frame. Both routes size the glyph through symbolImageSize
 * and glyphSize and centre it with glyphRect. size has to agree with the closure's geometry, since
 * it sets the frame the drawing is laid out in.
 */
#include "app/settings/KelvoryHouseSymbol.hpp"

#include <algorithm>

#include "app/settings/KelvoryHouseShape.hpp"
#include "platform/ui/SystemSymbols.hpp"

namespace kelvory {

std::string KelvoryHouseSymbol::Style::description() const {
    switch (kind) {
        case Kind::tile: return "tile " + color.description();
        case Kind::selectedTile: return "selectedTile " + color.description();
        case Kind::outline: return "outline";
        case Kind::inactiveTile: return "inactiveTile";
    }
    return "tile";
}

ui::Size KelvoryHouseSymbol::size() const {
    if (style.kind == Style::Kind::outline) return {height * 21 / 16, height};
    return {height * 19 / 14, height};
}

std::optional<ui::Size> KelvoryHouseSymbol::symbolImageSize(const std::string& systemName, double pointSize) {
    if (!ui::SystemSymbols::exists(systemName)) return std::nullopt;
    return ui::Size{pointSize, pointSize};
}

// Scales the base down so the larger side lands on the limit: base 8, limit 9 and an image 12 wide
// give 8 * 9 / 12 = 6. A missing image leaves the base as it is.
double KelvoryHouseSymbol::glyphSize(std::optional<ui::Size> imageAtBase, double base, double limit) {
    if (!imageAtBase) return base;
    const double larger = std::max(imageAtBase->width, imageAtBase->height);
    return larger > limit ? base * limit / larger : base;
}

namespace {

// A glyph of that point size centred in a frame.
ui::Rect glyphRect(ui::Rect frame, double size) {
    return {frame.midX() - size / 2, frame.midY() - size / 2, size, size};
}

}  // namespace

ui::View KelvoryHouseSymbol::body() const {
    const double h = height;
    const ui::Size drawing = size();
    const Style s = style;
    const std::string symbol = systemName;
    const bool open = isOpen;
    auto draw = [s, symbol, open, h, drawing](ui::Canvas& canvas) {
        using ui::Color;
        if (s.kind == Style::Kind::outline) {
            // At height 16, q is 1: the frame is 21 by 16, the house starts at (1, 1) and the
            // glyph's square runs from x = 6 to 20, the house's right edge. The margin of 1 q
            // holds the outer half of the 1.3 q stroke.
            const double q = h / 16;
            // The house, 19 q by 14 q, centred in the 21 q by 16 q frame.
            const ui::Rect houseFrame{(drawing.width - 19 * q) / 2, (drawing.height - 14 * q) / 2, 19 * q, 14 * q};
            const auto house = KelvoryHouseShape{0}.path(houseFrame);
            // The glyph's 14 q square with q either side, at the trailing end.
            const ui::Rect glyphFrame{drawing.width - 15 * q, (drawing.height - 14 * q) / 2, 14 * q, 14 * q};
            const double size = glyphSize(symbolImageSize(symbol, 8 * q), 8 * q, 9 * q);
            canvas.beginGroup();
            // Closed, the house is solid and the glyph is cut out of it, so the cut has to follow
            // the fill and stroke. Open, the glyph is drawn inside the bare outline.
            if (!open) canvas.fill(house, Color::primary());
            canvas.strokeRoundJoined(house, Color::primary(), 1.3 * q);
            if (open) canvas.drawSymbol(symbol, glyphRect(glyphFrame, size), Color::primary());
            else canvas.cutSymbol(symbol, glyphRect(glyphFrame, size));
            canvas.endGroup();
            return;
        }
        const ui::Rect frame{0, 0, drawing.width, drawing.height};
        const auto house = KelvoryHouseShape{0.2 * h}.path(frame);
        const ui::Rect glyphFrame{drawing.width - h, 0, h, h};
        const double size = glyphSize(symbolImageSize(symbol, 0.54 * h), 0.54 * h, 0.64 * h);
        Color fill, glyph;
        switch (s.kind) {
            case Style::Kind::tile:
                fill = s.color;
                glyph = Color::white();
                break;
            case Style::Kind::selectedTile:
                fill = Color::white();
                glyph = s.color;
                break;
            // Only inactiveTile is meant to land here; the outline has already returned.
            default:
                fill = Color::primary().opacity(0.1);  // the quaternary style
                glyph = Color::secondary();
                break;
        }
        if (s.kind == Style::Kind::tile) canvas.fillGradient(house, fill);
        else canvas.fill(house, fill);
        if (s.kind == Style::Kind::tile) {
            // Only the stroke's inner half shows: it is clipped to the shape.
            canvas.save();
            canvas.clip(house);
            canvas.stroke(house, Color::white().opacity(0.28), 1);
            canvas.restore();
        }
        canvas.drawSymbol(symbol, glyphRect(glyphFrame, size), glyph);
    };
    // The string given to drawsFrom covers what the closure captures: symbol, style, open state
    // and height. A new input to the drawing has to be added there as well.
    return ui::CustomCanvas(systemName + " " + style.description(), draw)
        .drawsFrom(systemName + " " + style.description() + (open ? " open " : " ") + std::to_string(h))
        .frame(drawing.width, drawing.height)
        .accessibilityHidden();
}

}  // namespace kelvory
