#pragma once

#include <optional>
#include <string>
#include <vector>

#include "menubar-model/ItemSpan.hpp"
#include "menubar-model/Placement.hpp"

namespace kelvory {

// The decisions of opening and closing houses by level, apart from the status items they act
// on. At level k the first k houses are open; the divider of house k + 1 is stretched so that
// everything left of it leaves the screen, and every other divider takes no room.
namespace HouseLevels {

inline constexpr double hidingLength = 10000;
inline constexpr double checkInterval = 0.25;   // seconds between the checks after hiding and after start
inline constexpr int lastHiddenCheck = 12;      // so at most 13 checks after hiding
inline constexpr int lastSettleAttempt = 24;    // about 6 s after start
inline constexpr double accessibilityPollInterval = 1.0;

inline int clamped(int wanted, int houseCount) { return wanted < 0 ? 0 : wanted > houseCount ? houseCount : wanted; }

// The index of the divider that hides at the level; none when nothing hides.
std::optional<int> hidingDivider(int level, int houseCount);

// What one divider should look like at a level.
struct DividerState {
    bool visible = false;
    double length = 0;
    bool operator==(const DividerState&) const = default;
};
std::vector<DividerState> dividerStates(int level, int houseCount);

// What setLevel does with a wanted level, in the order it checks.
struct LevelChange {
    enum class Kind {
        refused,       // a placement runs while arranging: beep, nothing changes
        unsafe,        // the safety check failed: open every house and say why
        applied,       // the level becomes `level`
    };
    Kind kind = Kind::applied;
    int level = 0;
    bool endsArranging = false;   // the arrange hold is dropped first
    bool runsSafetyCheck = false; // the verdict is stored in lastVerdict
    bool checksHidden = false;    // the check after hiding starts
    bool operator==(const LevelChange&) const = default;
};
struct ArrangeHoldState {
    bool placing = false;
};
// verdict is asked only when something would be hidden.
template <class Verdict>
LevelChange setLevel(int wanted, int houseCount, std::optional<ArrangeHoldState> hold, Verdict&& verdict);

// One turn of the check after hiding.
enum class HiddenCheck { wait, keep, openEverything };
HiddenCheck checkHidden(int attempt, bool settled, const SafetyVerdict& verdict);
// The stretched divider has settled when it reaches past the screen's left edge.
inline bool dividerSettled(std::optional<ItemSpan> span) { return span && span->minX < 0; }

// One turn of the settle check after start.
enum class SettleCheck { close, wait, giveUp };
SettleCheck settleCheck(int attempt, const std::vector<std::optional<ItemSpan>>& current,
                        const std::vector<std::optional<ItemSpan>>& previous, const SafetyVerdict& verdict);

std::string verdictText(const SafetyVerdict& verdict);
inline constexpr const char* notSettledText =
    "Kelvory's menu bar items didn't settle into place, so it kept everything visible. Try quitting and reopening Kelvory.";
inline constexpr const char* welcomeText =
    "Welcome to Kelvory. House 1 holds your app icons, but nothing is hidden yet. Click the house in the menu bar to hide "
    "them, and click it again to bring them back. Right-click it for Settings and Quit.";
// The welcome when no other application's icon stands left of the house buttons.
inline constexpr const char* emptyHouseWelcomeText =
    "Welcome to Kelvory. House 1 is empty for now: \u2318-drag app icons to the left of the house in the menu bar to "
    "put them in it. Then click the house to hide them, and click it again to bring them back. Right-click it for "
    "Settings and Quit.";
inline constexpr const char* accessibilityText =
    "Kelvory needs Accessibility to see your menu bar icons and put its house in the right place. Nothing is hidden "
    "until then. Kelvory never moves your mouse.";

template <class Verdict>
LevelChange setLevel(int wanted, int houseCount, std::optional<ArrangeHoldState> hold, Verdict&& verdict) {
    const int target = clamped(wanted, houseCount);
    const bool hides = target < houseCount;
    LevelChange change{.kind = LevelChange::Kind::applied, .level = target};
    if (hides && hold) {
        if (hold->placing) return {.kind = LevelChange::Kind::refused, .level = target};
        change.endsArranging = true;
    }
    if (houseCount > 0 && hides) {
        change.runsSafetyCheck = true;
        if (!(verdict() == SafetyVerdict::ok())) {
            change.kind = LevelChange::Kind::unsafe;
            change.level = houseCount;
            return change;
        }
        change.checksHidden = true;
    }
    return change;
}

}  // namespace HouseLevels

}  // namespace kelvory
