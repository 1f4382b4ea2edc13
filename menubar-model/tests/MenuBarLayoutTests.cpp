/*
 * Tests how measured item positions on the bar become an arrangement and target spots, and how
 * landings narrow the search for a divider's value. The layout turns midpoints into gap numbers,
 * the dividers' gaps become cuts, and own icons get a spot made of gap, section and rank. Targets
 * then keep those spots consistent with their arrangement. Coordinates grow to the right while
 * section numbers grow to the left, which explains most of the expected orders.
 */
#include "menubar-model/MenuBarLayout.hpp"
#include "menubar-model/HousePlacementPlanner.hpp"

#include <gtest/gtest.h>

namespace kelvory {
namespace {

using Role = MenuBarOwnItem::Role;

// Icons 10 wide centred at the given midpoints.
std::vector<ItemSpan> iconsAt(std::initializer_list<double> midpoints) {
    std::vector<ItemSpan> spans;
    for (double m : midpoints) spans.push_back({m - 5, m + 5});
    return spans;
}

MenuBarOwnItem own(Role role, double midX, std::optional<double> saved = std::nullopt) {
    return {std::move(role), {midX - 4, midX + 4}, saved};
}

TEST(MenuBarLayout, GapCountsMidpointsStrictlyLeft) {
    // Gap n has n icons on its left. A point exactly on the midpoint at 30 does not count that
    // icon, so it is still in gap 1.
    MenuBarLayout layout{.icons = iconsAt({10, 30, 50})};
    EXPECT_EQ(layout.gap(30), 1);
    EXPECT_EQ(layout.gap(30.5), 2);
    EXPECT_EQ(layout.gap(5), 0);
    EXPECT_EQ(layout.gap(60), 3);
}

TEST(MenuBarLayout, SharedSpotGapsNeedTwoKnownNeighboursWithinAThousandth) {
    MenuBarLayout layout{.icons = iconsAt({10, 30, 50, 70, 90}),
                         .iconPositions = {100, 100.0005, std::nullopt, 80, 80}};
    // Gap 1 lies between 100 and 100.0005, gap 4 between two values of 80. Gaps 2 and 3 both touch
    // the unknown value and cannot be judged.
    EXPECT_EQ(layout.sharedSpotGaps(), (std::set<int>{1, 4}));
    MenuBarLayout single{.icons = iconsAt({10}), .iconPositions = {100}};
    EXPECT_TRUE(single.sharedSpotGaps().empty());
    // Fewer saved values than icons: the missing ones are unknown.
    MenuBarLayout shortList{.icons = iconsAt({10, 30, 50}), .iconPositions = {100, 100}};
    EXPECT_EQ(shortList.sharedSpotGaps(), (std::set<int>{1}));
}

TEST(MenuBarLayout, ArrangementFromTheDividers) {
    MenuBarLayout layout{.icons = iconsAt({10, 20, 30, 40, 50, 60})};
    layout.ownItems = {own(Role::divider(1), 35)};
    // Each requested house needs its divider; with divider 2 absent there is no partial result.
    // Zero houses need none, so the next call succeeds.
    EXPECT_EQ(layout.arrangement(2), std::nullopt);
    EXPECT_EQ(layout.arrangement(0), HouseArrangement(6, {}));
    // Divider 2 right of divider 1: treated as standing at divider 1's gap.
    layout.ownItems.push_back(own(Role::divider(2), 55));
    // Position 55 alone would give gap 5, but cuts may not rise, so it is held at the 3 of divider
    // 1.
    EXPECT_EQ(layout.arrangement(2), HouseArrangement(6, {3, 3}));
}

TEST(MenuBarLayout, OwnItemSpotCountsDividersRightOfIt) {
    MenuBarLayout layout{.icons = iconsAt({10, 20, 30, 40})};
    layout.ownItems = {own(Role::other("x"), 5), own(Role::divider(2), 25), own(Role::divider(1), 45),
                       own(Role::other("x"), 38)};
    // The spot reads gap, section, rank. Nothing stands left of 5, both dividers stand right of
    // it, and the rank is the midpoint itself. The second x would have given 3, 1, 38.
    EXPECT_EQ(layout.ownItemSpot("x"), (HouseItemSpot{0, 2, 5}));  // the first with the name
    EXPECT_EQ(layout.ownItemSpot("y"), std::nullopt);
}

TEST(HousePlacementPlanner, CurrentTargetSpotsOnlyOwnIconsLeftOfTheButtons) {
    MenuBarLayout layout{.icons = iconsAt({10, 20, 30, 40})};
    layout.ownItems = {own(Role::other("left"), 5), own(Role::divider(2), 15), own(Role::divider(1), 25),
                       own(Role::buttons(), 100), own(Role::other("right"), 120), own(Role::other(""), 35)};
    auto target = HousePlacementPlanner::currentTarget(layout, 2);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->arrangement, HouseArrangement(4, {2, 1}));
    // The icon at 120 is beyond the buttons at 100, and the one with an empty name has no key to
    // be stored under, so neither appears.
    EXPECT_EQ(target->items, (std::map<std::string, HouseItemSpot>{{"left", {0, 2, 5}}}));
    EXPECT_EQ(HousePlacementPlanner::currentTarget(layout, 3), std::nullopt);

