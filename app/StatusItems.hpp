#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/StatusItemFrame.hpp"
#include "platform/appkit/StatusBarPort.hpp"
#include "platform/dispatch/Task.hpp"

namespace kelvory {

class UserDefaults;

// Creates, removes and remembers the application's status items by autosave name. Every
// position set or seen is also kept under "kelvory.position.<name>", so an item comes back
// where it was even after the system has forgotten it. Main thread only; nothing throws.
class StatusItems {
public:
    static constexpr double variableLength = -1;
    static constexpr double squareLength = -2;

    StatusItems(StatusBarPort& bar, UserDefaults& defaults);
    // Keeps the bar alive as long as this (the running application's own).
    StatusItems(std::shared_ptr<StatusBarPort> bar, UserDefaults& defaults);

    // The caller owns the item; the list here only refers to it weakly.
    std::shared_ptr<StatusItemHandle> make(const std::string& autosaveName, std::optional<double> position,
                                           double length = variableLength);
    void remove(StatusItemHandle& item);

    std::optional<double> savedPosition(std::string_view name) const;
    std::optional<double> preferredPosition(std::string_view name) const;
    void backUpPosition(std::string_view name);
    void restorePosition(std::string_view name);
    void forget(std::string_view name);
    std::shared_ptr<StatusItemHandle> item(std::string_view name) const;
    std::string label(std::string_view name) const;
    static std::vector<std::string> visibilityKeys(std::string_view name);
    void forgetVisibility(std::string_view name);

    // Hides the item, waits 0.1 s (continuous clock) on the running task's queue, writes the
    // position to the system's key and the backup, and shows the item again. Nothing happens
    // for an item without a name or one that is hidden (another move may be under way). Run it
    // on the main queue; this object must outlive it.
    Task<void> move(std::shared_ptr<StatusItemHandle> item, double position);

    // Where the application's own status items stand: the visible made items (but the left-out
    // ones) in the order they were made, then the application's other visible status-bar
    // windows without a name.
    std::vector<StatusItemFrame> ownItemFrames(const std::vector<std::shared_ptr<StatusItemHandle>>& leftOut = {}) const;

    // The bar itself, for an item that leaves it without any of the bookkeeping above.
    StatusBarPort& bar() const { return bar_; }

    static std::string backupKey(std::string_view name);
    static std::string preferredKey(std::string_view name);

    struct KnownItem {
        std::string_view autosaveName;
        std::string_view label;
    };
    static const std::vector<KnownItem>& knownItems();

private:
    std::optional<double> readPosition(const std::string& key) const;

    std::shared_ptr<StatusBarPort> ownedBar_;
    StatusBarPort& bar_;
    UserDefaults& defaults_;
    std::vector<std::weak_ptr<StatusItemHandle>> made_;
};

}  // namespace kelvory
