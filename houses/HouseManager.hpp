#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "houses/House.hpp"
#include "houses/HouseGlyphFollower.hpp"
#include "houses/HouseStore.hpp"
#include "menubar-model/HouseElement.hpp"
#include "menubar-model/ItemSpan.hpp"
#include "menubar-model/MenuBarOwnItem.hpp"
#include "menubar-model/Placement.hpp"
#include "menubar-model/live/HouseDividerHost.hpp"
#include "menubar-model/live/MenuBarIcon.hpp"
#include "platform/appkit/StatusBar.hpp"
#include "platform/appkit/StatusMenuItem.hpp"
#include "platform/dispatch/DispatchQueue.hpp"

namespace kelvory {

class StatusItemHandle;
class StatusItems;
class UserDefaults;

// The houses of the Menu Bar utility: the house-buttons status item and one divider per house,
// their remembered positions, and opening and closing houses by level behind a safety check.
// Made by the Menu Bar utility, which owns it from start to stop; its delayed checks hold it
// weakly. Main thread only.
class HouseManager : public HouseDividerHost, public std::enable_shared_from_this<HouseManager> {
public:
    // Returns the utility's current items, made anew on each call. A provider holds its utility
    // weakly and returns nothing once the utility is gone.
    using UtilityMenuProvider = std::function<std::vector<StatusMenuItem>()>;

    // Utility id → provider; an entry exists while its utility runs (its start stores it, its
    // stop erases it; storing under an id that exists replaces the provider).
    static std::map<std::string, UtilityMenuProvider>& utilityMenus();
    // Every provider's items in one list, the providers in ascending order of their ids.
    static std::vector<StatusMenuItem> utilityMenuItems();

    static constexpr const char* buttonsName = "kelvory.buttons";
    static constexpr const char* placementDoneKey = "placement.v1.done";
    static std::string dividerName(const House& house);

    // Held while the Settings page arranges houses: every house open until it is given back.
    struct ArrangeHold {
        int restoreLevel = 0;
        bool placing = false;
    };

    // What the manager needs of the application and the system.
    struct Environment {
        std::shared_ptr<StatusItems> statusItems;
        UserDefaults* defaults = nullptr;  // the application's, for its flags and keys
        DispatchQueuePtr mainQueue;
        std::function<MenuBarScreen()> screen;
        std::function<bool()> accessibilityTrusted;
        std::function<void()> beep;
        bool stayOpen = false;  // "--stay-open": every house stays open after start
        // The first-run plan's values by autosave name, given the spans of the application's own
        // items to leave out; none when no plan can be made.
        std::function<std::optional<std::map<std::string, double>>(const std::vector<ItemSpan>&)> firstRunPlan;
        // Runs after a first-run placement: checks where the buttons landed, then calls done.
        std::function<void(std::shared_ptr<HouseManager>, std::function<void()> done)> verifyFirstRun;
        // The menu bar's item windows now, for the glyph follower; called on the main queue and
        // on snapshotQueue (none: the main queue).
        HouseGlyphFollower::Source menuBarSnapshot;
        DispatchQueuePtr snapshotQueue;
        // The updater: whether the buttons carry the update dot, and its items atop the menu.
        std::function<bool()> updatePending;
        std::function<std::vector<StatusMenuItem>()> updateMenuItems;
        // Pops a menu up at a point of the screen (screen coordinates, y up from the bottom).
        std::function<void(std::vector<StatusMenuItem>, double x, double y)> popUpMenu;
        // The application's orderly quit.
        std::function<void()> terminate;
    };

    static std::shared_ptr<HouseManager> make(HouseStore store, Environment environment);

    // Creates the items and opens every house; the houses close once the bar has settled.
    void start();
    void stop();

    void setLevel(int wanted);
    // The buttons: their image after a level change, the follower's flip, clicks and the menu.
    std::optional<StatusItemImage> updateButtonsImage();
    void flipGlyph(bool changed, int level, const std::vector<std::string>& symbols, int shownOpenCount,
                   double elapsed);
    void handleClick(const std::optional<StatusClickEvent>& event);
    std::vector<StatusMenuItem> menuItems();
    void showMenu();
    void openSettings();
    void toggleAll();
    void quit();
    void refreshUpdateDot();
    struct ShownGlyph {
        int openCount = 0;
        std::vector<std::string> symbols;
        bool operator==(const ShownGlyph&) const = default;
    };
    const std::optional<ShownGlyph>& shownGlyph() const { return shownGlyph_; }
    const std::shared_ptr<HouseGlyphFollower>& glyphFollower() const { return glyphFollower_; }
    void applyLevel();
    // The first run's welcome, true to the bar: the usual text, or why nothing can be hidden,
    // or that House 1 holds nothing yet.
    std::string welcome() const;
    // How many icons the first run found left of the buttons, for the welcome.
    void noteIconsLeftOfButtons(int count) { iconsLeftOfButtons_ = count; }
    SafetyVerdict safetyVerdict() const;
    static std::string verdictText(const SafetyVerdict& verdict);

