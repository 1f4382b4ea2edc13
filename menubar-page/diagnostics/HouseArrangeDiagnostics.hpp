#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "menubar-model/Placement.hpp"
#include "menubar-model/live/MenuBarIcon.hpp"
#include "menubar-model/live/MenuBarLiveLayout.hpp"
#include "menubar-model/live/MenuBarSavedPositions.hpp"
#include "houses/HouseDividerPlacing.hpp"
#include "platform/dispatch/Task.hpp"

namespace kelvory {

class ArrangeHost;
class HouseArrangement;
struct HouseStartingPlan;
class StatusItemHandle;
class StatusItems;
class UserDefaults;

// The arrange self-test of `--diagnose … --arrange N,M`: places test houses as the Settings
// page does and checks they stay. Main thread.
class HouseArrangeDiagnostics {
public:
    // What the test reads of the system.
    struct System {
        MenuBarScreen screen;
        // Every other application's icons, left to right, with that retry budget.
        std::function<Task<std::vector<MenuBarIcon>>(TimeInterval budget)> readIcons;
        std::function<Task<MenuBarSavedPositions::Found>(std::vector<MenuBarIcon>)> loadSavedPositions;
        std::optional<std::string> bundleID;  // this application's
        std::shared_ptr<StatusItems> statusItems;
        UserDefaults* defaults = nullptr;
        const Clock* clock = nullptr;
        // Reads the bar with the host's items until it holds still (limit, first delay, stable for).
        std::function<Task<MenuBarLiveLayout::Settled>(std::shared_ptr<HouseDividerHost>, double, double, double)>
            waitUntilSettled;
        // One reading of the bar with the host's items; without it, a settle wait that asks for no stillness.
        std::function<Task<MenuBarLiveLayout>(std::shared_ptr<HouseDividerHost>)> readLayout;
        // One glyph per house, that many drawn open.
        std::function<void(StatusItemHandle&, int openCount, int houses)> showButtons;
    };

    // None without "--arrange"; an empty list when nothing usable follows it. Each piece of the
    // comma-separated value is trimmed of spaces and tabs and kept when it is a whole decimal
    // number (optional sign) that fits 64 bits.
    static std::optional<std::vector<std::int64_t>> parseCuts(const std::vector<std::string>& arguments);

    HouseArrangeDiagnostics(std::vector<std::int64_t> cuts, std::function<void(const std::string&)> log,
                            System system);
    ~HouseArrangeDiagnostics();
    // The test items' owner; none without the application's status items.
    ArrangeHost* host() const { return host_.get(); }
    const std::vector<std::string>& results() const { return results_; }

    // One divider per entry, innermost house first; [0, 2] for an empty list.
    const std::vector<std::int64_t>& requested() const { return requested_; }

    Task<void> run();
    // An abort: every test item leaves the bar, its saved positions deleted, and the run goes no
    // further.
    void removeAll();

    void record(const std::string& check, bool passed);
    // Has the divider placer put the test items at the target; the outcome only when placed.
    Task<std::optional<HouseDividerPlacing::Outcome>> place(HouseDividerPlacing::Target target, std::string name);
    SafetyVerdict safetyVerdict() const;
    void logBar(const MenuBarLiveLayout& layout);
    void logShift(const std::vector<MenuBarIcon>& first, const MenuBarLiveLayout& layout);
    std::optional<std::string> startingSpotsProblem(const MenuBarLiveLayout& layout, const HouseStartingPlan& plan) const;
    // An icon's identifier, or its bundle identifier when it has none.
    static std::string iconKey(const MenuBarIcon& icon);
    static std::string ownLabel(const MenuBarOwnItem& item);

    static std::string listText(const std::vector<std::int64_t>& numbers);
    // Each icon's name, "@" and the whole number of its left edge, joined with two spaces.
    static std::string iconList(const std::vector<MenuBarIcon>& icons);

private:
    std::function<void(const std::string&)> log_;
    std::vector<std::int64_t> requested_;
    double elapsed() const;
    Task<void> end(std::vector<MenuBarIcon> first);
    Task<MenuBarLiveLayout> readLayout();
    Task<void> placeAtCuts(MenuBarLiveLayout reading);
    Task<void> closeAndOpen();
    Task<void> moveTestIcon();
    Task<void> moveWall(HouseArrangement placed, std::vector<std::string> placedKeys);

    System system_;
    std::shared_ptr<ArrangeHost> host_;
    std::vector<std::string> results_;
    double start_ = 0;
    bool stopped_ = false;
};

}  // namespace kelvory
