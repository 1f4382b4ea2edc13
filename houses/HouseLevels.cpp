/*
 * Answers how the dividers should look at a level, and when the checks after hiding and after
 * start should end. The functions keep no state: the caller passes in the attempt number, the
 * measured spans and the verdict, and acts on the answer.
 */
#include "houses/HouseLevels.hpp"

namespace kelvory::HouseLevels {

// With 3 houses, level 1 gives index 1, the divider of house 2; level 3 gives none, and a negative
// level counts as 0.
std::optional<int> hidingDivider(int level, int houseCount) {
    if (houseCount <= 0 || level >= houseCount) return std::nullopt;
    return level < 1 ? 0 : level;
}

std::vector<DividerState> dividerStates(int level, int houseCount) {
    std::vector<DividerState> states(houseCount > 0 ? static_cast<std::size_t>(houseCount) : 0);
    if (auto hiding = hidingDivider(level, houseCount)) states[static_cast<std::size_t>(*hiding)] = {true, hidingLength};
    return states;
}

// A divider still unsettled on the last attempt opens everything, even when the verdict is ok.
HiddenCheck checkHidden(int attempt, bool settled, const SafetyVerdict& verdict) {
    if (!settled && attempt < lastHiddenCheck) return HiddenCheck::wait;
    return settled && verdict == SafetyVerdict::ok() ? HiddenCheck::keep : HiddenCheck::openEverything;
}

SettleCheck settleCheck(int attempt, const std::vector<std::optional<ItemSpan>>& current,
                        const std::vector<std::optional<ItemSpan>>& previous, const SafetyVerdict& verdict) {
    // Takes two equal readings in a row, so an empty first reading can't match a bar that already
    // has items.
    const bool settled = Safety::dividersAllOff(current) && current == previous;
    if (settled && verdict == SafetyVerdict::ok()) return SettleCheck::close;
    return attempt >= lastSettleAttempt ? SettleCheck::giveUp : SettleCheck::wait;
}

std::string verdictText(const SafetyVerdict& verdict) {
    using Kind = SafetyVerdict::Kind;
    switch (verdict.kind) {
    case Kind::ok: return "Everything is fine.";
    case Kind::buttonsMissing:
        return "Kelvory couldn't find its house buttons in the menu bar, so it kept everything visible.";
    case Kind::buttonsOffScreen: return "The house buttons are off screen, so Kelvory kept everything visible.";
    case Kind::buttonsBehindNotch:
        return "The house buttons ended up behind the notch, where they can't be clicked, so Kelvory kept everything "
               "visible. Make room by ⌘-dragging some icons to the left of the houses.";
    case Kind::dividerRightOfButtons:
        return "House " + std::to_string(verdict.divider) +
               "'s divider is to the right of the house buttons, so hiding it could hide the buttons too. Kelvory kept "
               "everything visible.";
    }
    // Reached when the kind matches no case.
    return {};
}

}  // namespace kelvory::HouseLevels
