/*
 * Checks how drags and arrow keys on the picture turn into arrangements. resolve() is tried by
 * itself first: from a drag, a target and a geometry it works out a new target or a section
 * without moving anything. Then dragChanged, dragEnded, drop and the key methods are run against a
 * real arranger, whose cuts tell what came of them. A cut is the number of icons left of a wall,
 * and the lists give house 1 first. While the arranger is placing icons, drags must have no
 * effect.
 */
#include <gtest/gtest.h>

#include "houses/tests/ArrangerTesting.hpp"
#include "menubar-page/page/MenuBarPicture.hpp"

namespace kelvory {
namespace {

using testing::ArrangerFixture;
using testing::readingOf;
using Phase = HouseArranger::Phase;
using Wall = HouseStripDrag::Wall;
using Icon = HouseStripDrag::Icon;
using OwnIcon = HouseStripDrag::OwnIcon;

// Eight icons, house 2 holds icons 0 and 1, house 1 icons 2 and 3; an own item sits between
// icons 4 and 5.
class MenuBarPictureTest : public ::testing::Test, protected ArrangerFixture {
protected:
    MenuBarPictureTest() : ArrangerFixture(2) {
        bar = readingOf(8, {4, 2});
        bar.own.push_back({MenuBarOwnItem::Role::other("kelvory.fans.readout"), {240, 260}, 150});
        show();
        picture = std::make_unique<MenuBarPicture>(arranger);
    }

    HouseTarget target() const { return *arranger->target(); }
    HouseStripGeometry geometry() const { return *picture->currentGeometry(); }
    // The id has to be in the strip, as the index is dereferenced unchecked. Positions come from
    // the current geometry, so they shift once a wall or icon has moved.
    double leftOf(const std::string& id) const {
        const auto g = geometry();
        return g.minX[*HouseStripGeometry::itemIndex(id, g.items)];
    }
    HouseStripDrag dragging(HouseStripDrag::Subject subject, double x) const { return {std::move(subject), {x, 40}, {}}; }
    std::vector<int> cuts() const { return target().arrangement.cuts(); }

