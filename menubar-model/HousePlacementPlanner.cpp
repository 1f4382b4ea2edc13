#include "menubar-model/HousePlacementPlanner.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "menubar-model/Placement.hpp"

namespace kelvory {

namespace HousePlacementPlanner {

namespace {

using Kind = MenuBarOwnItem::Role::Kind;

int dividersRightOf(const MenuBarLayout& layout, double x) {
    int count = 0;
    for (const auto& item : layout.ownItems)
        if (item.role.kind() == Kind::divider && item.midX() > x) ++count;
    return count;
}

// The wall of house n: iconCount below 1, 0 beyond the cuts.
int dividerTargetGap(const HouseArrangement& arrangement, int n) { return arrangement.boundary(n); }

}  // namespace

HouseTarget normalisedTarget(const MenuBarLayout& layout, const HouseTarget& target) {
    const int n = static_cast<int>(layout.icons.size());
    if (target.arrangement.iconCount() == n) return target;
    return HouseTarget(HouseArrangement(n, target.arrangement.cuts()), target.items);
}

std::optional<HouseTarget> currentTarget(const MenuBarLayout& layout, int houses) {
    auto arrangement = layout.arrangement(houses);
    if (!arrangement) return std::nullopt;
    const auto* buttons = layout.buttonsItem();
    const double b = buttons ? buttons->span.minX : std::numeric_limits<double>::infinity();
    std::map<std::string, HouseItemSpot> items;
    for (const auto& item : layout.ownItems) {
        const auto* name = item.role.autosaveName();
        if (!name || name->empty() || !(item.midX() < b)) continue;
        items[*name] = *layout.ownItemSpot(*name);
    }
    return HouseTarget(std::move(*arrangement), std::move(items));
}

std::set<HouseElement> misplaced(const MenuBarLayout& layout, const HouseTarget& given) {
    const auto target = normalisedTarget(layout, given);
    const auto& arrangement = target.arrangement;
    const auto* buttons = layout.buttonsItem();
    auto pastButtons = [&](const MenuBarOwnItem& item) {
        return buttons && item.span.maxX > buttons->span.minX + Safety::tolerance;
    };
    std::set<HouseElement> result;

    // Dividers, and their order: falling house numbers from left to right.
    std::vector<std::pair<double, int>> present;
    for (int n = 1; n <= arrangement.houseCount(); ++n) {
        const auto* divider = layout.dividerItem(n);
        if (!divider) {
            result.insert(HouseElement::divider(n));
            continue;
        }
        present.emplace_back(divider->midX(), n);
        if (layout.gap(divider->midX()) != dividerTargetGap(arrangement, n) || pastButtons(*divider))
            result.insert(HouseElement::divider(n));
    }
    std::stable_sort(present.begin(), present.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 1; i < present.size(); ++i) {
        if (present[i - 1].second < present[i].second) {
            result.insert(HouseElement::divider(present[i - 1].second));
            result.insert(HouseElement::divider(present[i].second));
        }
    }

    // Own icons on the bar that the target places.
    std::vector<std::string> participating;
    for (const auto& [name, spot] : target.items) {
        const auto* item = layout.ownItem(name);
        if (!item) continue;
        participating.push_back(name);
        const double m = item->midX();
        if (layout.gap(m) != spot.cut || dividersRightOf(layout, m) != spot.section || pastButtons(*item))
            result.insert(HouseElement::item(name));
    }
    // Order inside one spot: ranks ascending must be midpoints ascending.
    std::map<std::pair<int, int>, std::vector<std::string>> groups;
    for (const auto& name : participating) {
        const auto& spot = target.items.at(name);
        groups[{spot.cut, spot.section}].push_back(name);
    }
    for (const auto& [key, names] : groups) {
        if (names.size() < 2) continue;
        auto byRank = names, byPlace = names;
        std::stable_sort(byRank.begin(), byRank.end(), [&](const auto& a, const auto& b) {
            return target.items.at(a).rank < target.items.at(b).rank;
        });
        std::stable_sort(byPlace.begin(), byPlace.end(), [&](const auto& a, const auto& b) {
            return layout.ownItem(a)->midX() < layout.ownItem(b)->midX();
        });
        if (byRank != byPlace)
            for (const auto& name : names) result.insert(HouseElement::item(name));
    }

    // Everything aimed at a gap where something is out of place goes together.
    std::set<int> gaps;
    for (const auto& element : result) {
        if (auto house = element.house()) gaps.insert(dividerTargetGap(arrangement, *house));
        else gaps.insert(target.items.at(*element.itemName()).cut);
    }
    for (int n = 1; n <= arrangement.houseCount(); ++n)
        if (gaps.contains(dividerTargetGap(arrangement, n))) result.insert(HouseElement::divider(n));
    for (const auto& name : participating)
        if (gaps.contains(target.items.at(name).cut)) result.insert(HouseElement::item(name));
    return result;
}

bool isPlaced(const MenuBarLayout& layout, const HouseTarget& target) {
    return layout.buttonsItem() && misplaced(layout, target).empty();
}

bool wallsPlaced(const MenuBarLayout& layout, const HouseArrangement& arrangement) {
    return isPlaced(layout, HouseTarget(arrangement, {}));
}

std::vector<int> misplacedWalls(const MenuBarLayout& layout, const HouseArrangement& arrangement) {
    std::vector<int> houses;
    for (const auto& element : misplaced(layout, HouseTarget(arrangement, {})))
        if (auto house = element.house()) houses.push_back(*house);
    std::sort(houses.begin(), houses.end());
    return houses;
}

std::optional<int> sharedSpotGap(const MenuBarLayout& layout, const HouseTarget& given) {
    const auto shared = layout.sharedSpotGaps();
    if (shared.empty()) return std::nullopt;
    const auto target = normalisedTarget(layout, given);
    std::optional<int> smallest;
    for (const auto& element : misplaced(layout, target)) {
        const int gap = element.house() ? dividerTargetGap(target.arrangement, *element.house())
                                        : target.items.at(*element.itemName()).cut;
        if (shared.contains(gap)) smallest = std::min(smallest.value_or(gap), gap);
    }
    return smallest;
}

std::vector<KnownValue> knownValues(const std::vector<ItemSpan>& icons, const std::vector<MenuBarOwnItem>& ownItems,
                                    const std::vector<std::optional<double>>& iconPositions) {
    MenuBarLayout gaps{.icons = icons};
    std::vector<KnownValue> known;
    for (const auto& item : ownItems)
        if (item.savedPosition) known.push_back({gaps.gap(item.midX()), *item.savedPosition, std::nullopt});
    for (int j = 0; j < static_cast<int>(icons.size()) && j < static_cast<int>(iconPositions.size()); ++j)
        if (iconPositions[j]) known.push_back({j, *iconPositions[j], j});
    return known;
}

std::vector<double> estimatedValues(const MenuBarLayout& layout) {
    std::vector<ItemSpan> ownSpans;
    for (const auto& item : layout.ownItems) ownSpans.push_back(item.span);
    std::vector<ItemSpan> others = layout.icons;
    others.insert(others.end(), layout.otherIcons.begin(), layout.otherIcons.end());
    const auto widened = Placement::spreading(ownSpans, others);

    const int n = static_cast<int>(layout.icons.size());
    std::vector<double> raw;
    raw.reserve(n);
    for (const auto& icon : layout.icons)
        raw.push_back(Placement::value(Placement::adjustedX(icon.midX(), widened), layout.screenMaxX));

    const auto known = knownValues(layout.icons, layout.ownItems, layout.iconPositions);
    if (n == 0 || known.empty()) return raw;

    auto saved = [&](int k) { return layout.savedValue(k); };
    std::set<int> breaks;
    for (const auto& value : known) breaks.insert(value.cut);
    for (int k = 0; k < n; ++k)
        if (saved(k)) breaks.insert(k + 1);

    auto out = raw;
    constexpr double infinity = std::numeric_limits<double>::infinity();
    int k = 0;
    while (k < n) {
        int m = n;
        if (auto next = breaks.upper_bound(k); next != breaks.end() && *next < n) m = *next;
        if (auto own = saved(k)) {
            out[k] = *own;
        } else {
            double upper = infinity, lower = -infinity;
            for (int r = k; r < m; ++r) {
                std::optional<double> leftSmallest, rightLargest;
                for (const auto& value : known) {
                    if (value.cut <= r) leftSmallest = std::min(leftSmallest.value_or(value.value), value.value);
                    else rightLargest = std::max(rightLargest.value_or(value.value), value.value);
                }
                if (leftSmallest) upper = std::min(upper, *leftSmallest - raw[r]);
                if (rightLargest) lower = std::max(lower, *rightLargest - raw[r]);
            }
            double preferred = 0;
            bool found = false;
            for (int u = m; u < n && !found; ++u)
                if (auto value = saved(u)) preferred = *value - raw[u], found = true;
            for (int u = k - 1; u >= 0 && !found; --u)
                if (auto value = saved(u)) preferred = *value - raw[u], found = true;
            double shift;
            if (lower + estimateMargin <= upper - estimateMargin)
                shift = std::min(std::max(preferred, lower + estimateMargin), upper - estimateMargin);
            else
                shift = (lower + upper) / 2;
            for (int r = k; r < m; ++r) out[r] = raw[r] + shift;
        }
        k = m;
    }
    return out;
}

std::map<HouseElement, double> nextValues(const MenuBarLayout& layout, const HouseTarget& given,
                                          const HousePlacementHistory& history) {
    const auto target = normalisedTarget(layout, given);
    const auto wrong = misplaced(layout, target);
    if (wrong.empty()) return {};
    const int n = static_cast<int>(layout.icons.size());

    const auto est = estimatedValues(layout);
    const auto known = knownValues(layout.icons, layout.ownItems, layout.iconPositions);
    std::vector<KnownValue> ownKnown;
    for (const auto& value : known)
        if (!value.icon) ownKnown.push_back(value);
    bool anyIconKnown = std::any_of(layout.iconPositions.begin(), layout.iconPositions.end(),
                                    [](const auto& v) { return v.has_value(); });
    std::vector<double> ownEst = est;
    if (anyIconKnown) {
        auto withoutSaved = layout;
        withoutSaved.iconPositions.assign(layout.iconPositions.size(), std::nullopt);
        ownEst = estimatedValues(withoutSaved);
    }

    const auto* buttons = layout.buttonsItem();
    const double buttonsValue = !buttons ? 0
                                : buttons->savedPosition
                                    ? *buttons->savedPosition
                                    : layout.screenMaxX - buttons->midX() - Placement::valueOffset;
    const std::optional<double> buttonsSaved = buttons ? buttons->savedPosition : std::nullopt;

    std::map<int, std::vector<HouseElement>> groups;
    for (const auto& element : wrong) {
        const int gap = element.house() ? dividerTargetGap(target.arrangement, *element.house())
                                        : target.items.at(*element.itemName()).cut;
        groups[gap].push_back(element);
    }

    std::map<HouseElement, double> values;
    for (auto& [g, elements] : groups) {
        std::vector<HousePlacementHistory::Bracket> brackets;
        for (const auto& element : elements)
            if (auto found = history.brackets.find(element); found != history.brackets.end())
                brackets.push_back(found->second);
        auto saved = [&](int i) -> std::optional<double> {
            if (i < 0 || i >= n) return std::nullopt;
            return layout.savedValue(i);
        };
        const bool useOwnOnly = !brackets.empty() && ((g >= 1 && saved(g - 1)) || (g < n && saved(g)));
        auto clamp = [](int i, double e, const std::vector<KnownValue>& values) {
            std::optional<double> leftSmallest, rightLargest;
            for (const auto& value : values) {
                if (value.cut <= i) leftSmallest = std::min(leftSmallest.value_or(value.value), value.value);
                else rightLargest = std::max(rightLargest.value_or(value.value), value.value);
            }
            if (leftSmallest) e = std::min(e, *leftSmallest - 0.5);
            if (rightLargest) e = std::max(e, *rightLargest + 0.5);
            return e;
        };
        auto value = [&](int i) {
            if (useOwnOnly) return clamp(i, ownEst[i], ownKnown);
            if (auto s = saved(i)) return *s;
            return clamp(i, est[i], known);
        };

        double left;
        if (g >= 1) left = value(g - 1);
        else if (n > 0) left = value(0) + 60;
        else left = buttonsValue + 60;
        double right;
        if (g < n) right = value(g);
        else if (buttons) right = buttonsValue;
        else right = left - 60;
        const bool bothSaved = !useOwnOnly && g >= 1 && g < n && saved(g - 1) && saved(g) && left > right;

        std::optional<double> smallestHere, largestHere;
        for (const auto& own : ownKnown) {
            if (own.cut != g) continue;
            smallestHere = std::min(smallestHere.value_or(own.value), own.value);
            largestHere = std::max(largestHere.value_or(own.value), own.value);
        }
        if (smallestHere) {
            if (right < *smallestHere) right = (right + *smallestHere) / 2;
            if (*largestHere < left) left = (left + *largestHere) / 2;
        }

        std::optional<double> maxLower, minUpper;
        for (const auto& bracket : brackets) {
            if (bracket.lower) maxLower = std::max(maxLower.value_or(*bracket.lower), *bracket.lower);
            if (bracket.upper) minUpper = std::min(minUpper.value_or(*bracket.upper), *bracket.upper);
        }
        double hi = left, lo = right;
        if (minUpper && *minUpper - 0.5 < hi) hi = *minUpper - 0.5;
        if (maxLower && *maxLower + 0.5 > lo) lo = *maxLower + 0.5;

        if (hi - lo < 2 && !(bothSaved && hi > lo)) {
            if (maxLower && minUpper) {
                lo = *maxLower + 0.5;
                hi = *maxLower + 2.5 >= *minUpper - 0.5 ? *maxLower + 2.5 : *minUpper - 0.5;
            } else if (maxLower) {
                lo = *maxLower + 0.5;
                hi = *maxLower + bracketReach;
            } else if (minUpper) {
                lo = *minUpper - bracketReach;
                hi = *minUpper - 0.5;
            } else {
                const double mid = (lo + hi) / 2;
                lo = mid - 1;
                hi = mid + 1;
            }
        }
        if (buttonsSaved && *buttonsSaved >= lo) {
            hi = std::max(hi, *buttonsSaved + 2.5);
            lo = *buttonsSaved + 0.5;
        }

        std::stable_sort(elements.begin(), elements.end(), [&](const HouseElement& a, const HouseElement& b) {
            const double sa = target.sectionKey(a), sb = target.sectionKey(b);
            if (sa != sb) return sa > sb;
            return target.rankKey(a) < target.rankKey(b);
        });
        const double step = (hi - lo) / (static_cast<double>(elements.size()) + 1);
        for (std::size_t k = 0; k < elements.size(); ++k) values[elements[k]] = hi - static_cast<double>(k + 1) * step;
    }
    return values;
}

std::map<int, double> nextWallValues(const MenuBarLayout& layout, const HouseArrangement& arrangement,
                                     const HousePlacementHistory& history) {
    std::map<int, double> result;
    for (const auto& [element, value] : nextValues(layout, HouseTarget(arrangement, {}), history))
        if (auto house = element.house()) result[*house] = value;
    return result;
}

}  // namespace HousePlacementPlanner

void HousePlacementHistory::record(const std::map<HouseElement, double>& written, const MenuBarLayout& layout,
                                   const HouseTarget& given) {
    const auto target = HousePlacementPlanner::normalisedTarget(layout, given);
    for (const auto& [element, value] : written) {
        if (auto house = element.house()) {
            const auto* divider = layout.dividerItem(*house);
            if (!divider) continue;
            narrowDivider(*house, layout.gap(divider->midX()), target.arrangement.boundary(*house), value);
            continue;
        }
        const auto& name = *element.itemName();
        const auto spot = target.items.find(name);
        const auto current = layout.ownItemSpot(name);
        if (spot == target.items.end() || !current) continue;
        const double landed = 1000.0 * current->cut - current->section;
        const double wanted = 1000.0 * spot->second.cut - spot->second.section;
        if (wanted == landed) continue;
        narrow(element, wanted > landed ? Landing::tooFarLeft : Landing::tooFarRight, value);
    }
}

}  // namespace kelvory
