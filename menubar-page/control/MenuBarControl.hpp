#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/KelvoryUtility.hpp"
#include "houses/House.hpp"
#include "houses/HouseArranger.hpp"
#include "menubar-model/Placement.hpp"
#include "menubar-model/live/MenuBarSystem.hpp"
#include "menubar-model/live/MenuBarUtility.hpp"
#include "menubar-model/live/MenuItemsProbe.hpp"

namespace kelvory {

class HouseArranger;
class HouseManager;
class StatusItems;
class UserDefaults;

// The `menubar` commands: the declarations the control service checks words against, the
// argument readers, and the commands that read the bar or change the open level. The editing
// commands go through the Menu Bar page's arranger, as a drag in its picture does, and wait for the
// placement they start; while Menu Bar is off, `houses` edits the stored list. Main thread.
class MenuBarControl final : public MenuBarUtility::Commands {
public:
    struct Environment {
        MenuBarSystem system;
        UserDefaults* defaults = nullptr;
        std::shared_ptr<StatusItems> statusItems;
        // The Menu Bar utility's house manager; none while Menu Bar is off.
        std::function<std::shared_ptr<HouseManager>()> houses;
        // The Menu Bar page's arranger; none while Menu Bar is off.
        std::function<std::shared_ptr<HouseArranger>()> arranger;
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

    // The house a `houses` command names while Menu Bar is off: 1…count, never 'visible'.
    static std::expected<House, ControlError> storedHouse(const std::optional<std::string>& text,
                                                          const std::vector<House>& houses);
    // The one house-able icon of the reading that the name matches (list name, application and
    // label, or bare application name), as its index among them.
    static std::expected<int, ControlError> matchHouseIcon(const std::string& name, const MenuBarLiveLayout* reading);
    static ControlValue placementReportValue(const HouseArranger::PlacementReport& report);
    static std::string phaseName(HouseArranger::Phase phase);

    static std::string safetyCheckSummary(const SafetyVerdict& verdict);
    static ControlValue levelStateValue(const HouseManager& houses);
    static ControlValue menuItemEntry(const MenuItemsProbe::Item& item, double visibleMinX);
    static ControlValue windowEntry(const MenuItemsProbe::Window& window, bool onScreen);
    // Half away from zero, to the given number of decimals.
    static double rounded(double value, int decimals);

    static constexpr const char* offText = "Menu Bar is off. Turn it on with: utility menubar on";
    static constexpr const char* unchangedText = "Already like that: nothing to move.";
    static constexpr double pageWait = 10;
    static constexpr double moveWait = 55;
    static constexpr const char* needsPageText =
        "Open Settings \u203a Menu Bar first (settings open menubar): moves are made while that page holds every house open.";

private:
    std::optional<double> leftOfEveryIcon() const;
    using Result = std::expected<ControlValue, ControlError>;
    Task<std::expected<ControlValue, ControlError>> state();
    std::expected<ControlValue, ControlError> changeLevel(const std::string& command, const ControlArguments& values);
    Task<std::expected<ControlValue, ControlError>> edit(std::string command, ControlArguments values);
    // Waits (up to 10 s, on the monotonic clock) until the Menu Bar page can take an edit.
    Task<std::expected<void, ControlError>> waitForSettingsPage(std::shared_ptr<HouseArranger> arranger);
    // Applies one edit and waits (up to 55 s, on the monotonic clock) for the placement it starts.
    Task<Result> runArrangerMove(std::shared_ptr<HouseArranger> arranger, std::function<void(HouseArranger&)> edit);
    Task<Result> editHouses(std::shared_ptr<HouseManager> houses, std::shared_ptr<HouseArranger> arranger,
                            ControlArguments values);
    Result editStoredHouses(const ControlArguments& values);
    ControlValue menuItems() const;
    Task<std::expected<ControlValue, ControlError>> press(std::string name);

    Environment environment_;
};

}  // namespace kelvory