    // Arranging look and house changes.
    static constexpr int maximumHouses = 6;
    static constexpr double glyphSpacing = 26;
    static constexpr double markerLength = 5;
    void showDividersWhileArranging();
    void endArranging();
    std::optional<std::string> addHouseProblem() const;
    std::optional<House> addHouse();
    void removeHouse(int number);
    void rename(const UUID& id, const std::string& name);
    void setSymbol(const UUID& id, const std::string& symbol);

    void createStatusItems();
    // Removes the items, writes the values and makes them again with every house open.
    void recreateItemsAt(const std::map<std::string, double>& values);
    void removeStatusItems();
    std::shared_ptr<StatusItemHandle> createMarker(const std::string& name, double value);
    std::optional<double> readBackup(const std::string& name) const;
    // Takes macOS's value of the buttons as their backup, so a ⌘-drag survives quit and start.
    void keepButtonsWhereTheUserPutThem();
    void writePosition(const std::map<std::string, double>& values);
    void restorePosition(const std::string& name);
    void backUpPosition(const std::string& name);
    std::optional<double> savedValue(const std::string& name) const;
    std::map<int, double> dividerSavedValues() const;
    // Every divider's and visible own icon's saved value, never the buttons': what a failed
    // arranging placement puts back.
    std::map<HouseElement, double> ownSavedValues() const;
    std::vector<std::optional<ItemSpan>> ownSpans() const;
    bool placementLost() const;

    // HouseDividerHost
    int dividerCount() const override { return static_cast<int>(dividers_.size()); }
    std::vector<MenuBarOwnItem> readOwnItems() override;
    void applyDividerValues(const std::map<int, double>& values) override;
    bool hidesIcons() const override;

    const std::vector<House>& houses() const { return houses_; }
    int level() const { return level_; }
    const SafetyVerdict& lastVerdict() const { return lastVerdict_; }
    const std::optional<ArrangeHold>& arrangeHold() const { return arrangeHold_; }
    std::optional<ArrangeHold>& arrangeHold() { return arrangeHold_; }
    const std::shared_ptr<StatusItemHandle>& buttons() const { return buttons_; }
    const std::vector<std::shared_ptr<StatusItemHandle>>& dividers() const { return dividers_; }
    const HouseStore& store() const { return store_; }

    std::function<void(std::optional<std::string>)> onShowSettings;

private:
    HouseManager(HouseStore store, Environment environment);

    std::vector<std::string> ownNames() const;
    void showSettings(const std::string& text);
    void scheduleCheckHidden(int attempt);
    void checkHidden(int attempt);
    void settleCheck(int attempt, std::vector<std::optional<ItemSpan>> previous);
    void waitForAccessibility();
    bool placementDone() const;
    void setPlacementDone(bool done);
    void placeFirstRun(const std::map<std::string, double>& plan);
    std::vector<std::string> symbols() const;
    bool updatePending() const;
    std::optional<StatusItemImage> buttonsImage(const std::vector<std::string>& symbols, int openCount) const;
    void setMarkerLook(StatusItemHandle& divider, const House& house);

protected:
    std::shared_ptr<StatusItems> ownStatusItems() const override { return environment_.statusItems; }

private:
    HouseStore store_;
    Environment environment_;
    std::vector<House> houses_;
    std::vector<std::shared_ptr<StatusItemHandle>> dividers_;
    std::shared_ptr<StatusItemHandle> buttons_;
    int level_ = 0;
    SafetyVerdict lastVerdict_ = SafetyVerdict::ok();
    std::optional<ArrangeHold> arrangeHold_;
    std::shared_ptr<HouseGlyphFollower> glyphFollower_;
    std::optional<ShownGlyph> shownGlyph_;
    std::optional<HouseGlyphFollower::Snapshot> menuBarBeforeChange_;
    std::optional<int> iconsLeftOfButtons_;
};

// "label=value" for each pair of label and user-defaults key: the number stored under the key,
// or "–" when it holds none.
std::vector<std::string> describeSavedPositions(const UserDefaults& defaults, const std::vector<std::string>& labels,
                                                const std::vector<std::string>& keys);

}  // namespace kelvory
