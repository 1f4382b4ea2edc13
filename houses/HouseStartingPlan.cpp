#include "houses/HouseStartingPlan.hpp"

#include <cstdio>

#include "houses/HouseManager.hpp"

namespace kelvory {

namespace {

constexpr double parkedMidX = 50;  // icons macOS parks at the left edge stand left of this
constexpr double tolerance = 4;
// The values the items take at the right end: below any other application's item's.
constexpr double rightEndValue = 12;

double minX(const MenuBarIcon& icon) { return icon.frame.origin.x; }
double maxX(const MenuBarIcon& icon) { return icon.frame.origin.x + icon.frame.size.width; }
double midX(const MenuBarIcon& icon) { return icon.frame.origin.x + icon.frame.size.width / 2; }

bool isSystemItem(const MenuBarIcon& icon) {
    return icon.bundleID == "com.apple.controlcenter" || icon.bundleID == "com.apple.systemuiserver";
}

// The same item in another reading: the same process and identifier, the bundle identifier
// standing in for an empty identifier.
bool sameItem(const MenuBarIcon& a, const MenuBarIcon& b) {
    const auto& ida = a.identifier.empty() ? a.bundleID : a.identifier;
    const auto& idb = b.identifier.empty() ? b.bundleID : b.identifier;
    return a.pid == b.pid && ida == idb;
}

const MenuBarIcon* find(const MenuBarIcon& wanted, const std::vector<MenuBarIcon>& icons) {
    for (const auto& icon : icons)
        if (sameItem(icon, wanted)) return &icon;
    return nullptr;
}

std::string iconText(const MenuBarIcon& icon, std::optional<double> value) {
    char saved[64] = "estimated";
    if (value) std::snprintf(saved, sizeof saved, "saved %.0f", *value);
    return icon.name() + " (" + saved + ")";
}

}  // namespace

std::optional<HouseStartingPlan> HouseStartingPlan::make(const std::vector<MenuBarIcon>& all,
                                                         const std::vector<std::optional<double>>& savedValues,
                                                         const std::vector<ItemSpan>& ownSpans, double screenMaxX,
                                                         const std::string& ownBundleID, double visibleMinX,
                                                         double buttonsWidth) {
    std::vector<MenuBarIcon> icons;
    std::vector<std::optional<double>> values;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (!ownBundleID.empty() && all[i].bundleID == ownBundleID) continue;
        icons.push_back(all[i]);
        values.push_back(i < savedValues.size() ? savedValues[i] : std::nullopt);
    }
    std::optional<std::size_t> leftIndex;
    for (std::size_t i = icons.size(); i-- > 0;) {
        const auto& icon = icons[i];
        if (!isSystemItem(icon) && maxX(icon) > 0 && minX(icon) < screenMaxX && midX(icon) >= parkedMidX) {
            leftIndex = i;
            break;
        }
    }
    if (!leftIndex) return std::nullopt;
    // The buttons end where the next icon to the right begins (everything left of them moves
    // over to make room). Where that is behind the notch, because the items right of that icon
    // reach past it, the buttons go to the right end instead, right of every icon but the
    // system's own: a value below any an application's item holds. Which values the items
    // around a spot among them hold is often unknown, and the search could not find it in time.
    bool toRightEnd = false;
    if (visibleMinX > 0) {
        std::optional<double> nextMinX;
        for (const auto& icon : icons)
            if (minX(icon) > minX(icons[*leftIndex]) && (!nextMinX || minX(icon) < *nextMinX)) nextMinX = minX(icon);
        toRightEnd = nextMinX && *nextMinX - buttonsWidth < visibleMinX;
    }
    HouseStartingPlan plan;
    plan.left = icons[*leftIndex];
    plan.leftValue = values[*leftIndex];
    std::optional<std::size_t> rightIndex;
    for (std::size_t i = 0; i < icons.size(); ++i) {
        if (isSystemItem(icons[i]) && minX(icons[i]) >= maxX(plan.left) - tolerance) {
            rightIndex = i;
            break;
        }
    }
    std::optional<HouseStartingSpots::Neighbour> lower;
    if (rightIndex) {
        plan.right = icons[*rightIndex];
        plan.rightValue = values[*rightIndex];
        lower = HouseStartingSpots::Neighbour{midX(*plan.right), plan.rightValue};
    }
    plan.spots = HouseStartingSpots({midX(plan.left), plan.leftValue}, lower, ownSpans, screenMaxX);
    if (toRightEnd) {
        plan.right.reset();
        plan.rightValue.reset();
        plan.spots = HouseStartingSpots(rightEndValue, 0, false, true);
    }
    return plan;
}

std::string HouseStartingPlan::describe() const {
    return iconText(left, leftValue) + " and " + (right ? iconText(*right, rightValue) : "the right end");
}

std::optional<HouseStartingSpots::Landing> HouseStartingPlan::landing(const std::vector<ItemSpan>& spans,
                                                                      const std::vector<MenuBarIcon>& icons) const {
    if (spans.empty()) return std::nullopt;
    const double lo = spans.front().minX, hi = spans.back().maxX;
    if (right)
        if (auto* found = find(*right, icons); found && hi > minX(*found) + tolerance)
            return HouseStartingSpots::Landing::tooFarRight;
    if (auto* found = find(left, icons); found && maxX(*found) - tolerance > lo)
        return HouseStartingSpots::Landing::tooFarLeft;
    return std::nullopt;
}

std::map<std::string, double> HouseStartingPlan::values(const std::vector<House>& houses) const {
    const auto spread = spots.values(static_cast<int>(houses.size()) + 1);
    std::map<std::string, double> result;
    for (std::size_t k = 0; k < houses.size() && k < spread.size(); ++k)
        result[HouseManager::dividerName(houses[houses.size() - 1 - k])] = spread[k];
    if (spread.size() > houses.size()) result[HouseManager::buttonsName] = spread[houses.size()];
    return result;
}

}  // namespace kelvory
