/*
 * Turns a shortcut choice into its raw string, its on-screen label and the key code with modifier
 * mask to register, each through a switch without a default, so that a compiler can warn when a
 * new enumerator is left out.
 */
#include "tablet/app/TabletShortcut.hpp"

namespace kelvory {

std::string_view rawValue(TabletShortcut shortcut) {
    switch (shortcut) {
        case TabletShortcut::controlOptionCommandT: return "controlOptionCommandT";
        case TabletShortcut::controlOptionT: return "controlOptionT";
        case TabletShortcut::controlOptionCommandD: return "controlOptionCommandD";
        case TabletShortcut::off: return "off";
    }
    // Reached only by a value outside the enumerators; it reads as the shortcut being off.
    return "off";
}

std::string_view label(TabletShortcut shortcut) {
    switch (shortcut) {
        case TabletShortcut::controlOptionCommandT: return "⌃⌥⌘T";
        case TabletShortcut::controlOptionT: return "⌃⌥T";
        case TabletShortcut::controlOptionCommandD: return "⌃⌥⌘D";
        case TabletShortcut::off: return "None";
    }
    return "None";
}

// The masks are separate bits, so OR adds them: control, option and command give 4096 + 2048 + 256
// = 6400, control and option 6144.
std::optional<TabletKeyCombination> keyCombination(TabletShortcut shortcut) {
    constexpr std::uint32_t control = 4096, option = 2048, command = 256;
    constexpr std::uint32_t keyT = 17, keyD = 2;
    switch (shortcut) {
        case TabletShortcut::controlOptionCommandT: return TabletKeyCombination{keyT, control | option | command};
        case TabletShortcut::controlOptionT: return TabletKeyCombination{keyT, control | option};
        case TabletShortcut::controlOptionCommandD: return TabletKeyCombination{keyD, control | option | command};
        case TabletShortcut::off: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace kelvory
