#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kelvory::simmac {

// Draws the menu-bar screen to a PNG file from the machine's views: {"screens": <screens>,
// "statusbar": <statusbar>, "apps": <apps>, "windows": <window list>, "windowDetails":
// <windows.detail>, "contents": <screen.contents>, "openMenu": <menu.show>, "alerts": <alerts>}
// (details, contents, the menu and the alerts are optional). Returns an error text, empty on
// success.
std::string drawScreenshot(const nlohmann::json& state, const std::string& pngPath);

}  // namespace kelvory::simmac
