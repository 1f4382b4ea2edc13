#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "houses/HouseManager.hpp"
#include "houses/HouseStartingPlan.hpp"
#include "menubar-model/live/HouseDividerHost.hpp"
#include "menubar-model/live/MenuBarLiveLayout.hpp"
#include "menubar-model/live/MenuBarSystem.hpp"

namespace kelvory {

// The host the first-run check reads the bar through: the manager's items, no dividers, so a
// reading can be ready while every house is open and every divider hidden. Main thread.
class HouseButtonsOnlyHost : public HouseDividerHost {
public:
    HouseButtonsOnlyHost(std::weak_ptr<HouseManager> manager, std::shared_ptr<StatusItems> statusItems);
    int dividerCount() const override { return 0; }
    std::vector<MenuBarOwnItem> readOwnItems() override;
    void applyDividerValues(const std::map<int, double>&) override {}

protected:
    std::shared_ptr<StatusItems> ownStatusItems() const override { return statusItems_; }

private:
    std::weak_ptr<HouseManager> manager_;
    std::shared_ptr<StatusItems> statusItems_;
};

// The first-run placement against the live bar: the plan from every application's icons, and
// the check of where the buttons landed, retried with a narrower bracket up to five attempts.
class HouseFirstRun {
public:
    struct Environment {
        // Every application's menu-bar icons, left to right, and their trusted saved values.
        std::function<std::vector<MenuBarIcon>()> readIcons;
        std::function<std::vector<std::optional<double>>(const std::vector<MenuBarIcon>&)> savedValues;
        std::function<double()> screenMaxX;
        // Where the bar right of the notch begins; none: the screen's left end.
        std::function<double()> visibleMinX;
        std::string ownBundleID;
        // The settle wait through a host: timeout, first delay, stable time.
        std::function<Task<MenuBarLiveLayout::Settled>(std::shared_ptr<HouseDividerHost>, double, double, double)> settle;
        std::shared_ptr<StatusItems> statusItems;
        DispatchQueuePtr mainQueue;
    };

    // The live environment over the system.
    static Environment live(MenuBarSystem system, std::shared_ptr<StatusItems> statusItems);

    // A manager whose first run is placed and checked against the bar.
    static std::shared_ptr<HouseManager> makeManager(HouseStore store, HouseManager::Environment environment,
                                                     Environment firstRun);

    static std::optional<HouseStartingPlan> plan(const Environment& environment, const std::vector<ItemSpan>& ownSpans,
                                                 int houseCount = 1);
    // One attempt of the check; a wrong landing re-places the items and starts the next.
    static Task<void> verify(std::weak_ptr<HouseManager> manager, HouseStartingPlan plan, int attempt,
                             std::function<void()> done, Environment environment);
};

}  // namespace kelvory
