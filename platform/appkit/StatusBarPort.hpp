#pragma once

// The status bar as the application's shell uses it, free of any window-server detail, so the
// shell's logic can be tested over a fake and run over the real bar (StatusBar.hpp).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/StatusMenuItem.hpp"

namespace kelvory {

class StatusBarButton;
class StatusItemHandle;

// Told about a status item's menu (NSMenuDelegate), on the main queue; held weakly. The menu is
// rebuilt in menuNeedsUpdate, which the window server asks for before the menu shows.
class StatusMenuDelegate {
public:
    virtual ~StatusMenuDelegate() = default;
    virtual void menuNeedsUpdate(StatusItemHandle&) {}
    virtual void menuWillOpen(StatusItemHandle&) {}
    virtual void menuDidClose(StatusItemHandle&) {}
};

// A window of this application as the window server reports it (a status item's button lives in one).
struct OwnWindow {
    int number = 0;  // its identity
    std::string className;
    bool isVisible = false;
    double x = 0, y = 0, width = 0, height = 0;  // frame in screen coordinates

    double minX() const { return x; }
    double maxX() const { return x + width; }
};

// One menu-bar status item of this application.
class StatusItemHandle {
public:
    virtual ~StatusItemHandle() = default;
    virtual std::optional<std::string> autosaveName() const = 0;
    virtual void setAutosaveName(const std::string& name) = 0;
    // No removal by dragging, and removal never quits the application.
    virtual void clearBehavior() = 0;
    virtual bool isVisible() const = 0;
    virtual void setVisible(bool visible) = 0;
    virtual std::string accessibilityLabel() const = 0;
    // The window of the item's button; none when it has no button or the button no window.
    virtual std::optional<OwnWindow> buttonWindow() const { return std::nullopt; }

    // Its length: -1 variable, -2 square, otherwise a width in points (0 and very wide included).
    virtual double length() const { return -1; }
    virtual void setLength(double) {}
    // The button (title, image, label, action); none once the item has left the bar.
    virtual StatusBarButton* button() { return nullptr; }
    // The menu a click opens (none: the click goes to the button's action); each item's action
    // runs on the main queue when chosen. Setting it while it is open changes what shows.
    virtual void setMenu(std::optional<std::vector<StatusMenuItem>>) {}
    // The menu's delegate, held weakly; with one the menu is rebuilt before each opening.
    virtual void setMenuDelegate(std::weak_ptr<StatusMenuDelegate>) {}
    // Closes the item's menu if it is open; another application's menu stays open.
    virtual void cancelMenuTracking() {}
};

// The system status bar.
class StatusBarPort {
public:
    virtual ~StatusBarPort() = default;
    // length: -1 variable, -2 square, otherwise a width in points.
    virtual std::shared_ptr<StatusItemHandle> newItem(double length) = 0;
    virtual void removeItem(StatusItemHandle& item) = 0;
    // Every window of the application, in the order the application lists them.
    virtual std::vector<OwnWindow> applicationWindows() const { return {}; }
};

}  // namespace kelvory
