#include "menubar-model/HousePlacementPlanner.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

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

namespace {

// The estimates of every house-able icon, with `extra` known values besides the layout's own.
std::vector<double> estimatesWith(const MenuBarLayout& layout, const std::vector<KnownValue>& extra) {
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

    auto known = knownValues(layout.icons, layout.ownItems, layout.iconPositions);
    known.insert(known.end(), extra.begin(), extra.end());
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

// Values that stood in a gap of this bar in earlier rounds (the history's measurements of a bar
// with as many icons), as known values without an icon.
std::vector<KnownValue> measuredValues(const MenuBarLayout& layout, const HousePlacementHistory& history) {
    std::vector<KnownValue> values;
    const int n = static_cast<int>(layout.icons.size());
    for (const auto& measured : history.measured)
        if (measured.iconCount == n) values.push_back({measured.gap, measured.value, std::nullopt});
    return values;
}

// How far past a measured value a saved value it contradicts is taken to stand.
constexpr double contradictedMargin = 0.5;

// The layout with every other application's saved value made to agree with the measured ones:
// a value left of an icon must be greater than the icon's, one right of it smaller. A value a
// measurement contradicts was off, most likely by a little: `moved`, it is taken to stand just
// past what was measured (an estimate, no longer a bound), else it is left out; it is left out
// too when moving it contradicts another measurement.
MenuBarLayout withoutContradictedValues(const MenuBarLayout& layout, const std::vector<KnownValue>& measured,
                                        bool moved) {
    auto result = layout;
    for (int i = 0; i < static_cast<int>(result.iconPositions.size()); ++i) {
        auto& saved = result.iconPositions[static_cast<std::size_t>(i)];
        if (!saved) continue;
        for (const auto& value : measured) {
            if (value.icon || !moved) continue;
            if (value.cut <= i && !(*saved < value.value)) *saved = value.value - contradictedMargin;
            else if (value.cut > i && !(*saved > value.value)) *saved = value.value + contradictedMargin;
        }
        for (const auto& value : measured) {
            if (value.icon) continue;
            if ((value.cut <= i && !(*saved < value.value)) || (value.cut > i && !(*saved > value.value))) {
                saved.reset();
                break;
            }
        }
    }
    return result;
}

// The bounds that measured values set on any value for gap g: it must be greater than every
// value measured right of the gap and smaller than every one measured left of it. Each bound
// comes with the gap where it was measured.
struct HardBounds {
    std::optional<double> lower, upper;
    int lowerGap = 0, upperGap = 0;
};

HardBounds hardBounds(int g, const std::vector<KnownValue>& measured) {
    HardBounds bounds;
    for (const auto& value : measured) {
        if (value.icon) continue;
        if (value.cut > g && (!bounds.lower || value.value > *bounds.lower ||
                              (value.value == *bounds.lower && value.cut < bounds.lowerGap))) {
            bounds.lower = value.value;
            bounds.lowerGap = value.cut;
        }
        if (value.cut < g && (!bounds.upper || value.value < *bounds.upper ||
                              (value.value == *bounds.upper && value.cut > bounds.upperGap))) {
            bounds.upper = value.value;
            bounds.upperGap = value.cut;
        }
    }
    return bounds;
}

// A typical difference between the values of neighbouring icons: from the two measured values
// that lie furthest apart in gaps, else from the estimates, else an icon's width.
double valueStep(const std::vector<KnownValue>& measured, const std::vector<double>& estimates) {
    const KnownValue* leftmost = nullptr;
    const KnownValue* rightmost = nullptr;
    for (const auto& value : measured) {
        if (value.icon) continue;
        if (!leftmost || value.cut < leftmost->cut) leftmost = &value;
        if (!rightmost || value.cut > rightmost->cut) rightmost = &value;
    }
    if (leftmost && rightmost && rightmost->cut > leftmost->cut && leftmost->value > rightmost->value)
        return std::max(2.0, (leftmost->value - rightmost->value) / (rightmost->cut - leftmost->cut));
    if (estimates.size() >= 2 && estimates.front() > estimates.back())
        return std::max(2.0, (estimates.front() - estimates.back()) / static_cast<double>(estimates.size() - 1));
    return 30;
}

// Once rounds have measured where values land, an icon without a saved value between two known
// values is put at its share of the way between them by position (saved values at their icons,
// measured ones between the icons around their gap): rank, not the width of the icons, is what
// other applications' values follow when they were not placed by macOS.
void interpolateUnknown(std::vector<double>& estimates, const MenuBarLayout& layout, const std::vector<KnownValue>& known) {
    struct Point {
        double at;
        double value;
    };
    std::vector<Point> points;
    for (const auto& value : known) points.push_back({value.icon ? *value.icon : value.cut - 0.5, value.value});
    for (int i = 0; i < static_cast<int>(estimates.size()); ++i) {
        if (layout.savedValue(i)) continue;
        std::optional<Point> left, right;
        for (const auto& point : points) {
            if (point.at < i && (!left || point.at > left->at || (point.at == left->at && point.value < left->value)))
                left = point;
            if (point.at > i && (!right || point.at < right->at || (point.at == right->at && point.value > right->value)))
                right = point;
        }
        if (!left || !right || !(left->value > right->value)) continue;
        estimates[static_cast<std::size_t>(i)] =
            left->value - (i - left->at) / (right->at - left->at) * (left->value - right->value);
    }
}

// How far from a saved neighbour's value a first try goes when the other neighbour's is unknown.
constexpr double nearKnownNeighbour = 4;

// How far apart elements that share a gap are written around a value known to stand there.
constexpr double hairBetween = 0.05;

// The landings of the group's elements that missed their gap on one side, over every round on a
// bar of as many icons.
int groupMisses(const HousePlacementHistory& history, const std::vector<HouseElement>& elements, int side,
                int iconCount) {
    int count = 0;
    for (const auto& entry : history.measured)
        if (entry.side == side && entry.iconCount == iconCount && entry.element &&
            std::find(elements.begin(), elements.end(), *entry.element) != elements.end())
            ++count;
    return count;
}

// For how many rounds in a row the group's latest misses landed on one side.
int missStreak(const HousePlacementHistory& history, const std::vector<HouseElement>& elements, int iconCount) {
    int side = 0, entries = 0;
    for (auto entry = history.measured.rbegin(); entry != history.measured.rend(); ++entry) {
        if (entry->iconCount != iconCount || !entry->element ||
            std::find(elements.begin(), elements.end(), *entry->element) == elements.end())
            continue;
        if (entry->side == 0 || (side != 0 && entry->side != side)) break;
        side = entry->side;
        ++entries;
    }
    const int perRound = std::max(1, static_cast<int>(elements.size()));
    return (entries + perRound - 1) / perRound;
}

// A value that an earlier round saw standing in gap g of this bar, well inside what is measured
// around it (the latest such one): writing it again lands there again.
std::optional<double> valueThatLanded(const HousePlacementHistory& history, int iconCount, int g,
                                      const HardBounds& bounds) {
    for (auto entry = history.measured.rbegin(); entry != history.measured.rend(); ++entry) {
        if (entry->iconCount != iconCount || entry->gap != g) continue;
        const double v = entry->value;
        if (bounds.lower && !(v > *bounds.lower + hairBetween * 4)) continue;
        if (bounds.upper && !(v < *bounds.upper - hairBetween * 4)) continue;
        return v;
    }
    return std::nullopt;
}

std::vector<std::pair<int, double>> savedByIcon(const MenuBarLayout& layout) {
    std::vector<std::pair<int, double>> result;
    for (int i = 0; i < static_cast<int>(layout.icons.size()); ++i)
        if (auto value = layout.savedValue(i)) result.emplace_back(i, *value);
    return result;
}

// The share of the bracket by which a search closes in on a saved neighbour's value.
constexpr double closingShare = 0.1;

// How close misses on one side come to a saved value before it stops bounding the search.
constexpr double stalePressure = 5;

// Where to write a group that has missed its gap before. The measurements bound it for certain;
// other applications' saved values that nothing contradicted narrow that further. Between two
// ends it goes to the estimate kept a share clear of either end (the share grows after the
// second miss, so a wrong estimate cannot hold the search at one end); beyond a single end it
// reaches three times as far with every miss on that side.
struct Search {
    HardBounds bounds;
    double margin = 0.5;
    std::vector<std::pair<int, double>> saved;    // other applications' saved values by icon
    double left = 0, right = 0;                   // the estimates of those icons
    double step = 30;                             // between neighbouring icons' values
    int missesLeft = 0, missesRight = 0;          // landings too far left and too far right
    int streak = 0;                               // rounds in a row the latest misses landed on one side
    bool savedHeld = false;                       // no measurement has contradicted a saved value
};

std::pair<double, double> searchAfterMiss(int g, const Search& search) {
    auto bounds = search.bounds;
    const double margin = search.margin;
    // Saved values narrow only from inside what is measured, each at its icon's place, and not
    // once landings on one side keep pressing against one: it may be stale. While no saved value
    // has proved off, that takes a round longer.
    const auto pressed = [&](int misses, std::optional<double> measured, double value) {
        return misses >= (search.savedHeld ? 3 : 2) && measured && std::abs(value - *measured) < stalePressure;
    };
    // They must stand clear of a measured end: a margin while every measurement agreed with
    // them, twice that once one proved off.
    const double clear = search.savedHeld ? margin : 2 * margin;
    bool lowerSaved = false, upperSaved = false;
    for (const auto& [at, value] : search.saved) {
        if (!pressed(search.missesLeft, search.bounds.upper, value) && at > g - 0.5 && (!bounds.lower || value > *bounds.lower) &&
            (!bounds.upper || value < *bounds.upper - clear)) {
            bounds.lower = value;
            bounds.lowerGap = at + 1;
            lowerSaved = true;
        }
    }
    for (const auto& [at, value] : search.saved) {
        if (!pressed(search.missesRight, search.bounds.lower, value) && at < g && (!bounds.upper || value < *bounds.upper) && (!bounds.lower || value > *bounds.lower + clear)) {
            bounds.upper = value;
            bounds.upperGap = at;
            upperSaved = true;
        }
    }
    const double estimate = (search.left + search.right) / 2;
    const double spread = std::max(1.0, (search.left - search.right) / 2);
    if (bounds.lower && bounds.upper) {
        const double span = *bounds.upper - *bounds.lower;
        // One neighbour's saved value bounds the gap and the far end was measured: the gap
        // starts at that value, so the next try closes in on it by a share of the bracket
        // rather than halving towards the far end, where nothing points.
        const bool upperNeighbour = upperSaved && bounds.upperGap == g - 1 && !(lowerSaved && bounds.lowerGap == g + 1);
        const bool lowerNeighbour = lowerSaved && bounds.lowerGap == g + 1 && !(upperSaved && bounds.upperGap == g - 1);
        if (upperNeighbour || lowerNeighbour) {
            const double guess = upperNeighbour ? *bounds.upper - closingShare * span : *bounds.lower + closingShare * span;
            const double half = closingShare * span / 2;
            return {guess - half, guess + half};
        }
        const double across = std::max(1, bounds.lowerGap - bounds.upperGap);
        const double byRank = *bounds.upper - (g - bounds.upperGap) * span / across;
        double guess = estimate > *bounds.lower && estimate < *bounds.upper ? estimate : byRank;
        // The guess keeps a share clear of either end, a larger one the longer misses keep
        // landing on one side: by then the estimate is plainly off, and halving is surest.
        const double keep = search.streak >= 3                                ? 0.5
                            : search.streak == 2                              ? 0.3
                            : search.missesLeft + search.missesRight >= 2 ? 0.2
                                                                              : 0.1;
        guess = std::clamp(guess, *bounds.lower + keep * span, *bounds.upper - keep * span);
        const double half = std::min(span * 0.2, spread);
        return {std::max(guess - half, *bounds.lower + margin), std::min(guess + half, *bounds.upper - margin)};
    }
    if (bounds.lower) {
        const double reach = std::max(search.step * std::max(0.5, bounds.lowerGap - g - 0.5), 1.0) *
                             std::pow(3.0, std::max(0, search.missesRight - 1));
        const double guess = search.missesRight == 0 && estimate > *bounds.lower + margin ? estimate : *bounds.lower + reach;
        const double half = std::min(reach / 2, spread);
        return {std::max(guess - half, *bounds.lower + margin), std::max(guess + half, *bounds.lower + margin + 2)};
    }
    if (bounds.upper) {
        const double reach = std::max(search.step * std::max(0.5, g - bounds.upperGap - 0.5), 1.0) *
                             std::pow(3.0, std::max(0, search.missesLeft - 1));
        const double guess = search.missesLeft == 0 && estimate < *bounds.upper - margin ? estimate : *bounds.upper - reach;
        const double half = std::min(reach / 2, spread);
        return {std::min(guess - half, *bounds.upper - margin - 2), std::min(guess + half, *bounds.upper - margin)};
    }
    return {estimate - spread, estimate + spread};
}

}  // namespace

std::vector<double> estimatedValues(const MenuBarLayout& layout) { return estimatesWith(layout, {}); }

std::map<HouseElement, double> nextValues(const MenuBarLayout& given, const HouseTarget& givenTarget,
                                          const HousePlacementHistory& history) {
    const auto target = normalisedTarget(given, givenTarget);
    const auto wrong = misplaced(given, target);
    if (wrong.empty()) return {};
    const int n = static_cast<int>(given.icons.size());

    // Earlier rounds measured where values land; saved values of other applications that
    // contradict them are stale and left out.
    const auto fromHistory = measuredValues(given, history);
    auto measured = knownValues(given.icons, given.ownItems, {});
    measured.insert(measured.end(), fromHistory.begin(), fromHistory.end());
    const auto layout = withoutContradictedValues(given, measured, true);
    const auto consistent = withoutContradictedValues(given, measured, false);

    auto est = estimatesWith(layout, fromHistory);
    auto known = knownValues(layout.icons, layout.ownItems, layout.iconPositions);
    known.insert(known.end(), fromHistory.begin(), fromHistory.end());
    if (!fromHistory.empty()) interpolateUnknown(est, layout, known);
    std::vector<KnownValue> ownKnown;
    for (const auto& value : known)
        if (!value.icon) ownKnown.push_back(value);

    const auto* buttons = layout.buttonsItem();
    const double buttonsValue = !buttons ? 0
                                : buttons->savedPosition
                                    ? *buttons->savedPosition
                                    : layout.screenMaxX - buttons->midX() - Placement::valueOffset;
    const bool buttonsSaved = buttons && buttons->savedPosition;
    const double buttonsSavedValue = buttonsSaved ? *buttons->savedPosition : 0;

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
        const bool bothSaved = g >= 1 && g < n && saved(g - 1) && saved(g) && left > right;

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

        // What is known for certain: the measured values around the gap and the brackets.
        auto bounds = hardBounds(g, measured);
        for (const auto& bracket : brackets) {
            if (bracket.lower && (!bounds.lower || *bracket.lower > *bounds.lower)) {
                bounds.lower = bracket.lower;
                bounds.lowerGap = g + 1;
            }
            if (bracket.upper && (!bounds.upper || *bracket.upper < *bounds.upper)) {
                bounds.upper = bracket.upper;
                bounds.upperGap = g - 1;
            }
        }
        // Measurements that contradict each other (an icon came or went) bound nothing.
        if (bounds.lower && bounds.upper && !(*bounds.upper > *bounds.lower)) bounds = {};
        const double margin = bounds.lower && bounds.upper ? std::min(0.5, (*bounds.upper - *bounds.lower) / 4) : 0.5;

        double hi = left, lo = right;
        // Misses count in rounds: elements that share a gap miss together.
        const int perRound = static_cast<int>(elements.size());
        const int missesLeft = (groupMisses(history, elements, -1, n) + perRound - 1) / perRound,
                  missesRight = (groupMisses(history, elements, 1, n) + perRound - 1) / perRound;
        if (const auto hit = valueThatLanded(history, n, g, bounds)) {
            // A value already stood in this gap: the group goes around it, a hair apart.
            hi = *hit + hairBetween * static_cast<double>(elements.size() + 1) / 2;
            lo = *hit - hairBetween * static_cast<double>(elements.size() + 1) / 2;
        } else if (missesLeft + missesRight > 0 || !brackets.empty()) {
            std::tie(lo, hi) = searchAfterMiss(g, {.bounds = bounds,
                                                   .margin = margin,
                                                   .saved = savedByIcon(consistent),
                                                   .left = left,
                                                   .right = right,
                                                   .step = std::min(valueStep(measured, est), valueStep({}, est)),
                                                   .missesLeft = missesLeft,
                                                   .missesRight = missesRight,
                                                   .streak = missStreak(history, elements, n),
                                                   .savedHeld = consistent.iconPositions == given.iconPositions});
        } else {
            // With one neighbour's value saved and the other's only estimated, the first try
            // stays within a few points of the saved one: the estimate is the far less sure of
            // the two, and a saved value may be a little stale.
            const bool leftKnown = g >= 1 && saved(g - 1), leftUnknown = g >= 1 && !saved(g - 1);
            const bool rightKnown = g < n ? saved(g).has_value() : buttonsSaved, rightUnknown = g < n && !saved(g);
            const double near = nearKnownNeighbour * static_cast<double>(elements.size() + 1);
            if (rightKnown && leftUnknown && hi - lo > near) hi = lo + near;
            if (leftKnown && rightUnknown && hi - lo > near) lo = hi - near;
            bool pinned = false;
            if (bounds.upper && *bounds.upper - margin < hi) hi = *bounds.upper - margin, pinned = true;
            if (bounds.lower && *bounds.lower + margin > lo) lo = *bounds.lower + margin, pinned = true;
            const bool narrow = hi - lo < 2 && !(bothSaved && hi > lo);
            if (narrow && pinned && bounds.lower && bounds.upper) {
                lo = *bounds.lower + margin;
                hi = *bounds.upper - margin;
            } else if (narrow) {
                const double mid = (lo + hi) / 2;
                lo = mid - 1;
                hi = mid + 1;
                if (bounds.upper && hi > *bounds.upper - margin) hi = *bounds.upper - margin, lo = hi - 2;
                if (bounds.lower && lo < *bounds.lower + margin) lo = *bounds.lower + margin, hi = std::max(hi, lo + 2);
            }
        }
        if (buttonsSaved && buttonsSavedValue >= lo) {
            hi = std::max(hi, buttonsSavedValue + 2.5);
            lo = buttonsSavedValue + 0.5;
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

std::optional<int> sharedSpotGap(const MenuBarLayout& layout, const HouseTarget& given,
                                 const HousePlacementHistory& history) {
    // Two neighbours share a spot when their saved values say so, or when values measured on
    // both sides of the gap between them leave no room for another.
    auto shared = layout.sharedSpotGaps();
    auto measured = knownValues(layout.icons, layout.ownItems, {});
    const auto fromHistory = measuredValues(layout, history);
    measured.insert(measured.end(), fromHistory.begin(), fromHistory.end());
    const int n = static_cast<int>(layout.icons.size());
    for (int g = 1; g < n; ++g) {
        const auto bounds = hardBounds(g, measured);
        if (bounds.lower && bounds.upper && *bounds.upper - *bounds.lower <= 2 * sharedSpotTolerance) shared.insert(g);
    }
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
    const int iconCount = static_cast<int>(layout.icons.size());
    auto measure = [&](const HouseElement& element, const MenuBarOwnItem& item, double value, int side) {
        // What macOS placed by is the value it holds for the item; the written one if it has none.
        measured.push_back({item.savedPosition.value_or(value), layout.gap(item), iconCount, element, side});
    };
    for (const auto& [element, value] : written) {
        if (auto house = element.house()) {
            const auto* divider = layout.dividerItem(*house);
            if (!divider) continue;
            const int landed = layout.gap(*divider), wanted = target.arrangement.boundary(*house);
            narrowDivider(*house, landed, wanted, value);
            measure(element, *divider, value, landed > wanted ? 1 : landed < wanted ? -1 : 0);
            continue;
        }
        const auto& name = *element.itemName();
        const auto spot = target.items.find(name);
        const auto current = layout.ownItemSpot(name);
        if (spot == target.items.end() || !current) continue;
        const double landed = 1000.0 * current->cut - current->section;
        const double wanted = 1000.0 * spot->second.cut - spot->second.section;
        measure(element, *layout.ownItem(name), value, landed > wanted ? 1 : landed < wanted ? -1 : 0);
        if (wanted == landed) continue;
        narrow(element, wanted > landed ? Landing::tooFarLeft : Landing::tooFarRight, value);
    }
}

}  // namespace kelvory
