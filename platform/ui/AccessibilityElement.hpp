#pragma once

#include <string>
#include <vector>

#include "platform/ui/Geometry.hpp"

namespace kelvory::ui {

// One element of a window's accessibility tree, as the laid-out view tree shows it. The
// elements come as a flat list, parents first; `depth` says how deep each sits.
struct AccessibilityElement {
    std::string id;     // stable across rebuilds while the view keeps its place or identifier
    std::string role;   // "AXButton", "AXCheckBox", "AXSlider", "AXPopUpButton", "AXTextField", …
    std::string subrole;  // "AXSwitch" for a switch, "AXSearchField", …; empty when none
    std::string title;  // the label a person reads
    std::string value;  // the control's value as text ("1" for an on switch, a slider's number, a field's text)
    std::string help;   // the tool tip
    std::string identifier;  // the view's own identifier, when it has one
    bool enabled = true;
    bool focused = false;
    bool selected = false;  // a list's selected row, a picker's chosen segment
    Rect frame;  // in the window's content, points, top-left origin
    int depth = 0;
    std::vector<std::string> actions;  // "AXPress", "AXIncrement", "AXDecrement", "AXShowMenu", …
};

}  // namespace kelvory::ui
