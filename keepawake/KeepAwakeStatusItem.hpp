#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keepawake/KeepAwakeController.hpp"
#include "platform/appkit/StatusBarPort.hpp"
#include "platform/appkit/StatusMenuItem.hpp"

namespace kelvory {

class StatusItems;

// The cup in the menu bar: its symbol shows what is held, and its menu (rebuilt each time it
// opens) stops, extends or starts a session and switches the two options. Main queue only.
class KeepAwakeStatusItem : public StatusMenuDelegate, public std::enable_shared_from_this<KeepAwakeStatusItem> {
public:
    static constexpr const char* autosaveName = "kelvory.keepawake";
    static constexpr const char* olderPositionKey = "keepAwake.statusItemPosition";
    static constexpr const char* houseButtonsName = "kelvory.buttons";

    struct Parts {
        std::shared_ptr<StatusItems> statusItems;
        UserDefaults* defaults = nullptr;
        std::function<std::vector<KeepAwake::App>()> runningApps;
        // The template image of a symbol name; none when it can't be drawn.
        std::function<std::optional<StatusItemImage>(const std::string& symbol)> symbolImage;
        // An app's icon for the "Until an App Quits" items; none when it has none.
        std::function<std::optional<StatusItemImage>(const KeepAwake::App&)> appIcon;
    };

    KeepAwakeStatusItem(std::shared_ptr<KeepAwakeController> controller, Parts parts);

    std::function<void()> onOpenSettings;

    void refresh();
    // The one "Keep Awake" item of the house buttons' menu.
    StatusMenuItem menuItem();
    // `appIcons` false: the apps to wait for are listed without their icons.
    std::vector<StatusMenuItem> buildItems(bool appIcons = true);
    std::shared_ptr<StatusItemHandle> item() const { return item_; }
    // Removes the cup, keeping its position.
    void removeItem();

    void menuNeedsUpdate(StatusItemHandle& item) override;

    static std::string symbolFor(KeepAwake::Hold hold);
    std::string toolTip() const;

private:
    bool shown() const;
    void install();
    std::optional<double> firstPosition() const;
    void updateButton();
    std::vector<StatusMenuItem> startItems(bool appIcons);

    std::shared_ptr<KeepAwakeController> controller_;
    Parts parts_;
    std::shared_ptr<StatusItemHandle> item_;
};

}  // namespace kelvory