    // Without a buttons item every named own icon gets a spot.
    layout.ownItems.erase(layout.ownItems.begin() + 3);
    target = HousePlacementPlanner::currentTarget(layout, 2);
    // The unnamed icon is still left out, so only "left" and "right" count.
    EXPECT_EQ(target->items.size(), 2u);
    EXPECT_EQ(target->items.at("right"), (HouseItemSpot{4, 0, 120}));
}

TEST(HouseTarget, NormalisesSpotsIntoTheirGapsSections) {
    HouseTarget target(HouseArrangement(6, {3, 3}), {{"far", {9, 0, 1}}, {"deep", {3, 5, 1}}, {"low", {-2, -1, 4}}});
    // The gap is limited to 0 through the icon count first, then the section to those that meet at
    // that gap; the rank is kept. Gap 3 holds both walls, so sections 0 to 2 are allowed and 5
    // becomes 2. At gap 0, left of both walls, only section 2 exists.
    EXPECT_EQ(target.items.at("far"), (HouseItemSpot{6, 0, 1}));
    EXPECT_EQ(target.items.at("deep"), (HouseItemSpot{3, 2, 1}));
    EXPECT_EQ(target.items.at("low"), (HouseItemSpot{0, 2, 4}));
    // Against a new arrangement.
    auto moved = HouseTarget::normalised(target, HouseArrangement(6, {4, 1}));
    // With cuts 4 and 1, gap 3 lies inside house 1, so section 2 is no longer possible there and
    // becomes 1.
    EXPECT_EQ(moved.items.at("deep"), (HouseItemSpot{3, 1, 1}));
}

TEST(HouseTarget, MovingAnOwnIconPutsItAfterWhatStandsAtTheHousesRightEnd) {
    HouseTarget target(HouseArrangement(6, {4, 1}), {{"a", {4, 1, 2.5}}, {"b", {4, 1, 7}}, {"c", {4, 0, 50}}});
    auto moved = target.movingOwnIcon("x", 1);
    // House 1 ends at gap 4. Among the spots in that gap and section the highest rank is 7, so x
    // gets 8; c has rank 50 but belongs to section 0 and is ignored.
    EXPECT_EQ(moved.items.at("x"), (HouseItemSpot{4, 1, 8}));
    EXPECT_EQ(target.movingOwnIcon("x", 0).items.at("x"), (HouseItemSpot{6, 0, 1}));
    // House 9 is limited to house 2, whose right end is gap 1. No spot is there yet, so the rank
    // starts at 1.
    EXPECT_EQ(target.movingOwnIcon("x", 9).items.at("x"), (HouseItemSpot{1, 2, 1}));
    // The moved icon's own spot counts when it is already there.
    EXPECT_EQ(moved.movingOwnIcon("x", 1).items.at("x"), (HouseItemSpot{4, 1, 9}));
}

TEST(HouseTarget, ElementsAtAGapStandByFallingSectionThenRank) {
    HouseTarget target(HouseArrangement(6, {3, 3}), {{"a", {3, 2, 1}}, {"b", {3, 0, 5}}, {"c", {3, 1, 2}}});
    // A house's divider closes it on the right: it follows the icons of its own section and
    // precedes those of the next lower one. Rank only orders icons within one section, which is
    // why b with 5 still comes last.
    EXPECT_EQ(target.elementsAtGap(3), (std::vector<HouseElement>{HouseElement::item("a"), HouseElement::divider(2),
                                                                  HouseElement::item("c"), HouseElement::divider(1),
                                                                  HouseElement::item("b")}));
    EXPECT_EQ(target.gapOf(HouseElement::divider(2)), 3);
    EXPECT_EQ(target.gapOf(HouseElement::divider(3)), std::nullopt);
    EXPECT_EQ(target.gapOf(HouseElement::item("z")), std::nullopt);
    EXPECT_EQ(target.sectionKey(HouseElement::item("z")), 0);
}

TEST(HousePlacementHistory, NarrowsBracketsFromLandings) {
    using Landing = HousePlacementHistory::Landing;
    HousePlacementHistory history;
    const auto e = HouseElement::item("x");
    history.narrow(e, Landing::tooFarLeft, 120);
    history.narrow(e, Landing::tooFarLeft, 150);
    // Higher values stand further left, so landing too far left gives an upper bound. The tighter
    // one stays: 150 after 120 changes nothing.
    EXPECT_EQ(history.brackets.at(e), (HousePlacementHistory::Bracket{std::nullopt, 120}));
    history.narrow(e, Landing::tooFarRight, 90);
    EXPECT_EQ(history.brackets.at(e), (HousePlacementHistory::Bracket{90, 120}));
    // A landing that is unknown or already in the wanted gap teaches nothing, so no bracket is
    // changed or even created for divider 1.
    const auto before = history;
    history.narrow(e, std::nullopt, 500);
    history.narrowDivider(1, 3, 3, 500);
    history.narrowDivider(1, std::nullopt, 3, 500);
    EXPECT_EQ(history, before);
    // Landing in gap 1 when 3 was wanted is too far left, so 280 becomes the upper bound.
    history.narrowDivider(2, 1, 3, 280);
    EXPECT_EQ(history.brackets.at(HouseElement::divider(2)), (HousePlacementHistory::Bracket{std::nullopt, 280}));
}

}  // namespace
}  // namespace kelvory
