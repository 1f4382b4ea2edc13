#pragma once

#include "platform/cg/CGEvent.hpp"

namespace kelvory {

// The Quartz mouse event types the tablet both posts and watches for.
inline constexpr CGEventType leftMouseDown = 1, leftMouseUp = 2, mouseMoved = 5;

}  // namespace kelvory
