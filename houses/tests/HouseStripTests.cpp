/*
 * Checks what HouseStrip derives from an arranger for the picture of the menu bar: the row of
 * items, the elements a draft changes, and the texts about icons behind the notch. A test
 * describes a bar with readingOf, adjusts it, and calls show() before it asks the arranger for
 * anything. Sections are numbered from the buttons outwards: 0 lies next to them and belongs to no
 * house, and section n belongs to houses()[n - 1].
 */
#include <gtest/gtest.h>

#include "platform/ui/SystemSymbols.hpp"

#include "houses/HouseStrip.hpp"
#include "houses/tests/ArrangerTesting.hpp"

namespace kelvory {
namespace {

using testing::ArrangerFixture;
using testing::otherIcon;
using testing::readingOf;

std::vector<std::string> ids(const std::vector<HouseStripItem>& items) {
    std::vector<std::string> result;
    for (const auto& item : items) result.push_back(item.id);
    return result;
}

class HouseStripTest : public ::testing::Test, protected ArrangerFixture {
protected:
    // Eight icons with walls at cuts 4 and 2: icons 0 and 1 are in section 2, icons 2 and 3 in
    // section 1, and icons 4 to 7 in section 0.
    HouseStripTest() : ArrangerFixture(2) { bar = readingOf(8, {4, 2}); }
};

TEST_F(HouseStripTest, AStripOfNothingButTheButtons) {
    bar = readingOf(0, {});
    show();
    // The target is built by hand with no icons and no cuts; section 0 still gets its placeholder,
    // so the strip is not left bare between start and buttons.
    const auto items = HouseStrip::stripItems(HouseTarget(HouseArrangement(0, {}), {}), *arranger);
    EXPECT_EQ(ids(items), (std::vector<std::string>{"start", "empty.0", "buttons"}));
    EXPECT_EQ(items[1].kind, HouseStripItem::Kind(HouseStripItem::Empty{}));
}

TEST_F(HouseStripTest, EmptyHousesGetAPlaceholderBeforeTheirWallAndItemsRightOfTheButtonsAreMarked) {
    // Wall 1 stands after two icons and wall 2 after none, so house 2 is empty and gets the
    // placeholder, while app0 and app1 fall to house 1.
    bar = readingOf(4, {2, 0});
    bar.icons.push_back(otherIcon("clock", 1100, MenuBarIconPlacement::rightOfButtons));
    bar.own.push_back({MenuBarOwnItem::Role::other(""), {700, 720}, std::nullopt});
    bar.own.push_back({MenuBarOwnItem::Role::other("kelvory.fans.readout"), {1050, 1080}, 150});
    show();
    const auto items = HouseStrip::stripItems(*arranger->target(), *arranger);
    EXPECT_EQ(ids(items), (std::vector<std::string>{"start", "empty.2", "wall.2", "app0", "app1", "wall.1", "app2",
                                                    "app3", "own.unnamed.0", "buttons", "own.kelvory.fans.readout",
                                                    "clock"}));
    // Runs parallel to the id list above. A wall counts towards the house it ends: wall.2 has
    // section 2 and wall.1 section 1.
    struct Expected {
        int section;
        bool right;
    } expected[] = {{2, false}, {2, false}, {2, false}, {1, false}, {1, false}, {1, false},
                    {0, false}, {0, false}, {0, true},  {0, false}, {0, true},  {0, true}};
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].section, expected[i].section) << items[i].id;
        EXPECT_EQ(items[i].rightOfButtons, expected[i].right) << items[i].id;
    }
    EXPECT_EQ(items[2].kind, HouseStripItem::Kind(HouseStripItem::Wall{2}));
    // Wall 2 reports its own cut, 0, as the place for a drop. The clock, right of the buttons,
    // offers no cut at all.
    EXPECT_EQ(items[2].dropCut, 0);
    EXPECT_EQ(items[3].dropSlot, (HouseItemSpot{0, 1, 1e9}));
    EXPECT_EQ(items[11].dropCut, std::nullopt);
}

TEST_F(HouseStripTest, PendingAreTheWallsAndIconsTheDraftMovesAndAnyHouseItAdds) {
    show();
    EXPECT_TRUE(HouseStrip::pendingElements(*arranger).empty());
    // Wall 1 goes from cut 4 to 6. Icons 4 and 5 change house through this, yet only the divider
    // is pending, since the icons themselves stay put.
    arranger->moveWall(1, 6);
    EXPECT_EQ(HouseStrip::pendingElements(*arranger), (std::set<HouseElement>{HouseElement::divider(1)}));
    arranger->placeOwnIcon("kelvory.keepawake", 1, 2, 0);
    EXPECT_EQ(HouseStrip::pendingElements(*arranger),
              (std::set<HouseElement>{HouseElement::divider(1), HouseElement::item("kelvory.keepawake")}));

    // Cuts 4 and 2 equal the bar's, so only the third wall, which the bar doesn't have yet, is
    // pending.
    arranger->draft.set(HouseTarget(HouseArrangement(8, {4, 2, 0}), {}));
    EXPECT_EQ(HouseStrip::pendingElements(*arranger), (std::set<HouseElement>{HouseElement::divider(3)}));
    arranger->draft.set(HouseTarget(HouseArrangement(7, {1, 0}), {}));  // made against other icons
    EXPECT_TRUE(HouseStrip::pendingElements(*arranger).empty());
}

