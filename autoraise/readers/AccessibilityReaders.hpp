#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "autoraise/readers/WindowInfo.hpp"
#include "focus-agent/LateRaiseCheck.hpp"
#include "platform/ax/AXUIElement.hpp"
#include "platform/ax/CGGeometry.hpp"

namespace kelvory {

class AXContext;

namespace simmac {
class MachineAccess;
}

// How AutoRaise (and the menu-bar probe) look at other applications' windows. Every
// failure reads as absent: none, zero or empty; the callers decide what that means. None of
// these sets a messaging time-out on an element it is given.
namespace AccessibilityReaders {

// The attribute as a text; none when the copy fails, has no value or holds something else.
std::optional<std::string> stringAttribute(const AXUIElement& element, const std::string& name);
// The attribute as an element; none when the copy fails, has no value or holds something else.
std::optional<AXUIElement> elementAttribute(const AXUIElement& element, const std::string& name);
// The element's frame from "AXPosition" and "AXSize"; a part that cannot be read stays zero.
CGRect axFrame(const AXUIElement& element);
// The name of an Accessibility result code, as logs and status texts show it.
std::string axErrorText(AXError result);

// The on-screen windows without desktop elements, front to back.
std::vector<WindowInfo> windowList(simmac::MachineAccess& machine);
// The list as the late-raise check reads it.
std::vector<LateRaiseCheck::StackedWindow> stackedWindows(const std::vector<WindowInfo>& list);

// The window an element belongs to; `role` is the element's role when already read.
std::optional<AXUIElement> windowOf(const AXUIElement& element, const std::optional<std::string>& role);

// The window under a point, found through the window list: the front-most ordinary visible
// entry over the point decides; none when it is this process's own or when its application
// shows no Accessibility window within a point of the entry's bounds.
std::optional<std::pair<std::int32_t, AXUIElement>> windowAt(const AXContext& accessibility, const std::vector<WindowInfo>& list,
                                                             CGPoint point, std::int32_t ownPID);

// The deepest walk up the parent chain before giving up, so a cycle cannot stall a caller.
inline constexpr int parentWalkLimit = 20;
// The messaging time-out windowAt gives the application it asks.
inline constexpr float applicationTimeout = 0.3f;

}  // namespace AccessibilityReaders

}  // namespace kelvory
