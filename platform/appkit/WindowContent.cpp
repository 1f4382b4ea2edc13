/*
 * Two ways to send a window's picture over the application's machine connection: a whole PNG in
 * one request, or through the caller's surface.
 */
#include "platform/appkit/WindowContent.hpp"

#include <nlohmann/json.hpp>

#include "platform/appkit/Application.hpp"
#include "platform/foundation/Base64.hpp"

namespace kelvory {

bool setWindowContent(Application& application, int window, std::span<const std::uint8_t> png) {
    // JSON strings can't hold raw bytes, hence base64; any reply counts as success, its contents
    // unread.
    return application.machine().request({{"op", "window.content"}, {"window", window}, {"png", base64Encoded(png)}}).has_value();
}

bool drawWindowContent(Application& application, WindowSurface& surface, int window, const ui::View& root,
                       const ui::RenderOptions& options, const std::vector<ui::Rect>& dirty) {
    return surface.draw(application.machine(), window, root, options, dirty);
}

}  // namespace kelvory
