#pragma once

#include <string>

#include "platform/ui/Geometry.hpp"

namespace kelvory::ui {

// Modifier keys held during an event: the window server's event flag bits.
namespace modifier {
inline constexpr unsigned shift = 0x20000;
inline constexpr unsigned control = 0x40000;
inline constexpr unsigned option = 0x80000;
inline constexpr unsigned command = 0x100000;
}  // namespace modifier

// A mouse button event, as the window server hands it to the window under the pointer (or, for
// drags and the matching mouse up, to the window that got the mouse down).
struct MouseEvent {
    enum class Type { down, dragged, up, moved };
    Type type = Type::down;
    Point location;     // in the window's content, points, top-left origin
    int clickCount = 1;  // 2 for the second click of a double click
    unsigned modifiers = 0;
    int button = 0;  // 0 left, 1 right, 2 other
};

// A scroll wheel or trackpad scroll over the window's content. Positive deltas move the
// content down (deltaY) or right (deltaX), as the wheel turned towards the user does.
struct ScrollEvent {
    Point location;
    double deltaX = 0;
    double deltaY = 0;
    bool continuous = false;  // true: deltas in points (trackpad); false: in lines
};

// A key pressed while the window is key.
struct KeyEvent {
    std::string key;         // the window server's key name: "a", "return", "escape", "tab", "left", …
    std::string characters;  // what the key types, with Shift applied ("A"); empty for keys that type nothing
    unsigned modifiers = 0;
};

}  // namespace kelvory::ui
