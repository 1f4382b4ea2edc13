/*
 * Works out where the walls between houses stand and which icons fall on which side. Methods that
 * change an arrangement edit a copy of the cuts and pass it to the constructor, which puts the
 * walls back in order; the original stays as it was. An icon's section is derived from the cuts
 * and never stored. The functions after the class work on plain keys, levels and widths and keep
 * no state.
 */
#include "menubar-model/HouseArrangement.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>

namespace kelvory {

HouseArrangement::HouseArrangement(int iconCount, std::vector<int> cuts)
    : iconCount_(std::max(iconCount, 0)), cuts_(std::move(cuts)) {
    // Walls are settled from house 1 onwards, so a lower house wins a conflict: 10 icons with cuts
    // 4, 7, -2 become 4, 4, 0.
    int previous = iconCount_;
    for (auto& cut : cuts_) {
        cut = std::min(previous, std::max(cut, 0));
        previous = cut;
    }
}

int HouseArrangement::boundary(int k) const {
    if (k <= 0) return iconCount_;
    if (k <= houseCount()) return cuts_[k - 1];
    return 0;
}

int HouseArrangement::clampedBoundary(int house) const {
    const int k = std::clamp(house, 0, houseCount());
    return k == 0 ? iconCount_ : cuts_[k - 1];
}

int HouseArrangement::section(int icon) const {
    int count = 0;
    // A wall at gap 7 lies left of icon 7, so equality does not count: with cuts 7, 4, icon 7 is
    // in section 0 and icon 6 in section 1.
    for (int cut : cuts_) count += cut > icon ? 1 : 0;
    return count;
}

// These are gaps, so the last one is not an icon of the section: cuts 7, 4 give section 1 the
// range 4 … 7, which is icons 4 to 6.
IntRange HouseArrangement::range(int k) const { return {boundary(k + 1), boundary(k)}; }

IntRange HouseArrangement::wallRange(int house) const { return {boundary(house + 1), boundary(house - 1)}; }

IntRange HouseArrangement::sectionsOfGap(int gap) const {
    IntRange result;
    for (int cut : cuts_) {
        result.first += cut > gap ? 1 : 0;
        result.last += cut >= gap ? 1 : 0;
    }
    return result;
}

HouseArrangement HouseArrangement::movingWall(int house, int gap) const {
    if (house < 1 || house > houseCount()) return *this;
    const auto allowed = wallRange(house);
    auto cuts = cuts_;
    // Held between its neighbours, the wall cannot make the constructor push others along.
    cuts[house - 1] = std::min(std::max(gap, allowed.first), allowed.last);
    return HouseArrangement(iconCount_, std::move(cuts));
}

HouseArrangement HouseArrangement::movingIcon(int icon, int target) const {
    if (icon < 0 || icon >= iconCount_ || target < 0 || target > houseCount() || cuts_.empty()) return *this;
    const int current = section(icon);
    auto cuts = cuts_;
    if (current < target) {
        // Each wall between the icon and its target must end up right of the icon. With cuts 7, 4,
        // moving icon 5 to section 2 lifts wall 2 to 6, which takes icon 4 along.
        for (int k = current + 1; k <= target; ++k) cuts[k - 1] = std::max(cuts[k - 1], icon + 1);
    } else if (target < current) {
        for (int k = target + 1; k <= current; ++k) cuts[k - 1] = std::min(cuts[k - 1], icon);
    }
    return HouseArrangement(iconCount_, std::move(cuts));
}

std::vector<int> HouseArrangement::companions(int icon, int target) const {
    const auto moved = movingIcon(icon, target);
    std::vector<int> result;
    for (int j = 0; j < iconCount_; ++j) {
        if (j != icon && moved.section(j) != section(j)) result.push_back(j);
    }
    return result;
}

HouseArrangement HouseArrangement::addingHouse() const {
    auto cuts = cuts_;
    cuts.push_back(0);
    return HouseArrangement(iconCount_, std::move(cuts));
}

HouseArrangement HouseArrangement::removingHouse(int house) const {
    if (houseCount() < 2 || house < 1 || house > houseCount()) return *this;
    auto cuts = cuts_;
    // Higher houses move down one number, and the removed house's icons join section house − 1.
    cuts.erase(cuts.begin() + (house - 1));
    return HouseArrangement(iconCount_, std::move(cuts));
}

HouseArrangement HouseArrangement::remapped(const std::vector<std::string>& oldKeys,
                                            const std::vector<std::string>& newKeys) const {
    std::unordered_map<std::string, int> newIndex;
    for (int i = 0; i < static_cast<int>(newKeys.size()); ++i) newIndex.try_emplace(newKeys[i], i);
    std::vector<int> cuts;
    cuts.reserve(cuts_.size());
    for (int cut : cuts_) {
        int carried = 0;
        for (int j = std::min(cut, static_cast<int>(oldKeys.size())) - 1; j >= 0; --j) {
            if (auto found = newIndex.find(oldKeys[j]); found != newIndex.end()) {
                // With old keys a, b, c, a wall at 3 and new keys a, b, d, c is gone and b sits at
                // 1, so the wall lands at 2.
                carried = found->second + 1;
                break;
            }
        }
        cuts.push_back(carried);
    }
    return HouseArrangement(static_cast<int>(newKeys.size()), std::move(cuts));
}

std::vector<std::string> MenuBarIconKeys::uniqued(const std::vector<std::string>& keys) {
    std::unordered_map<std::string, int> seen;
    std::vector<std::string> result;
    result.reserve(keys.size());
    for (const auto& key : keys) {
        const int n = ++seen[key];
        result.push_back(n == 1 ? key : key + "#" + std::to_string(n));
    }
    return result;
}

// Clicking the outermost open house closes them all; clicking a lower one closes only those beyond
// it.
int HouseLevels::afterClick(int house, int level) { return house == level ? 0 : house; }

std::optional<int> HouseLevels::nextLevel(int level, int houseCount) {
    if (houseCount <= 0) return std::nullopt;
    if (level <= 0) return 1;
    if (level < houseCount) return level + 1;
    return std::nullopt;
}

double HouseNotchFit::shortfall(int level, const std::map<int, double>& widths, double start, double limit) {
    double sum = 0;
    for (int h = 1; h <= level; ++h) {
        if (auto found = widths.find(h); found != widths.end()) sum += found->second;
    }
    return limit - (start + sum);
}

long long HouseNotchFit::roundedUp(double points) {
    if (!(points > 0)) return 0;  // zero, negative and not-a-number
    constexpr long long largest = std::numeric_limits<long long>::max() / 5 * 5;
    // 12 points are 2.4 steps, rounded up to 3, which gives 15; 10 stays 10.
    const double steps = std::ceil(points / 5);
    // 2^63 / 5 and beyond cannot be multiplied back into the range; infinity lands here too.
    if (!(steps < 1844674407370955161.0)) return largest;
    return static_cast<long long>(steps) * 5;
}

}  // namespace kelvory
