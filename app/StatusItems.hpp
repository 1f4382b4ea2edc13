#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvory {

class UserDefaults;

// One menu-bar status item of this application, as the platform gives it.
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
};

// The system status bar.
class StatusBarPort {
public:
    virtual ~StatusBarPort() = default;
    // length: -1 variable, -2 square, otherwise a width in points.
    virtual std::shared_ptr<StatusItemHandle> newItem(double length) = 0;
    virtual void removeItem(StatusItemHandle& item) = 0;
};

// Creates, removes and remembers the application's status items by autosave name. Every
// position set or seen is also kept under "kelvory.position.<name>", so an item comes back
// where it was even after the system has forgotten it. Main thread only; nothing throws.
class StatusItems {
public:
    static constexpr double variableLength = -1;
    static constexpr double squareLength = -2;

    StatusItems(StatusBarPort& bar, UserDefaults& defaults);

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

    static std::string backupKey(std::string_view name);
    static std::string preferredKey(std::string_view name);

    struct KnownItem {
        std::string_view autosaveName;
        std::string_view label;
    };
    static const std::vector<KnownItem>& knownItems();

private:
    std::optional<double> readPosition(const std::string& key) const;

    StatusBarPort& bar_;
    UserDefaults& defaults_;
    std::vector<std::weak_ptr<StatusItemHandle>> made_;
};

}  // namespace kelvory
