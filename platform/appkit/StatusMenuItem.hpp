#pragma once

// A menu item as the utilities build it (NSMenuItem), free of any window-server detail, so
// code that only makes items needs nothing of the window server.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelvory {

// An image the application draws: PNG bytes shown `width` points wide.
struct StatusItemImage {
    std::vector<std::uint8_t> png;
    double width = 0;
    bool isTemplate = true;  // drawn in the menu bar's text colour
    friend bool operator==(const StatusItemImage&, const StatusItemImage&) = default;
};

// One entry of a menu.
struct StatusMenuItem {
    std::string title;
    std::string keyEquivalent;
    std::string subtitle;  // a second, smaller line (empty: none)
    std::string toolTip;
    int state = 0;  // 0 off, 1 on, -1 mixed
    bool enabled = true;
    bool separator = false;
    int tag = 0;
    std::vector<StatusMenuItem> submenu;
    std::string symbol;                  // an SF Symbols name shown before the title (empty: none)
    std::optional<StatusItemImage> icon; // an application's 16×16 icon, instead of a symbol
    int indentationLevel = 0;            // 0…15
    bool sectionHeader = false;          // a heading that cannot be chosen
    // Run in the application, on the main queue, when the user chooses the item.
    std::function<void()> action;

    static StatusMenuItem separatorItem() { return {.separator = true}; }
    static StatusMenuItem sectionHeaderItem(std::string title) {
        return {.title = std::move(title), .enabled = false, .sectionHeader = true};
    }
};

}  // namespace kelvory
