#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kelvory::simmac {

// Draws the menu-bar screen to a PNG file from the machine's views: {"screens": <screens>,
// "statusbar": <statusbar>, "apps": <apps>, "windows": <window list>, "windowDetails":
// <windows.detail>, "contents": <screen.contents>, "openMenu": <menu.show>, "alerts": <alerts>}
// (details, contents, the menu and the alerts are optional). Returns an error text, empty on
// success.
std::string drawScreenshot(const nlohmann::json& state, const std::string& pngPath);

// Every part of that state but "contents" (the windows' pictures, the costly part), asked with
// `call` (a request in, its result out) in the order the screenshot has always asked them.
nlohmann::json screenViews(const std::function<nlohmann::json(const nlohmann::json&)>& call);

// The same picture in memory: premultiplied ARGB32 pixels (native byte order, rows packed, one
// pixel per point) and where its top left lies in global points (y down from the top of the
// menu-bar screen), so a point on the picture maps back to where `simmac click` takes it.
struct ScreenPicture {
    int width = 0, height = 0;
    double originX = 0, originY = 0;
    std::vector<std::uint32_t> pixels;
};
std::expected<ScreenPicture, std::string> drawScreen(const nlohmann::json& state);

}  // namespace kelvory::simmac
