#include "platform/ui/ViewHost.hpp"

namespace kelvory::ui {

bool ViewHost::handleMouse(const MouseEvent&, Size) { return false; }

bool ViewHost::handleScroll(const ScrollEvent&, Size) { return false; }

bool ViewHost::handleKey(const KeyEvent&) { return false; }

std::optional<std::string> ViewHost::toolTipAt(Point, Size) { return std::nullopt; }

std::vector<AccessibilityElement> ViewHost::accessibilityElements(Size) { return {}; }

bool ViewHost::accessibilityPress(const std::string&) { return false; }

}  // namespace kelvory::ui
