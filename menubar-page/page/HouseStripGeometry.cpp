/*
 * Lays the items of a strip side by side from x = 0 and answers questions about the result.
 * Measuring asks for each item's width, which for the house buttons depends on the number of
 * houses. The lookups take the items, left edges and widths as separate lists, so they also work
 * on positions that weren't measured here; the lists must run in parallel, and the shortest one
 * sets the limit.
 */
#include "menubar-page/page/HouseStripGeometry.hpp"

#include <algorithm>

namespace kelvory {

// Three houses give 63 + 10 + 16 = 89. Zero or a negative count leaves just the 16.
double HouseStripGeometry::buttonsWidth(int houseCount) {
    const int n = std::max(houseCount, 0);
    return 21.0 * n + 5.0 * std::max(n - 1, 0) + 16;
}

double HouseStripGeometry::itemWidth(const HouseStripItem& item, int houseCount) {
    struct Width {
        int houseCount;
        double operator()(const HouseStripItem::Wall&) const { return wallWidth; }
        double operator()(const HouseStripItem::Icon&) const { return cellWidth; }
        double operator()(const HouseStripItem::OwnIcon&) const { return cellWidth; }
        double operator()(const HouseStripItem::Empty&) const { return cellWidth; }
        double operator()(const HouseStripItem::Start&) const { return startWidth; }
        double operator()(const HouseStripItem::Buttons&) const { return buttonsWidth(houseCount); }
    };
    return std::visit(Width{houseCount}, item.kind);
}

HouseStripGeometry HouseStripGeometry::measure(std::vector<HouseStripItem> items, int houseCount) {
    HouseStripGeometry geometry;
    double x = 0;
    for (const auto& item : items) {
        const double w = itemWidth(item, houseCount);
        geometry.minX.push_back(x);
        geometry.widths.push_back(w);
        x += w;
    }
    geometry.width = x;
    // Moved only after the loop, which still reads the items.
    geometry.items = std::move(items);
    return geometry;
}

std::vector<HouseStripGeometry::Region> HouseStripGeometry::regions(const std::vector<HouseStripItem>& items,
                                                                    const std::vector<double>& minX,
                                                                    const std::vector<double>& widths) {
    std::vector<Region> result;
    bool fresh = true;
    const std::size_t count = std::min({items.size(), minX.size(), widths.size()});
    for (std::size_t i = 0; i < count; ++i) {
        const auto& item = items[i];
        // A start item is left out of the regions but doesn't end one, whereas a wall forces a new
        // region even if the section stays the same.
        if (std::holds_alternative<HouseStripItem::Start>(item.kind)) continue;
        if (std::holds_alternative<HouseStripItem::Wall>(item.kind)) {
            fresh = true;
            continue;
        }
        const double right = minX[i] + widths[i];
        if (fresh || result.empty() || result.back().section != item.section)
            result.push_back({static_cast<int>(result.size()), item.section, minX[i], right});
        else
            result.back().maxX = right;
        fresh = false;
    }
    return result;
}

int HouseStripGeometry::sectionAt(double x, const std::vector<HouseStripItem>& items, const std::vector<double>& minX,
                                  const std::vector<double>& widths) {
    const std::size_t count = std::min({items.size(), minX.size(), widths.size()});
    for (std::size_t i = 0; i < count; ++i) {
        if (!(minX[i] + widths[i] > x)) continue;
        const auto* wall = std::get_if<HouseStripItem::Wall>(&items[i].kind);
        if (!wall) return items[i].section;
        // The middle of a wall divides two houses: for house 2 with a wall from 100 to 110, x =
        // 104 gives 2 and x = 105 gives 1.
        return minX[i] + widths[i] / 2 > x ? wall->house : wall->house - 1;
    }
    // Right of the last item, or with no items, the section is 0.
    return 0;
}

std::optional<std::size_t> HouseStripGeometry::itemIndex(const std::string& id,
                                                         const std::vector<HouseStripItem>& items) {
    for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i].id == id) return i;
    return std::nullopt;
}

}  // namespace kelvory
