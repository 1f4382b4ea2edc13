/*
 * Lays an alert out from top to bottom with a running y, first relative to the panel, because its
 * height and so its place on the screen are known only after the last button. Then the parts are
 * moved to screen coordinates, which lets the hit tests compare a point with them directly.
 */
#include "simmac/AlertLayout.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kelvory::simmac {

using nlohmann::json;

namespace {

// Lines a text takes at about this many characters a line (the screenshot wraps the same way).
double lines(const std::string& text, std::size_t perLine) {
    if (text.empty()) return 0;
    std::size_t count = 0, run = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) == 0x80) continue;  // counts characters, not bytes
        // The character that overflows already belongs to the new line, so `run` restarts at 1; 35
        // characters at 34 a line make 2 lines. A line feed takes no room and restarts at 0.
        if (c == '\n' || ++run > perLine) {
            ++count;
            run = c == '\n' ? 0 : 1;
        }
    }
    return static_cast<double>(count + 1);
}

}  // namespace

AlertLayout AlertLayout::of(const json& alert, const Rect& screen) {
    AlertLayout layout;
    const double inner = width - 2 * padding;
    double at = padding + 40;  // below the application's icon
    const double messageHeight = lines(alert.value("messageText", ""), 34) * 17;
    layout.message = {0, at, inner, messageHeight};
    at += messageHeight + (messageHeight > 0 ? 6 : 0);
    const double informativeHeight = lines(alert.value("informativeText", ""), 44) * 14;
    layout.informative = {0, at, inner, informativeHeight};
    at += informativeHeight + 10;
    const auto fields = alert.value("textFields", json::array());
    for (std::size_t i = 0; i < fields.size(); ++i) {
        layout.fields.push_back({0, at, inner, fieldHeight});
        at += fieldHeight + 6;
    }
    at += 4;
    const auto buttons = alert.value("buttons", json::array());
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        layout.buttons.push_back({0, at, inner, buttonHeight});
        at += buttonHeight + 6;
    }
    // Takes off the gap after the last button. A one-line message and one button bring `at` to
    // 125, so the height is 125 - 6 + 16 = 135.
    const double height = at - 6 + padding;
    const double left = screen.x + (screen.width - width) / 2;
    // On a screen 900 high that panel starts at 300 - 67.5 = 232.5; a tall one stops at 40.
    const double top = std::max(40.0, screen.height / 3 - height / 2);
    layout.frame = {left, top, width, height};
    for (auto* part : {&layout.message, &layout.informative}) *part = {part->x + left + padding, part->y + top, part->width, part->height};
    for (auto& r : layout.fields) r = {left + padding, r.y + top, r.width, r.height};
    for (auto& r : layout.buttons) r = {left + padding, r.y + top, r.width, r.height};
    return layout;
}

std::optional<std::size_t> AlertLayout::buttonAt(double x, double y) const {
    for (std::size_t i = 0; i < buttons.size(); ++i)
        if (buttons[i].contains({x, y})) return i;
    return std::nullopt;
}

std::optional<std::size_t> AlertLayout::fieldAt(double x, double y) const {
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].contains({x, y})) return i;
    return std::nullopt;
}

}  // namespace kelvory::simmac
