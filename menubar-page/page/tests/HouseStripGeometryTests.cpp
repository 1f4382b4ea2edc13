/*
 * Checks how a strip of items is measured from left to right and how a point on it maps back to a
 * section. One strip of two houses serves both the measuring and the point lookup, so the edges in
 * the first test explain the points in the third. The last test builds its own strip, because it
 * needs a section change with no wall.
 */
#include <gtest/gtest.h>

#include "menubar-page/page/HouseStripGeometry.hpp"

namespace kelvory {
namespace {

HouseStripItem item(std::string id, HouseStripItem::Kind kind, int section) {
    return {std::move(id), std::move(kind), section, false, std::nullopt, std::nullopt};
}

// Start, two icons of house 2, wall 2, one icon of house 1, wall 1, one visible icon, buttons.
std::vector<HouseStripItem> twoHouseStrip() {
    const HouseStripItem::Icon icon{};
    return {item("start", HouseStripItem::Start{}, 2), item("a", icon, 2),
            item("b", icon, 2),                        item("wall.2", HouseStripItem::Wall{2}, 2),
            item("c", icon, 1),                        item("wall.1", HouseStripItem::Wall{1}, 1),
            item("d", icon, 0),                        item("buttons", HouseStripItem::Buttons{}, 0)};
}

TEST(HouseStripGeometryTest, MeasuresEachItemByKindAndGroupsRunsBetweenWallsIntoRegions) {
    const auto geometry = HouseStripGeometry::measure(twoHouseStrip(), 2);
    // Each minX is the sum of the widths before it: wall 2 starts at 4 + 28 + 28 = 60, and the
    // total is 152 + 63 = 215.
    EXPECT_EQ(geometry.widths, (std::vector<double>{4, 28, 28, 18, 28, 18, 28, 63}));
    EXPECT_EQ(geometry.minX, (std::vector<double>{0, 4, 32, 60, 78, 106, 124, 152}));
    EXPECT_EQ(geometry.width, 215);
    using Region = HouseStripGeometry::Region;
    // Start and walls lie outside the regions, so the first runs from 4 to 60; the buttons belong
    // to the last, which ends at 215.
    EXPECT_EQ(geometry.regions(), (std::vector<Region>{{0, 2, 4, 60}, {1, 1, 78, 106}, {2, 0, 124, 215}}));
    EXPECT_EQ(HouseStripGeometry::measure({}, 2).width, 0);
}

TEST(HouseStripGeometryTest, TheButtonsGrowWithTheHouses) {
    // From one house on, each further one adds 26: 37, 63 and, four houses later, 63 + 4 × 26 =
    // 167.
    const std::pair<int, double> table[] = {{0, 16}, {1, 37}, {2, 63}, {6, 167}};
    for (const auto& [houses, width] : table) EXPECT_EQ(HouseStripGeometry::buttonsWidth(houses), width) << houses;
}

TEST(HouseStripGeometryTest, TheSectionUnderAPointCountsAWallForTheHouseLeftOfItsMiddle) {
    const auto geometry = HouseStripGeometry::measure(twoHouseStrip(), 2);
    // Wall 1 spans 106 to 124, so its middle, 115, already counts for section 0.
    const std::pair<double, int> table[] = {
        {-5, 2},            // left of everything: the start belongs to the leftmost house
        {32, 2},            // an edge belongs to the item right of it
        {68, 2}, {69, 1},   // wall 2's middle is 69
        {106, 1},           // wall 1 begins here and its middle is right of it
        {115, 0}, {124, 0}, {214.9, 0}, {215, 0}, {400, 0},
    };
    for (const auto& [x, section] : table) EXPECT_EQ(geometry.sectionAt(x), section) << x;
}

TEST(HouseStripGeometryTest, ARegionAlsoBreaksWhereTheSectionChangesWithoutAWall) {
    std::vector<HouseStripItem> items = {item("start", HouseStripItem::Start{}, 1), item("x", HouseStripItem::Empty{}, 1),
                                         item("y", HouseStripItem::OwnIcon{"n"}, 0),
                                         item("buttons", HouseStripItem::Buttons{}, 0)};
    const auto geometry = HouseStripGeometry::measure(items, 1);
    using Region = HouseStripGeometry::Region;
    // x takes 4 to 32, y 32 to 60, and the buttons for one house add 37, which gives 97.
    EXPECT_EQ(geometry.regions(), (std::vector<Region>{{0, 1, 4, 32}, {1, 0, 32, 97}}));
    EXPECT_EQ(HouseStripGeometry::itemIndex("y", items), 2u);
    EXPECT_EQ(HouseStripGeometry::itemIndex("z", items), std::nullopt);
}

}  // namespace
}  // namespace kelvory
