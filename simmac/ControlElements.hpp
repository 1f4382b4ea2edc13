#pragma once

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/ui/AccessibilityElement.hpp"

namespace kelvory::simmac {

// The controls an application publishes for one of its windows, so Accessibility can list
// and press them: the elements in the window's content coordinates (points, y down from its
// top left) and the content size they were laid out in.
struct ControlElements {
    ui::Size content;
    std::vector<ui::AccessibilityElement> elements;
};

// The wire form: {"content": {"width", "height"}, "elements": [{"id", "role", "subrole",
// "title", "value", "help", "identifier", "enabled", "focused", "frame": [x, y, w, h],
// "depth", "actions"}]}.
nlohmann::json toJSON(const ui::AccessibilityElement& element);
nlohmann::json controlElementsJSON(const ControlElements& controls);
// Any JSON in: the controls, or why they are not (too many, a missing id or role, a frame
// that is not four finite numbers).
std::expected<ControlElements, std::string> controlElementsFrom(const nlohmann::json& value);

}  // namespace kelvory::simmac
