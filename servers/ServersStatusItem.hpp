#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "servers/ServersActions.hpp"
#include "servers/ServersMonitor.hpp"
#include "platform/appkit/StatusMenuItem.hpp"
#include "servers/ServersSettings.hpp"

namespace kelvory {

// One item of a Servers menu; its action runs on the main queue when the user chooses it.
struct ServersMenuItem {
    std::string title;
    std::string subtitle;
    std::string toolTip;
    bool enabled = true;
    bool separator = false;
    std::function<void()> action;
    std::vector<ServersMenuItem> submenu;
    static ServersMenuItem separatorItem() { return {.separator = true}; }
};

// The status item as the menu bar shows it; the platform's side of ServersStatusItem.
class ServersStatusBarItem {
public:
    virtual ~ServersStatusBarItem() = default;
    // The "server.rack" symbol, then the title unless image-only.
    virtual void setButton(const std::string& title, bool imageOnly, const std::string& toolTip,
                           const std::string& accessibilityValue) = 0;
    virtual void setMenu(const std::vector<ServersMenuItem>& menu) = 0;
    // Renews the subtitles of items of the menu last set (by their index in it); the items and
    // their actions stay as they are.
    virtual void setSubtitles(const std::vector<std::pair<std::size_t, std::string>>& subtitles) = 0;
    virtual void cancelTracking() = 0;
};

// What the status item reaches of the menu bar and the workspace.
struct ServersStatusBar {
    struct MenuEvents {
        std::function<void()> willOpen;
        std::function<void()> didClose;
    };
    // Makes the item with its autosave name and an optional position; none when there is no bar.
    std::function<std::unique_ptr<ServersStatusBarItem>(const std::string& name, std::optional<double> position,
                                                        MenuEvents events)>
        make;
    std::function<void(ServersStatusBarItem&)> remove;
    std::function<std::optional<double>(const std::string& name)> savedPosition;
    std::function<std::optional<double>(const std::string& name)> preferredPosition;
    std::function<void(const std::string& url)> openURL;
    std::function<void(const std::string& folder)> revealFolder;
    std::function<void(const std::string& text)> copyText;
};

// The Servers icon in the menu bar and the menu behind it. Main thread only.
class ServersStatusItem : public std::enable_shared_from_this<ServersStatusItem> {
public:
    static constexpr const char* autosaveName = "kelvory.servers";

    ServersStatusItem(std::shared_ptr<ServersMonitor> monitor, std::shared_ptr<ServersActions> actions,
                      ServersSettings& settings, ServersStatusBar bar);

    std::function<void()> onOpenSettings;

    void install();
    void refresh();
    void remove();
    bool isInstalled() const { return item_ != nullptr; }
    // One "Servers" item whose submenu is the list, for the house buttons' menu.
    std::vector<ServersMenuItem> menuItems();
    void menuWillOpen();
    void menuDidClose();
    bool isMenuOpen() const { return menuOpen_; }

    // The list as the menu shows it; with `recorded`, where each entry's item stands in it.
    std::vector<ServersMenuItem> buildItems(double now, std::map<ServersProcessIdentity, std::size_t>* recorded = nullptr);
    // The same items as the platform's menus take them, with their actions or without.
    static std::vector<StatusMenuItem> statusMenuItems(const std::vector<ServersMenuItem>& items, bool withActions);
    std::vector<std::string> menuSignature() const;
    std::string entrySubtitle(const ServersEntry& entry, double now) const;
    static std::string countText(std::size_t count);

private:
    void rebuildMenu();
    // An open menu is rebuilt only when what it lists changed; otherwise only the subtitles
    // (which carry each server's age) are renewed.
    void refreshOpenMenu();
    ServersMenuItem entryItem(const ServersEntry& entry, double now);
    std::vector<ServersMenuItem> serverItems(const ServersEntry& entry);
    std::vector<ServersMenuItem> containerItems(const ServersEntry& entry);
    std::vector<ServersMenuItem> stopItems(const ServersEntry& entry);
    std::function<void()> handler(std::function<void(ServersStatusItem&)> body);

    std::shared_ptr<ServersMonitor> monitor_;
    std::shared_ptr<ServersActions> actions_;
    ServersSettings& settings_;
    ServersStatusBar bar_;
    std::unique_ptr<ServersStatusBarItem> item_;
    bool menuOpen_ = false;
    std::vector<std::string> builtSignature_;
    std::map<ServersProcessIdentity, std::size_t> builtItems_;
};

}  // namespace kelvory
