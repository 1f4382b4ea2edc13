/*
 * Turns one reading of the bar into walls and item spots, holds the goal of a placement, and
 * collects bounds on the values to write. Positions are counted in gaps: gap g has g icon
 * midpoints to its left, so gaps run from 0 to the icon count. A spot adds a section, the number
 * of dividers to its right, and a rank that orders items within a section. A HouseTarget
 * normalises its spots on construction, and its lookups answer from those spots and the
 * arrangement's cuts. The history narrows an element's bracket according to where a written value
 * landed.
 */
#include "menubar-model/MenuBarLayout.hpp"

#include <algorithm>
#include <cmath>

namespace kelvory {

std::vector<double> MenuBarLayout::iconMidpoints() const {
    std::vector<double> result;
    result.reserve(icons.size());
    for (const auto& icon : icons) result.push_back(icon.midX());
    return result;
}

std::optional<double> MenuBarLayout::savedValue(int icon) const {
    // iconPositions may be shorter than icons, so an index outside it counts as having no saved
    // value.
    if (icon < 0 || icon >= static_cast<int>(iconPositions.size())) return std::nullopt;
    return iconPositions[icon];
}

int MenuBarLayout::gap(double x) const {
    int count = 0;
    for (const auto& icon : icons) count += icon.midX() < x ? 1 : 0;
    return count;
}

std::set<int> MenuBarLayout::sharedSpotGaps() const {
    std::set<int> result;
    for (int i = 0; i + 1 < static_cast<int>(icons.size()); ++i) {
        auto a = savedValue(i), b = savedValue(i + 1);
        // Gap i + 1 lies between icons i and i + 1; a pair with an unknown value is left out.
        if (a && b && std::abs(*a - *b) < 0.001) result.insert(i + 1);
    }
    return result;
}

const MenuBarOwnItem* MenuBarLayout::buttonsItem() const {
    for (const auto& item : ownItems)
        if (item.role.kind() == MenuBarOwnItem::Role::Kind::buttons) return &item;
    return nullptr;
}

const MenuBarOwnItem* MenuBarLayout::dividerItem(int house) const {
    // Items other than dividers have no house, and an empty optional never equals a number.
    for (const auto& item : ownItems)
        if (item.role.house() == house) return &item;
    return nullptr;
}

const MenuBarOwnItem* MenuBarLayout::ownItem(const std::string& name) const {
    for (const auto& item : ownItems)
        if (auto* own = item.role.autosaveName(); own && *own == name) return &item;
    return nullptr;
}

namespace {
int dividersRightOf(const std::vector<MenuBarOwnItem>& items, double x) {
    int count = 0;
    for (const auto& item : items)
        if (item.role.kind() == MenuBarOwnItem::Role::Kind::divider && item.midX() > x) ++count;
    return count;
}
}  // namespace

std::optional<HouseItemSpot> MenuBarLayout::ownItemSpot(const std::string& name) const {
    const auto* item = ownItem(name);
    if (!item) return std::nullopt;
    const double m = item->midX();
    // With dividers at x 300 and 500, an item at 400 has one divider to its right and is in
    // section 1, while one at 600 is in section 0. The midpoint serves as rank, so items of a
    // section keep their screen order.
    return HouseItemSpot{gap(m), dividersRightOf(ownItems, m), m};
}

std::optional<HouseArrangement> MenuBarLayout::arrangement(int houses) const {
    std::vector<int> cuts;
    for (int k = 1; k <= houses; ++k) {
        const auto* divider = dividerItem(k);
        // Skipping a missing wall would shift the later cuts, because cuts[k - 1] must belong to
        // house k.
        if (!divider) return std::nullopt;
        cuts.push_back(gap(divider->midX()));
    }
    return HouseArrangement(static_cast<int>(icons.size()), std::move(cuts));
}

namespace {
HouseItemSpot normalisedSpot(HouseItemSpot spot, const HouseArrangement& arrangement) {
    // The cut is clamped first because the range of allowed sections is looked up for that gap.
    spot.cut = std::min(std::max(spot.cut, 0), arrangement.iconCount());
    const auto sections = arrangement.sectionsOfGap(spot.cut);
    spot.section = std::min(std::max(spot.section, sections.first), sections.last);
    return spot;
}
}  // namespace

HouseTarget::HouseTarget(HouseArrangement arrangement_, std::map<std::string, HouseItemSpot> items_)
    : arrangement(std::move(arrangement_)), items(std::move(items_)) {
    for (auto& [name, spot] : items) spot = normalisedSpot(spot, arrangement);
}

HouseTarget HouseTarget::normalised(const HouseTarget& target, HouseArrangement arrangement) {
    return HouseTarget(std::move(arrangement), target.items);
}

HouseTarget HouseTarget::placing(const std::string& name, int cut, int section, double rank) const {
    auto spots = items;
    spots[name] = HouseItemSpot{cut, section, rank};
    return HouseTarget(arrangement, std::move(spots));
}

HouseTarget HouseTarget::movingOwnIcon(const std::string& name, int house) const {
    const int k = std::clamp(house, 0, arrangement.houseCount());
    const int cut = arrangement.boundary(k);
    std::optional<double> greatest;
    for (const auto& [other, spot] : items) {
        if (spot.cut == cut && spot.section == k) greatest = std::max(greatest.value_or(spot.rank), spot.rank);
    }
    // Ranks 2 and 5 already in this section give the icon rank 6; an empty section gives it 1.
    return placing(name, cut, k, greatest ? *greatest + 1 : 1);
}

std::vector<HouseElement> HouseTarget::elementsAtGap(int gap) const {
    std::vector<HouseElement> elements;
    for (int k = 1; k <= arrangement.houseCount(); ++k)
        if (arrangement.cuts()[k - 1] == gap) elements.push_back(HouseElement::divider(k));
    for (const auto& [name, spot] : items)
        if (spot.cut == gap) elements.push_back(HouseElement::item(name));
    // Greater sections stand further left. A divider's key of house - 0.5 puts it between its
    // house and the next section: an item in section 1, then divider 1 (0.5), then an item in
    // section 0. Items equal in section and rank stay in name order, as the map delivered them.
    std::stable_sort(elements.begin(), elements.end(), [this](const HouseElement& a, const HouseElement& b) {
        const double sa = sectionKey(a), sb = sectionKey(b);
        if (sa != sb) return sa > sb;
        return rankKey(a) < rankKey(b);
    });
    return elements;
}

double HouseTarget::sectionKey(const HouseElement& element) const {
    if (auto house = element.house()) return *house - 0.5;
    auto found = items.find(*element.itemName());
    return found == items.end() ? 0 : found->second.section;
}

double HouseTarget::rankKey(const HouseElement& element) const {
    if (element.house()) return 0;
    auto found = items.find(*element.itemName());
    return found == items.end() ? 0 : found->second.rank;
}

std::optional<int> HouseTarget::gapOf(const HouseElement& element) const {
    if (auto house = element.house()) {
        if (*house >= 1 && *house <= arrangement.houseCount()) return arrangement.cuts()[*house - 1];
        return std::nullopt;
    }
    auto found = items.find(*element.itemName());
    if (found == items.end()) return std::nullopt;
    return found->second.cut;
}

void HousePlacementHistory::narrow(const HouseElement& element, std::optional<Landing> landing, double value) {
    if (!landing) return;
    auto& bracket = brackets[element];
    // Values grow to the left, so one that landed too far left is an upper bound. Only the
    // tightest bound is kept: 300 and then 280 leave upper at 280.
    if (*landing == Landing::tooFarLeft) {
        bracket.upper = std::min(bracket.upper.value_or(value), value);
    } else {
        bracket.lower = std::max(bracket.lower.value_or(value), value);
    }
}

void HousePlacementHistory::narrowDivider(int house, std::optional<int> landedGap, int targetGap, double value) {
    if (!landedGap || *landedGap == targetGap) return;
    // Landing in gap 2 when aimed at gap 4 means two icons too few on the left, so the divider
    // stands too far left.
    narrow(HouseElement::divider(house), *landedGap < targetGap ? Landing::tooFarLeft : Landing::tooFarRight, value);
}

}  // namespace kelvory
