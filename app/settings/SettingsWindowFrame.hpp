#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/ui/Geometry.hpp"

namespace kelvory {

class UserDefaults;
struct SettingsWindowSpec;

// Where the Settings window opens and how its frame is remembered, as AppKit's frame
// autosave does it: the frame and the screen's visible frame it was on, written as eight
// numbers ("x y w h sx sy sw sh") under "NSWindow Frame <autosave name>".
struct SettingsWindowFrame {
    static std::string defaultsKey(std::string_view autosaveName);

    // The frame saved under the name, grown to the minimum size and moved back onto the
    // screen when it no longer fits there; none when nothing usable is saved.
    static std::optional<ui::Rect> restored(const UserDefaults& defaults, std::string_view autosaveName,
                                            ui::Size minimumSize, ui::Rect screen);
    // The content size centred on the screen (AppKit's centre sits a little above the middle).
    static ui::Rect centred(ui::Size size, ui::Rect screen);
    // The frame the window first takes: the saved one, else centred at the window's default size.
    static ui::Rect initial(const UserDefaults& defaults, const SettingsWindowSpec& spec, ui::Rect screen);
    // Remembers a moved or resized frame.
    static void save(UserDefaults& defaults, std::string_view autosaveName, ui::Rect frame, ui::Rect screen);
};

}  // namespace kelvory
