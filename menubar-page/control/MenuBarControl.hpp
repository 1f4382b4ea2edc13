#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/KelvoryUtility.hpp"
#include "menubar-model/Placement.hpp"
#include "menubar-model/live/MenuBarSystem.hpp"
#include "menubar-model/live/MenuBarUtility.hpp"
#include "menubar-model/live/MenuItemsProbe.hpp"

namespace kelvory {

class HouseManager;
class StatusItems;
class UserDefaults;

// The `menubar` commands: the declarations the control service checks words against, the
// argument readers, and the commands that read the bar or change the open level. The editing
// commands go through the Settings page's arranger; until that page exists they are refused.
// Main thread.
class MenuBarControl final : public MenuBarUtility::Commands {
public:
    // What an edit needs to know of the Settings page's arranger before it may start.
    struct ArrangerState {
        enum class Phase { idle, needsAccess, reading, ready, placing, paused };
        std::function<Phase()> phase;
        std::function<std::optional<std::string>()> progress;
        std::function<bool()> hasPending;
        std::function<bool()> hasTarget;
    };

    struct Environment {
        MenuBarSystem system;
        UserDefaults* defaults = nullptr;
        std::shared_ptr<StatusItems> statusItems;
        // The Menu Bar utility's house manager; none while Menu Bar is off.
        std::function<std::shared_ptr<HouseManager>()> houses;
        // The Settings page's arranger; none while Menu Bar is off.
        std::function<std::shared_ptr<ArrangerState>()> arranger;
    };

    explicit MenuBarControl(Environment environment);

    // The ten declarations, in the order `help` lists them.
    static std::vector<ControlCommandSpec> commandSpecs();

    std::vector<ControlCommandSpec> specs() const override;
    Task<std::expected<ControlValue, ControlError>> handle(std::string command, ControlArguments values) override;

    // 0 for the always-visible section (when allowed), else a house number 1…count.
    static std::expected<int, ControlError> parseHouseNumber(const std::optional<std::string>& text, int houseCount,
                                                             bool allowVisible);
    // A whole number ≥ 0.
    static std::expected<std::int64_t, ControlError> parseCount(const std::optional<std::string>& text,
                                                                const std::string& name);

    static std::string safetyCheckSummary(const SafetyVerdict& verdict);
    static ControlValue levelStateValue(const HouseManager& houses);
    static ControlValue menuItemEntry(const MenuItemsProbe::Item& item, double visibleMinX);
    static ControlValue windowEntry(const MenuItemsProbe::Window& window, bool onScreen);
    // Half away from zero, to the given number of decimals.
    static double rounded(double value, int decimals);

    static constexpr const char* offText = "Menu Bar is off. Turn it on with: utility menubar on";
    static constexpr const char* movesNotBuiltText =
        "Moves through the Menu Bar page aren't part of this version of Kelvory yet.";
    static constexpr const char* needsPageText =
        "Open Settings \u203a Menu Bar first (settings open menubar): moves are made while that page holds every house open.";

private:
    Task<std::expected<ControlValue, ControlError>> state();
    std::expected<ControlValue, ControlError> changeLevel(const std::string& command, const ControlArguments& values);
    Task<std::expected<ControlValue, ControlError>> edit(std::string command, ControlArguments values);
    // Waits (up to 10 s, on the monotonic clock) until the Menu Bar page can take an edit.
    Task<std::expected<void, ControlError>> waitForSettingsPage();
    ControlValue menuItems() const;
    Task<std::expected<ControlValue, ControlError>> press(std::string name);

    Environment environment_;
};

}  // namespace kelvory
