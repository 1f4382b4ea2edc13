#pragma once

#include <cstdint>
#include <optional>

namespace kelvory {

// The window server's level keys (CGWindowLevelKey) that the application asks for.
enum class CGWindowLevelKey : std::int32_t {
    normal = 4,
    floating = 5,
    mainMenu = 8,
    status = 9,
    popUpMenu = 11,
    screenSaver = 13,
    overlay = 15,
};

// The level the window server gives a key (CGWindowLevelForKey): windows of a higher level
// stand in front of all windows of lower levels.
constexpr std::int32_t CGWindowLevelForKey(CGWindowLevelKey key) {
    switch (key) {
        case CGWindowLevelKey::normal: return 0;
        case CGWindowLevelKey::floating: return 3;
        case CGWindowLevelKey::mainMenu: return 24;
        case CGWindowLevelKey::status: return 25;
        case CGWindowLevelKey::popUpMenu: return 101;
        case CGWindowLevelKey::overlay: return 102;
        case CGWindowLevelKey::screenSaver: return 1000;
    }
    return 0;
}

// NSWindow.Level's named levels.
namespace WindowLevel {
inline constexpr std::int32_t normal = CGWindowLevelForKey(CGWindowLevelKey::normal);
inline constexpr std::int32_t floating = CGWindowLevelForKey(CGWindowLevelKey::floating);
inline constexpr std::int32_t statusBar = CGWindowLevelForKey(CGWindowLevelKey::status);
inline constexpr std::int32_t popUpMenu = CGWindowLevelForKey(CGWindowLevelKey::popUpMenu);
inline constexpr std::int32_t screenSaver = CGWindowLevelForKey(CGWindowLevelKey::screenSaver);
}  // namespace WindowLevel

// NSWindow.CollectionBehavior's flags (raw values).
namespace CollectionBehavior {
inline constexpr std::uint32_t canJoinAllSpaces = 1u << 0;
inline constexpr std::uint32_t moveToActiveSpace = 1u << 1;
inline constexpr std::uint32_t managed = 1u << 2;
inline constexpr std::uint32_t transient = 1u << 3;
inline constexpr std::uint32_t stationary = 1u << 4;
inline constexpr std::uint32_t participatesInCycle = 1u << 5;
inline constexpr std::uint32_t ignoresCycle = 1u << 6;
inline constexpr std::uint32_t fullScreenPrimary = 1u << 7;
inline constexpr std::uint32_t fullScreenAuxiliary = 1u << 8;
}  // namespace CollectionBehavior

}  // namespace kelvory
