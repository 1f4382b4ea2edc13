#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/ui/DrawingImage.hpp"
#include "simmac/MachineAccess.hpp"

namespace kelvory {

// One entry of a menu: a separator, an item with an action, or a submenu holder.
struct MainMenuItem {
    std::string title;
    std::string action;          // selector name, e.g. "terminate:"; empty: none
    std::string keyEquivalent;   // empty: none
    std::vector<std::string> modifiers;  // "command", "shift"
    bool targetsMenuObject = false;      // false: the responder chain
    bool separator = false;
    struct Submenu;
    std::shared_ptr<Submenu> submenu;
};

struct MainMenuItem::Submenu {
    std::string title;
    std::vector<MainMenuItem> items;
};

using MainMenuTree = MainMenuItem::Submenu;

// The main menu shown while the application is a regular one: application, Edit and
// Window menus. Lives for the whole process, since menu items don't keep their target.
class KelvoryMainMenu {
public:
    KelvoryMainMenu(std::function<void()> openSettings, std::function<void()> checkForUpdates);

    // Builds new menus and items at each call.
    MainMenuTree makeMenu() const;
    void settingsChosen() const;
    void checkForUpdatesChosen() const;

    // Routes a chosen item's action: the two items aimed at this object call their closures,
    // "terminate:" asks the application to quit. False for actions left to others.
    bool perform(std::string_view action, const std::function<void()>& terminate) const;

    // The house-buttons image while an update waits: without the dot the very same image;
    // with it a new template image of the same size, the given one with a black 6-point dot
    // in its top right corner, cut free of the glyph by a transparent ring.
    static std::shared_ptr<ui::DrawingImage> updateDotImage(const std::shared_ptr<ui::DrawingImage>& image, bool showDot);

    // The top-level items as the window server's mainmenu.set takes them; the Window
    // menu is marked as the windows menu.
    static nlohmann::json toJSON(const MainMenuTree& menu);

private:
    std::function<void()> openSettings_;
    std::function<void()> checkForUpdates_;
};

// Sets the menu as this application's main menu in the window server and routes the items
// chosen in it back to the menu on the main queue (the window server's events arrive on a
// thread of their own, the menu's closures are main-thread work): "terminate:" calls
// terminate, and the Window menu's actions act on this application's windows as the
// responder chain would ("Close" and "Minimize" on the key window when it has that button,
// "Bring All to Front" on every window). The route ends with the result; nothing chosen
// reaches the menu after that, so the menu must only outlive the result. firstResponder, when
// given, is offered every other action first (the Edit menu's actions belong to the focused
// text field of the key window); it answers whether it took the action.
simmac::Subscription installMainMenu(simmac::MachineAccess& machine, const KelvoryMainMenu& menu,
                                     DispatchQueuePtr mainQueue, std::function<void()> terminate,
                                     std::function<bool(std::string_view action)> firstResponder = {});
// The same on the process's main queue.
simmac::Subscription installMainMenu(simmac::MachineAccess& machine, const KelvoryMainMenu& menu,
                                     std::function<void()> terminate);

}  // namespace kelvory
