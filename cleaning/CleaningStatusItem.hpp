#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/StatusItems.hpp"
#include "cleaning/CleaningSession.hpp"
#include "platform/appkit/StatusBarPort.hpp"

namespace kelvory {

// The Cleaning icon in the menu bar and its menu, rebuilt each time it opens: whether cleaning
// mode can start now, the start, and the way to the Settings page. The same rows make the
// "Cleaning" submenu of the house buttons' menu. Main thread only.
class CleaningStatusItem final : public StatusMenuDelegate, public std::enable_shared_from_this<CleaningStatusItem> {
public:
    static constexpr const char* autosaveName = "kelvory.cleaning";
    static constexpr const char* buttonsAutosaveName = "kelvory.buttons";

    static std::shared_ptr<CleaningStatusItem> make(std::shared_ptr<CleaningSession> session,
                                                    std::shared_ptr<StatusItems> statusItems);

    std::function<void()> onOpenSettings;

    void install();
    // Takes the item out of the menu bar, keeping its saved position.
    void remove();
    const std::shared_ptr<StatusItemHandle>& item() const { return item_; }

    std::vector<StatusMenuItem> buildMenuItems();
    // One "Cleaning" item whose submenu holds the same rows, for the house buttons' menu.
    std::vector<StatusMenuItem> menuItems();
    void menuNeedsUpdate(StatusItemHandle& item) override;

private:
    CleaningStatusItem(std::shared_ptr<CleaningSession> session, std::shared_ptr<StatusItems> statusItems)
        : session_(std::move(session)), statusItems_(std::move(statusItems)) {}
    std::optional<double> initialPosition() const;

    std::shared_ptr<CleaningSession> session_;
    std::shared_ptr<StatusItems> statusItems_;
    std::shared_ptr<StatusItemHandle> item_;
};

}  // namespace kelvory