TEST_F(HouseStripTest, TheShortfallIsRoundedUpToFivePoints) {
    auto layout = readingOf(8, {4, 2});
    layout.visibleMinX = 500;
    // With the visible part starting at 500, an icon at 493 is 7 points short and gives 10, one at
    // 490 is exactly 10 short and stays 10, and one at 510 gives 0 rather than a negative number.
    // An icon not behind the notch has no shortfall, whatever its position.
    struct Case {
        double x;
        bool behind;
        std::optional<int> expected;
    } cases[] = {{493, true, 10}, {490, true, 10}, {510, true, 0}, {493, false, std::nullopt}};
    for (const auto& c : cases) {
        auto icon = otherIcon("hidden", c.x, MenuBarIconPlacement::houseArea);
        icon.behindNotch = c.behind;
        EXPECT_EQ(HouseStrip::notchShortfall(icon, 0, layout), c.expected) << c.x;
    }
    layout.visibleMinX.reset();
    auto icon = otherIcon("hidden", 493, MenuBarIconPlacement::houseArea);
    icon.behindNotch = true;
    EXPECT_EQ(HouseStrip::notchShortfall(icon, 0, layout), std::nullopt);
}

TEST_F(HouseStripTest, NotchTextsForOneIconAndTheNoteUnderThePicture) {
    bar.visibleMinX = 101;
    bar.icons[0].behindNotch = true;
    bar.icons[1].behindNotch = true;
    show();
    // The second house is the one for section 2, so the texts for icons 0 and 1 must use this new
    // name.
    arranger->rename(manager->houses()[1].id, "Tools");
    EXPECT_EQ(HouseStrip::notchText(bar.icons[0], 2, *arranger), "Behind the notch now. Shows when Tools is open.");
    EXPECT_EQ(HouseStrip::notchText(bar.icons[2], 1, *arranger), std::nullopt);
    EXPECT_EQ(HouseStrip::notchNote(*arranger), "Behind the notch: App 0 and App 1. Shown when Tools is open.");

    // A fixture of its own, so the renamed house and the flags above play no part. Icon 6 is in
    // section 0, where no house can be opened to reveal it, so the texts give the distance
    // instead.
    ArrangerFixture visible(2);
    visible.bar = readingOf(8, {4, 2});
    visible.bar.visibleMinX = 287;
    visible.bar.icons[6].behindNotch = true;
    visible.show();
    EXPECT_EQ(HouseStrip::notchText(visible.bar.icons[6], 0, *visible.arranger),
              "Behind the notch, about 10 pt short. ⌘-drag it further right in the menu bar to see it.");
    EXPECT_EQ(HouseStrip::notchNote(*visible.arranger),
              "Behind the notch: App 6. About 10 pt short even with every house closed.");
    // notchNote is given the arranger and not bar, so dispatch is moved on before the note is
    // asked for again.
    visible.bar.visibleMinX = 200;
    visible.bar.icons[6].behindNotch = false;
    visible.dispatch.fastForwardBy(1.2);
    EXPECT_EQ(HouseStrip::notchNote(*visible.arranger), std::nullopt);
}

TEST_F(HouseStripTest, WithoutALiveButtonAnOwnItemIsDrawnAsItsSymbolAsATemplate) {
    auto fallback = ownItemSymbol("kelvory.keepawake", *statusItems);
    EXPECT_TRUE(fallback.isTemplate);
    EXPECT_FALSE(fallback.png.empty());
    // Each own item the symbol it shows in the menu bar, one the picture can draw.
    for (const auto& [name, symbol] : std::vector<std::pair<std::string, std::string>>{
             {"kelvory.fans.readout", "fanblades.fill"},
             {"kelvory.keepawake", "cup.and.saucer"},
             {"com.pomerind.kelvory.displays", "sun.max"},
             {"kelvory.cleaning", "bubbles.and.sparkles"},
             {"kelvory.servers", "server.rack"},
             {"com.example.other", "app.fill"}}) {
        // The last name in the list is none of Kelvory's own items and gets the general symbol.
        EXPECT_EQ(ownItemSymbolName(name), symbol);
        EXPECT_TRUE(ui::SystemSymbols::exists(symbol)) << symbol;
    }
}

}  // namespace
}  // namespace kelvory
