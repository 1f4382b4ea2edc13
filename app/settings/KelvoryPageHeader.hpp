#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/settings/KelvoryStatusPill.hpp"
#include "platform/ui/Color.hpp"
#include "platform/ui/View.hpp"

namespace kelvory {

// A two-way Boolean: the value shown and what a change calls.
struct BoolBinding {
    bool value = false;
    std::function<void(bool)> set;
};

// A page's title block: its house tile, title and summary, a status pill and the switch.
struct KelvoryPageHeader {
    std::string title;
    std::optional<std::string> summary;
    std::string symbol;
    ui::Color tint;
    std::optional<BoolBinding> isOn;  // present: the header shows the on/off switch
    std::optional<bool> isActive;
    std::optional<KelvoryStatusPill> status;

    // Whether the tile is coloured: isActive, else the switch, else true.
    bool active() const;
    ui::View body() const;
};

}  // namespace kelvory
