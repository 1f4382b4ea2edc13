#include "simmac/MenuLayout.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace kelvory::simmac {

using nlohmann::json;

MenuLayout MenuLayout::of(const json& open, const Rect& screen, double barHeight, std::optional<Rect> itemFrame) {
    MenuLayout layout;
    const double screenWidth = screen.width, screenHeight = screen.height, screenTop = screen.maxY();
    double left = screenWidth - width, top = barHeight + 2;
    if (const auto& location = open.value("location", json()); location.is_object()) {
        left = std::clamp(location.value("x", 0.0), 0.0, std::max(0.0, screenWidth - width));
        top = std::clamp(screenTop - location.value("y", 0.0), barHeight, std::max(barHeight, screenHeight - rowHeight));
    } else if (itemFrame) {
        left = std::min(itemFrame->x, screenWidth - width);
    }
    double at = top + 5;
    const auto& menu = open.value("menu", json::array());
    for (std::size_t i = 0; i < menu.size(); ++i) {
        const auto& entry = menu[i];
        if (!entry.is_object()) continue;
        Row row{.index = i, .top = at};
        if (entry.value("separator", false)) {
            row.height = rowHeight * 0.5;
        } else {
            row.height = entry.value("subtitle", "").empty() ? rowHeight : rowHeight * 1.7;
            row.choosable = entry.value("enabled", true) && !entry.value("sectionHeader", false);
        }
        at += row.height;
        layout.rows.push_back(row);
    }
    layout.frame = {left, top, width, at + 5 - top};
    return layout;
}

bool MenuLayout::contains(double x, double y) const {
    return x >= frame.x && x < frame.x + frame.width && y >= frame.y && y < frame.y + frame.height;
}

const MenuLayout::Row* MenuLayout::rowAt(double x, double y) const {
    if (!contains(x, y)) return nullptr;
    for (const auto& row : rows)
        if (y >= row.top && y < row.top + row.height) return &row;
    return nullptr;
}

}  // namespace kelvory::simmac
