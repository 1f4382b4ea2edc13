#include "app/settings/KelvoryHouseSymbol.hpp"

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

ui::View KelvoryHouseSymbol::body() const {
    const double h = height;
    const double w = height;  // a square footprint: roof on top, rounded walls below
    Style s = style;
    std::string symbol = systemName;
    bool open = isOpen;
    auto draw = [s, symbol, open, w, h](ui::Canvas& canvas) {
        ui::Path house;
        double eaves = h * 0.42, radius = h * 0.2;
        house.addPolygon({{0, eaves}, {w / 2, h * 0.02}, {w, eaves}});
        house.addRoundedRect({0, h * 0.36, w, h * 0.64}, radius);
        ui::Color tileColor, symbolColor;
        switch (s.kind) {
            case Style::Kind::tile:
                tileColor = s.color;
                symbolColor = ui::Color::white();
                break;
            case Style::Kind::selectedTile:
                tileColor = ui::Color::white();
                symbolColor = s.color;
                break;
            case Style::Kind::outline:
                tileColor = ui::Color::clear();
                symbolColor = ui::Color::primary();
                break;
            case Style::Kind::inactiveTile:
                tileColor = ui::Color::gray().opacity(0.25);
                symbolColor = ui::Color::secondary();
                break;
        }
        if (s.kind == Style::Kind::outline) {
            canvas.stroke(house, ui::Color::primary(), std::max(1.0, h / 17));
        } else {
            canvas.fill(house, tileColor);
        }
        // An open house shows its door ajar: a lighter strip at the foot of the tile.
        if (open) canvas.fill(ui::Path().addRect({w * 0.42, h * 0.8, w * 0.16, h * 0.2}), symbolColor.opacity(0.5));
        canvas.drawSymbol(symbol, {w * 0.24, h * 0.4, w * 0.52, h * 0.46}, symbolColor);
    };
    return ui::CustomCanvas(systemName + " " + style.description(), draw).frame(w, h).accessibilityHidden();
}

}  // namespace kelvory
