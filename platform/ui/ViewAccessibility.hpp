#pragma once

// Private to platform/ui: a window's laid-out tree as Accessibility shows it.

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ui/AccessibilityElement.hpp"
#include "platform/ui/Layout.hpp"
#include "platform/ui/TextMetrics.hpp"

namespace kelvory::ui {

// The elements of the laid-out tree, parents first: each control with its role, title, value
// and frame, the texts a person reads, and the scroll areas, menus, popovers and alerts around
// them. An element's id is its view's path; `focused` is the path of the view with keyboard focus.
std::vector<AccessibilityElement> accessibilityOf(const LayoutNode& top, const TextMetrics& metrics,
                                                  const std::unordered_map<const View*, std::string>& paths,
                                                  std::optional<std::string> focused);

}  // namespace kelvory::ui
