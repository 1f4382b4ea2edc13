#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tablet/pipeline/RawValue.hpp"

namespace kelvory {

// The global shortcuts that toggle drawing mode, in the order the page lists them.
enum class TabletShortcut { controlOptionCommandT, controlOptionT, controlOptionCommandD, off };

std::string_view rawValue(TabletShortcut shortcut);
// What the user sees ("⌃⌥⌘T", …, "None").
std::string_view label(TabletShortcut shortcut);

template <>
inline constexpr std::array allCases<TabletShortcut>{TabletShortcut::controlOptionCommandT,
                                                     TabletShortcut::controlOptionT,
                                                     TabletShortcut::controlOptionCommandD, TabletShortcut::off};

// A virtual key code with Carbon's modifier mask (control 4096, option 2048, command 256).
struct TabletKeyCombination {
    std::uint32_t keyCode = 0;
    std::uint32_t modifiers = 0;
    constexpr bool operator==(const TabletKeyCombination&) const = default;
};

// None for `off`: the hot key is then unregistered.
std::optional<TabletKeyCombination> keyCombination(TabletShortcut shortcut);

}  // namespace kelvory
