/*
 * Keeps the window's frame in the user defaults as text of eight numbers: x, y, width and height
 * of the window, then of the screen. initial() asks restored() for the saved frame, fitted to the
 * given screen, and falls back to centred() with the default size. The functions only compute
 * rectangles and read or write the store.
 */
#include "app/settings/SettingsWindowFrame.hpp"

#include <algorithm>
#include <cmath>
#include <locale>
#include <sstream>

#include <fmt/format.h>

#include "app/settings/SettingsWindowController.hpp"
#include "platform/foundation/UserDefaults.hpp"

namespace kelvory {

std::string SettingsWindowFrame::defaultsKey(std::string_view autosaveName) {
    return "NSWindow Frame " + std::string(autosaveName);
}

std::optional<ui::Rect> SettingsWindowFrame::restored(const UserDefaults& defaults, std::string_view autosaveName,
                                                      ui::Size minimumSize, ui::Rect screen) {
    auto text = defaults.stringForKey(defaultsKey(autosaveName));
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    in.imbue(std::locale::classic());
    double v[8];
    // All eight numbers must be present and finite, though only the first four shape the result.
    for (double& x : v)
        if (!(in >> x) || !std::isfinite(x)) return std::nullopt;
    std::string rest;
    if (in >> rest) return std::nullopt;
    if (v[2] <= 0 || v[3] <= 0) return std::nullopt;
    ui::Rect frame{v[0], v[1], std::max(v[2], minimumSize.width), std::max(v[3], minimumSize.height)};
    // A screen that has shrunk since (or another screen) must still show the whole window.
    if (screen.width > 0 && screen.height > 0) {
        // The minimum size wins over a small screen: with a minimum of 700, a 900 wide frame on a
        // 600 wide screen becomes 700, not 600.
        frame.width = std::min(frame.width, std::max(screen.width, minimumSize.width));
        frame.height = std::min(frame.height, std::max(screen.height, minimumSize.height));
        // The inner max keeps the upper bound from falling below the lower, which std::clamp
        // requires. On a 1440 wide screen at 0, a 780 wide window saved at 1000 moves to 660.
        frame.x = std::clamp(frame.x, screen.x, std::max(screen.x, screen.maxX() - frame.width));
        frame.y = std::clamp(frame.y, screen.y, std::max(screen.y, screen.maxY() - frame.height));
    }
    return frame;
}

ui::Rect SettingsWindowFrame::centred(ui::Size size, ui::Rect screen) {
    double x = screen.x + std::max(0.0, (screen.width - size.width) / 2);
    // AppKit puts a centred window a third of the way down the free space, not at the middle;
    // y counts up from the bottom, so two thirds of the free space lie below it.
    double y = screen.y + std::max(0.0, (screen.height - size.height) * 2 / 3);
    // A 780 × 560 window on a 1440 × 900 screen at the origin gets x 330 and y 227 (340 * 2 / 3,
    // rounded).
    return {std::round(x), std::round(y), size.width, size.height};
}

ui::Rect SettingsWindowFrame::initial(const UserDefaults& defaults, const SettingsWindowSpec& spec, ui::Rect screen) {
    if (auto frame = restored(defaults, spec.frameAutosaveName, spec.minimumContentSize, screen)) return *frame;
    return centred(spec.contentSize, screen);
}

void SettingsWindowFrame::save(UserDefaults& defaults, std::string_view autosaveName, ui::Rect frame, ui::Rect screen) {
    auto n = [](double x) { return fmt::format("{}", std::round(x)); };
    defaults.set(UserDefaults::Value(fmt::format("{} {} {} {} {} {} {} {} ", n(frame.x), n(frame.y), n(frame.width),
                                                 n(frame.height), n(screen.x), n(screen.y), n(screen.width),
                                                 n(screen.height))),
                 defaultsKey(autosaveName));
}

}  // namespace kelvory