    std::unique_ptr<MenuBarPicture> picture;
};

TEST_F(MenuBarPictureTest, AWallDroppedOnAnIconTakesTheGapLeftOfItAndStopsAtItsNeighbours) {
    ASSERT_EQ(*arranger->phase, Phase::ready);
    // A wall goes to the nearest gap within its range: one unit inside app6 is 1 from the gap on
    // its left and 27 from the next, hence cut 6. Wall 1 can't go below wall 2's cut, here 2, and
    // wall 2 can't go above wall 1's, here 4.
    const struct {
        int house;
        std::string at;
        std::vector<int> cuts;
    } table[] = {
        {1, "app6", {6, 2}},
        {1, "app3", {3, 2}},
        {1, "app0", {2, 2}},  // past wall 2: held at its gap
        {2, "app7", {4, 4}},  // past wall 1
        {2, "app0", {4, 0}},
    };
    for (const auto& row : table) {
        const auto resolution =
            MenuBarPicture::resolve(dragging(Wall{row.house}, leftOf(row.at) + 1), target(), geometry());
        ASSERT_TRUE(resolution.target) << row.house << " " << row.at;
        EXPECT_EQ(resolution.target->arrangement.cuts(), row.cuts) << row.house << " " << row.at;
        EXPECT_EQ(resolution.section, std::nullopt);
    }
}

TEST_F(MenuBarPictureTest, EqualDistancesGoToTheLeftCandidateAndAnAnchorStandsForThePointer) {
    const auto g = geometry();
    const double left = leftOf("app5"), right = leftOf("app6");
    // The pointer is 14 from either edge of the 28 wide app5, so cut 5 wins over cut 6.
    auto resolution = MenuBarPicture::resolve(dragging(Wall{1}, (left + right) / 2), target(), g);
    EXPECT_EQ(resolution.target->arrangement.cuts(), (std::vector<int>{5, 2}));
    // The pointer at 0 would hold wall 1 at cut 2, as the last case shows, so cut 7 can come from
    // the anchor alone.
    auto anchored = dragging(Wall{1}, 0);
    anchored.anchor = "app7";
    resolution = MenuBarPicture::resolve(anchored, target(), g);
    EXPECT_EQ(resolution.target->arrangement.cuts(), (std::vector<int>{7, 2}));
    anchored.anchor = "nothing";  // not found: the pointer counts again
    resolution = MenuBarPicture::resolve(anchored, target(), g);
    EXPECT_EQ(resolution.target->arrangement.cuts(), (std::vector<int>{2, 2}));
    EXPECT_EQ(MenuBarPicture::resolve(std::nullopt, target(), g), MenuBarPicture::Resolution{});
}

TEST_F(MenuBarPictureTest, DroppingAWallMovesItThroughTheArranger) {
    picture->dragChanged({leftOf("app6") + 1, 40}, Wall{1});
    EXPECT_EQ(picture->focusedWall, 1);
    ASSERT_TRUE(picture->drag);
    // The preview already shows the wall at its new place.
    const auto shown = picture->shown();
    ASSERT_TRUE(shown);
    const auto wallAt = HouseStripGeometry::itemIndex("wall.1", shown->geometry.items);
    const auto iconAt = HouseStripGeometry::itemIndex("app5", shown->geometry.items);
    ASSERT_TRUE(wallAt && iconAt);
    // Cut 6 puts icons 0 to 5 left of the wall, so it now follows app5 in the previewed strip.
    EXPECT_GT(*wallAt, *iconAt);

    picture->dragEnded({leftOf("app6") + 1, 40}, Wall{1}, target(), geometry());
    EXPECT_EQ(picture->drag, std::nullopt);
    EXPECT_EQ(cuts(), (std::vector<int>{6, 2}));
}

TEST_F(MenuBarPictureTest, AnIconTakesTheSectionUnderThePointerAndDroppingItWhereItIsChangesNothing) {
    // Ten units into app1 is 42, inside house 2's stretch from 4 to 60.
    const double intoHouse2 = leftOf("app1") + 10;
    auto resolution = MenuBarPicture::resolve(dragging(Icon{5, "app5"}, intoHouse2), target(), geometry());
    EXPECT_EQ(resolution.section, 2);
    const auto before = target();
    // Icon 1 is in house 2 already, so the drop must not even leave a draft.
    picture->drop(dragging(Icon{1, "app1"}, intoHouse2), target(), geometry());
    EXPECT_EQ(*arranger->draft, std::nullopt);
    EXPECT_EQ(target(), before);
    // An icon with index -1 has no place in the arrangement, so the drag resolves to nothing.
    EXPECT_EQ(MenuBarPicture::resolve(dragging(Icon{-1, "clock"}, intoHouse2), target(), geometry()),
              MenuBarPicture::Resolution{});

    picture->dragChanged({intoHouse2, 40}, Icon{5, "app5"});
    EXPECT_EQ(picture->shown()->highlightedSection, 2);
    picture->dragEnded({intoHouse2, 40}, Icon{5, "app5"}, target(), geometry());
    EXPECT_EQ(target().arrangement.section(5), 2);
}

TEST_F(MenuBarPictureTest, AnOwnIconDroppedOnItselfOrJustRightOfItStaysAndElsewhereMoves) {
    const std::string own = "own.kelvory.fans.readout";
    const auto g = geometry();
    const auto at = *HouseStripGeometry::itemIndex(own, g.items);
    // The second point is just inside app5, whose left gap is the place the own icon already has.
    for (const auto& x : {g.minX[at] + 1, g.minX[at + 1] + 1})
        EXPECT_EQ(MenuBarPicture::resolve(dragging(OwnIcon{"kelvory.fans.readout"}, x), target(), g).target, std::nullopt)
            << x;
    picture->dragEnded({leftOf("app1") + 1, 40}, OwnIcon{"kelvory.fans.readout"}, target(), g);
    const auto spot = target().items.at("kelvory.fans.readout");
    // One icon, app0, is left of the new spot.
    EXPECT_EQ(spot.cut, 1);
    EXPECT_EQ(cuts(), (std::vector<int>{4, 2}));  // only it moves
}

TEST_F(MenuBarPictureTest, ArrowKeysAreConsumedEvenAtTheEndOfTheWallsRange) {
    // Wall 2 starts at cut 2, so two steps reach 0. The third has nowhere to go but still returns
    // true, which marks the key as handled.
    EXPECT_TRUE(picture->nudgeKey(2, -1));
    EXPECT_TRUE(picture->nudgeKey(2, -1));
    EXPECT_TRUE(picture->nudgeKey(2, -1));  // already at the far left
    EXPECT_EQ(cuts(), (std::vector<int>{4, 0}));
    picture->adjustWall(1, MenuBarPicture::AdjustDirection::increment);
    // The other direction changes nothing, so cut 5 comes from the increment alone.
    picture->adjustWall(1, MenuBarPicture::AdjustDirection::other);
    EXPECT_EQ(cuts(), (std::vector<int>{5, 0}));
    picture->adjustWall(1, MenuBarPicture::AdjustDirection::decrement);
    EXPECT_EQ(cuts(), (std::vector<int>{4, 0}));
}

TEST_F(MenuBarPictureTest, ADragWhileTheArrangerIsPlacingLeavesThePictureAndTheBarAlone) {
    // Leaves the cuts at 6 and 2. In the ready phase, dropping wall 2 on app7 would take it to
    // wall 1's cut, 6, so an unchanged target shows that the drag was ignored.
    arranger->moveWall(1, 6);
    ASSERT_TRUE(dispatch.fastForwardUntil([&] { return !placer->placed.empty(); }, 5));
    ASSERT_EQ(*arranger->phase, Phase::placing);
    const auto before = target();
    const auto g = geometry();
    picture->dragChanged({leftOf("app7") + 1, 40}, Wall{2});
    EXPECT_EQ(picture->drag, std::nullopt);
    EXPECT_EQ(picture->focusedWall, std::nullopt);
    // Called although no drag was begun, because the end of a gesture must be ignored as well as
    // its changes.
    picture->dragEnded({leftOf("app7") + 1, 40}, Wall{2}, before, g);
    EXPECT_EQ(target(), before);
}

}  // namespace
}  // namespace kelvory
