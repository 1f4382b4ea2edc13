#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/ShownMenus.hpp"
#include "platform/appkit/StatusBarPort.hpp"
#include "platform/appkit/StatusMenuItem.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "simmac/Geometry.hpp"
#include "simmac/MachineAccess.hpp"

namespace kelvory {

class Application;
class UserDefaults;

// What the user may do to an item: none of these unless asked.
struct StatusItemBehavior {
    bool removalAllowed = false;        // dragging it out of the bar removes it
    bool terminationOnRemoval = false;  // and quits the application
    bool operator==(const StatusItemBehavior&) const = default;
};

class StatusItem;

namespace appkit_detail {
struct StatusBarLink;
struct ItemRoutes;
}

// The application's current event when a status item's button sends its action: the mouse-up
// of a click, with the modifiers held and where it was (screen coordinates). A click made
// without the mouse (through Accessibility) has none.
struct StatusClickEvent {
    enum class Type { leftMouseUp = 2, rightMouseUp = 4 };
    // The platform's modifier-flag bits.
    static constexpr std::uint64_t shiftKey = 1u << 17;
    static constexpr std::uint64_t controlKey = 1u << 18;
    static constexpr std::uint64_t optionKey = 1u << 19;
    static constexpr std::uint64_t commandKey = 1u << 20;

    Type type = Type::leftMouseUp;
    std::uint64_t modifierFlags = 0;
    double x = 0, y = 0;

    bool isRightClick() const { return type == Type::rightMouseUp; }
    // A control-click counts as a right click, as the platform's menus treat it.
    bool isSecondaryClick() const { return isRightClick() || (modifierFlags & controlKey) != 0; }
};


// Where a button shows its image beside its title (NSCellImagePosition).
enum class ButtonImagePosition {
    noImage = 0,
    imageOnly = 1,
    imageLeft = 2,
    imageRight = 3,
    imageBelow = 4,
    imageAbove = 5,
    imageOverlaps = 6,
    imageLeading = 7,
    imageTrailing = 8,
};

class Popover;

// The button in a status item: title, image and accessibility label, and the window it lives in.
// What it is set to is kept by the window server, which draws it and reports it.
class StatusBarButton {
public:
    const std::string& title() const { return title_; }
    void setTitle(const std::string& title);
    // The title as an attributed string whose digits all take one width (the system font's
    // monospaced-digit form), so a changing number doesn't make the item jitter.
    void setAttributedTitle(const std::string& title, bool monospacedDigits);
    bool hasMonospacedDigits() const { return monospacedDigits_; }
    ButtonImagePosition imagePosition() const { return imagePosition_; }
    void setImagePosition(ButtonImagePosition position);
    const std::string& toolTip() const { return toolTip_; }
    void setToolTip(const std::string& toolTip);
    const std::string& accessibilityValue() const { return accessibilityValue_; }
    void setAccessibilityValue(const std::string& value);
    // The button's own rectangle: its size, at the origin (nothing while the item is hidden).
    std::optional<simmac::Rect> bounds() const;
    const std::optional<StatusItemImage>& image() const { return image_; }
    void setImage(std::optional<StatusItemImage> image);
    const std::string& accessibilityLabel() const { return accessibilityLabel_; }
    void setAccessibilityLabel(const std::string& label);
    // What a click on an item without a menu runs, on the main queue, with the current event.
    using Action = std::function<void(const std::optional<StatusClickEvent>&)>;
    void setAction(Action action);
    // Which mouse-ups send the action (the platform's default: the left button's only).
    void sendActionOn(bool leftMouseUp, bool rightMouseUp);
    // The status-bar window holding the button (visible with a frame while the item is shown).
    std::optional<OwnWindow> window() const;

private:
    friend class StatusItem;
    friend class ::kelvory::Popover;
    explicit StatusBarButton(StatusItem& item) : item_(item) {}
    StatusItem& item_;
    std::string title_;
    bool monospacedDigits_ = false;
    ButtonImagePosition imagePosition_ = ButtonImagePosition::imageLeading;
    std::string toolTip_;
    std::string accessibilityValue_;
    std::optional<StatusItemImage> image_;
    std::string accessibilityLabel_;
};

// An item in the system status bar (NSStatusItem), kept by the simulated Mac's window server.
// It joins the bar when first used, so an autosave name set right after creation is its name
// from the start and places it where that name was saved (as the system does before it draws
// a new item). Releasing the last reference takes it out of the bar. Main thread only.
class StatusItem final : public StatusItemHandle {
public:
    ~StatusItem() override;
    StatusItem(const StatusItem&) = delete;
    StatusItem& operator=(const StatusItem&) = delete;

    // The window server's id of the item; 0 for an item it refused to make.
    int identifier() const;
    // Whether it is in the bar: made there, and not removed.
    bool isInStatusBar() const;

