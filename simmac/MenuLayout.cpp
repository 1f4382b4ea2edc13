/*
 * Turns a menu described in JSON into rectangles, measured with y down from the top of the screen.
 * `of` chooses the width and the corner and passes them to `at`, which stacks the rows;
 * `submenuOf` does the same for the expanded row, starting from the parent's finished layout. Hit
 * testing then reads only the stored frame and rows, so a layout has to be made anew when the menu
 * changes.
 */
#include "simmac/MenuLayout.hpp"

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

namespace kelvory::simmac {

using nlohmann::json;

namespace {

// The drawn width of a text, estimated from its characters (code points) at a font's average
// advance, so the pointer's layout needs no text engine and agrees with the drawing.
double estimatedWidth(const std::string& text, double advance) {
    std::size_t characters = 0;
    // In UTF-8 the bytes after a character's first have the form 10xxxxxx and are left out, so
    // "Café" has five bytes but counts as four.
    for (unsigned char byte : text) characters += (byte & 0xC0) != 0x80;
    return static_cast<double>(characters) * advance;
}

}  // namespace

double MenuLayout::widthOf(const json& menu, double limit) {
    double width = minimumWidth;
    if (!menu.is_array()) return std::min(width, limit);
    for (const auto& entry : menu) {
        if (!entry.is_object() || entry.value("separator", false)) continue;
        const double marks = entry.contains("icon") || entry.contains("symbol") ? 21 : 0;
        const auto title = entry.value("title", json());
        const auto subtitle = entry.value("subtitle", json());
        // A title of 50 characters without an icon needs 22 + 325 + 50 = 397 points. One of 20
        // needs 202, so the minimum of 320 stands.
        if (title.is_string()) width = std::max(width, 22 + marks + estimatedWidth(title.get<std::string>(), 6.5) + 50);
        if (subtitle.is_string())
            width = std::max(width, 22 + marks + estimatedWidth(subtitle.get<std::string>(), 5.2) + 14);
    }
    return std::min(width, limit);
}

MenuLayout MenuLayout::of(const json& open, const Rect& screen, double barHeight, std::optional<Rect> itemFrame) {
    const double screenWidth = screen.width, screenHeight = screen.height, screenTop = screen.maxY();
    const auto& menu = open.value("menu", json::array());
    const double width = widthOf(menu, screenWidth);
    double left = screenWidth - width, top = barHeight + 2;
    if (const auto& location = open.value("location", json()); location.is_object()) {
        left = std::clamp(location.value("x", 0.0), 0.0, std::max(0.0, screenWidth - width));
        // Flips the location's upward y: on a screen whose top is at 900, y 500 becomes 400. The
        // inner max keeps the upper bound from falling below the lower, which std::clamp requires.
        top = std::clamp(screenTop - location.value("y", 0.0), barHeight, std::max(barHeight, screenHeight - rowHeight));
    } else if (itemFrame) {
        // A menu too wide for its item's place moves left: at x 1300 on a 1440 wide screen, a 320
        // wide menu starts at 1120.
        left = std::min(itemFrame->x, screenWidth - width);
    }
    return at(menu, left, top, width);
}

MenuLayout MenuLayout::at(const json& menu, double left, double top, double width) {
    MenuLayout layout;
    double y = top + 5;
    for (std::size_t i = 0; i < menu.size(); ++i) {
        const auto& entry = menu[i];
        if (!entry.is_object()) continue;
        // Entries that are not objects get no row, so a row's position in `rows` can differ from
        // its `index` in the menu.
        Row row{.index = i, .top = y};
        if (entry.value("separator", false)) {
            row.height = rowHeight * 0.5;
        } else {
            row.height = entry.value("subtitle", "").empty() ? rowHeight : rowHeight * 1.7;
            row.choosable = entry.value("enabled", true) && !entry.value("sectionHeader", false);
        }
        y += row.height;
        layout.rows.push_back(row);
    }
    // Five points of margin lie above and below the rows, so three plain rows make 66 + 10 = 76.
    layout.frame = {left, top, width, y + 5 - top};
    return layout;
}

std::optional<MenuLayout> MenuLayout::submenuOf(const json& open, const MenuLayout& parent, const Rect& screen) {
    const int expanded = open.value("expanded", -1);
    const auto& menu = open.value("menu", json::array());
    if (expanded < 0 || static_cast<std::size_t>(expanded) >= menu.size()) return std::nullopt;
    const auto& entry = menu[static_cast<std::size_t>(expanded)];
    if (!entry.is_object() || !entry.contains("submenu") || !entry["submenu"].is_array()) return std::nullopt;
    for (const auto& row : parent.rows) {
        if (row.index != static_cast<std::size_t>(expanded)) continue;
        const double width = widthOf(entry["submenu"], screen.width);
        double left = parent.frame.x + parent.frame.width - 4;
        if (left + width > screen.x + screen.width) left = parent.frame.x - width + 4;
        // Taking off the margin that `at` adds lines the first submenu row up with its parent row.
        return at(entry["submenu"], left, row.top - 5, width);
    }
    return std::nullopt;
}

bool MenuLayout::contains(double x, double y) const {
    // The right and bottom edges are outside, so a point between two rows belongs to the lower one
    // alone.
    return x >= frame.x && x < frame.x + frame.width && y >= frame.y && y < frame.y + frame.height;
}

const MenuLayout::Row* MenuLayout::rowAt(double x, double y) const {
    if (!contains(x, y)) return nullptr;
    for (const auto& row : rows)
        if (y >= row.top && y < row.top + row.height) return &row;
    return nullptr;
}

}  // namespace kelvory::simmac
