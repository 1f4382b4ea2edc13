#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "menubar-model/MenuBarIconPlacement.hpp"
#include "menubar-model/MenuBarLayout.hpp"
#include "menubar-model/MenuBarSavedValues.hpp"
#include "menubar-model/live/HouseDividerHost.hpp"
#include "menubar-model/live/MenuBarIcon.hpp"
#include "platform/oslog/Logger.hpp"

namespace kelvory {

// Another application's icon in a reading of the whole bar.
struct MenuBarLiveIcon {
    MenuBarIcon icon;
    std::string key;  // unique within one reading
    MenuBarIconPlacement placement = MenuBarIconPlacement::houseArea;
    bool behindNotch = false;
    std::optional<double> savedPosition;  // its application's saved value, when trusted

    bool operator==(const MenuBarLiveIcon&) const = default;
};

// One reading of the whole menu bar: other applications' icons with where they stand, and the
// application's own items as the divider host sees them.
struct MenuBarLiveLayout {
    std::vector<MenuBarLiveIcon> icons;
    std::vector<MenuBarOwnItem> own;
    double screenMaxX = 0;
    int expectedDividers = 0;
    std::optional<double> visibleMinX;

    bool operator==(const MenuBarLiveLayout&) const = default;

    // Reads the bar: the icons and their saved values away from the main thread, the screen and
    // the host's items on it. Start it on the main queue. Never fails.
    static Task<MenuBarLiveLayout> read(MenuBarSystem system, std::shared_ptr<HouseDividerHost> host);
    // The reading from its parts: other applications' icons by left edge (this application's
    // copies left out), the saved positions' readings for them, the screen and the host's items.
    // Icons far off screen count as hidden by a closed house only while the host hides icons.
    static MenuBarLiveLayout assemble(std::vector<MenuBarIcon> icons,
                                      const std::vector<MenuBarSavedValues::Reading>& readings, MenuBarScreen screen,
                                      std::vector<MenuBarOwnItem> own, int dividerCount, bool hostHidesIcons = true);

    // Why the reading cannot be used yet, as a lower-case phrase; none when it can.
    std::optional<std::string> readiness() const;
    // Whether two readings show the bar in the same state.
    bool matches(const MenuBarLiveLayout& other) const;

    struct Settled;
    // Reads until the bar has held still for stableFor seconds, or timeout seconds have passed.
    static Task<Settled> waitUntilSettled(MenuBarSystem system, std::shared_ptr<HouseDividerHost> host,
                                          double timeout, double initialDelay, double stableFor);

    MenuBarLayout coreLayout() const;
    std::vector<MenuBarLiveIcon> houseIcons() const;
    std::vector<std::string> houseIconKeys() const;
    const MenuBarOwnItem* buttonsItem() const;
    // The own items of role other with their names, left to right.
    static std::vector<std::pair<MenuBarOwnItem, std::string>> ownIconNames(const std::vector<MenuBarOwnItem>& own);
    // The readings' trusted values, the own items with saved positions as fixed points.
    static std::vector<std::optional<double>> ownReadings(const std::vector<MenuBarSavedValues::Reading>& readings,
                                                          const std::vector<MenuBarOwnItem>& own);
};

// What the settle wait ends with: the last reading, and whether the bar held still.
struct MenuBarLiveLayout::Settled {
    MenuBarLiveLayout layout;
    bool settled = false;
};

// The houses' logger: subsystem com.pomerind.kelvory, category "houses".
const Logger& housesLogger();

}  // namespace kelvory