    // The window server names an unnamed item "Item-<n>" of the application.
    std::optional<std::string> autosaveName() const override;
    void setAutosaveName(const std::string& name) override;
    const StatusItemBehavior& behavior() const { return behavior_; }
    void setBehavior(StatusItemBehavior behavior) { behavior_ = behavior; }
    void clearBehavior() override { behavior_ = {}; }
    bool isVisible() const override;
    void setVisible(bool visible) override;
    double length() const override { return length_; }
    void setLength(double length) override;
    // None once the item has left the bar.
    StatusBarButton* button() override { return isInStatusBar() ? &button_ : nullptr; }
    const StatusBarButton* button() const { return isInStatusBar() ? &button_ : nullptr; }
    // The menu that opens on a click; none: the click goes to the application.
    // Each item's action runs on the main queue when it is chosen (with a main queue given to
    // the bar). Setting the menu of an open menu changes its items where they show.
    void setMenu(std::optional<std::vector<StatusMenuItem>> menu) override;
    const std::optional<std::vector<StatusMenuItem>>& menu() const { return menu_; }
    // The window server's number of the menu it holds for the item (0: none).
    int menuNumber() const { return menuNumber_; }
    void setMenuDelegate(std::weak_ptr<StatusMenuDelegate> delegate) override;
    // NSMenu.cancelTracking of the item's menu.
    void cancelMenuTracking() override;

    std::string accessibilityLabel() const override { return button_.accessibilityLabel(); }
    std::optional<OwnWindow> buttonWindow() const override;

private:
    friend class StatusBar;
    friend class StatusBarButton;
    StatusItem(std::shared_ptr<appkit_detail::StatusBarLink> link, double length);
    // Sends a change of this item; false when the item is gone or the window server refused.
    bool change(const nlohmann::json& fields);
    // Sends a change of what the button shows without waiting for the window server, as the
    // platform's setters don't; false when the item is gone or the change couldn't be sent.
    bool changeShown(const nlohmann::json& fields);
    nlohmann::json setRequest(const nlohmann::json& fields) const;
    std::optional<nlohmann::json> state() const;
    void leaveBar();
    // Makes the item in the window server on first use.
    void joinBar() const;

    std::shared_ptr<appkit_detail::StatusBarLink> link_;
    mutable int id_ = 0;
    mutable bool joined_ = false;
    bool removed_ = false;
    std::optional<std::string> initialName_;
    double length_ = -1;
    StatusItemBehavior behavior_;
    StatusBarButton button_{*this};
    std::optional<std::vector<StatusMenuItem>> menu_;
    std::optional<std::string> sentMenu_;  // the last menu request the window server took, as sent
    int menuNumber_ = 0;
    ShownMenus<StatusMenuItem> shownMenus_;
    std::shared_ptr<appkit_detail::ItemRoutes> routes_;
    // Listens for the window server's menu and click events once the item needs them.
    appkit_detail::ItemRoutes& routes();
    void sendMenu();
};

// The system status bar (NSStatusBar.system) of an application over the simulated Mac.
//
// On a Mac the application itself writes its items' keys ("NSStatusItem Preferred Position
// <name>", "NSStatusItem Visible <name>") into its standard defaults. Here the window server
// writes them into the same preferences file from its own process, so the bar brings the
// given defaults up to date after each change it makes, and, with a main queue, on the main
// queue after every change of the bar (a user's drag among them).
class StatusBar final : public StatusBarPort {
public:
    explicit StatusBar(std::shared_ptr<Application> application, UserDefaults* defaults = nullptr,
                       DispatchQueuePtr mainQueue = nullptr);
    ~StatusBar() override;
    StatusBar(const StatusBar&) = delete;
    StatusBar& operator=(const StatusBar&) = delete;

    static constexpr double variableLength = -1;
    static constexpr double squareLength = -2;

    // A new item at the left end of the application's items (or where its name's saved value
    // puts it). When the window server refuses, an item that is in no bar (identifier 0).
    std::shared_ptr<StatusItem> statusItem(double length);
    void removeStatusItem(StatusItem& item);
    // The bar's height in points.
    double thickness() const;

    std::shared_ptr<StatusItemHandle> newItem(double length) override { return statusItem(length); }
    // Items of another kind are not in this bar and are left alone.
    void removeItem(StatusItemHandle& item) override;
    std::vector<OwnWindow> applicationWindows() const override;

    // Pops a menu up at a point of the screen (NSMenu.popUp), owned by no item; its chosen
    // item's action runs on the main queue. Replaces a pop-up of this bar still open.
    void popUpMenu(std::vector<StatusMenuItem> menu, double x, double y);

private:
    std::shared_ptr<appkit_detail::StatusBarLink> link_;
    simmac::Subscription changes_;
};

}  // namespace kelvory
