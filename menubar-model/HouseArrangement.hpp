#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvory {

// A closed range of integers, first … last.
struct IntRange {
    int first = 0;
    int last = 0;
    bool operator==(const IntRange&) const = default;
};

// How other applications' icons are divided into houses. Icons are 0 … iconCount − 1 from left
// to right; gap g lies left of icon g; `cuts[k − 1]` is the wall (a gap) of house k. House 1
// stands next to the house buttons, higher houses further left. Section 0 is what stays visible
// (right of wall 1), section k ≥ 1 is house k. Always normalised: every cut in 0 … iconCount and
// the cuts never increase, so every operation returns a valid arrangement.
class HouseArrangement {
public:
    HouseArrangement() = default;
    HouseArrangement(int iconCount, std::vector<int> cuts);

    int iconCount() const { return iconCount_; }
    const std::vector<int>& cuts() const { return cuts_; }
    int houseCount() const { return static_cast<int>(cuts_.size()); }

    // The gap above section k: iconCount for k ≤ 0, the wall of house k, 0 beyond the houses.
    int boundary(int section) const;
    // The boundary of house k with k held to 0 … houseCount.
    int clampedBoundary(int house) const;
    int section(int icon) const;
    IntRange range(int section) const;
    // The gaps the wall of house k may take without passing another wall.
    IntRange wallRange(int house) const;
    // Every section a gap belongs to: one without a wall, several where walls stand.
    IntRange sectionsOfGap(int gap) const;

    HouseArrangement movingWall(int house, int gap) const;
    HouseArrangement movingIcon(int icon, int section) const;
    // The icons that would change section with icon i moved into section s.
    std::vector<int> companions(int icon, int section) const;
    // A new, empty, leftmost house.
    HouseArrangement addingHouse() const;
    HouseArrangement sorted() const { return addingHouse(); }
    // The last house always stays.
    HouseArrangement removingHouse(int house) const;
    // The walls carried over to a new list of icon keys: each wall goes just right of the
    // nearest icon left of it that is still there.
    HouseArrangement remapped(const std::vector<std::string>& oldKeys, const std::vector<std::string>& newKeys) const;

    bool operator==(const HouseArrangement&) const = default;

private:
    int iconCount_ = 0;
    std::vector<int> cuts_;
};

// Keys that tell icons of one reading apart.
namespace MenuBarIconKeys {
// The second and later copies of a key get "#" and their copy number.
std::vector<std::string> uniqued(const std::vector<std::string>& keys);
}  // namespace MenuBarIconKeys

// The level of the houses: houses 1 … L are open.
namespace HouseLevels {
int afterClick(int house, int level);
// The level one more house open: none without houses or when every house is open already.
std::optional<int> nextLevel(int level, int houseCount);
inline bool isOpen(int house, int level) { return level >= house; }
}  // namespace HouseLevels

// How far the open houses reach into the notch.
namespace HouseNotchFit {
// limit − (start + the widths of houses 1 … level); positive is the points that do not fit.
double shortfall(int level, const std::map<int, double>& widths, double start, double limit);
// Up to the next multiple of 5 points; 0 for nothing, not-a-number or less; infinity and
// values beyond the integer range give the largest multiple of 5 that fits.
long long roundedUp(double points);
}  // namespace HouseNotchFit

}  // namespace kelvory
