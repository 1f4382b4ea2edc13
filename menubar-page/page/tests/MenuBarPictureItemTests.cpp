/*
 * Checks what one item of the strip says and offers: help, accessibility texts, pointer, menu and
 * badges. The fixture sets up a bar reading, and look() derives a fresh picture item from the
 * arranger's current target, so a test can change the bar or start a move and look again. A
 * changed bar counts only after virtual time has passed for a new reading. The expected texts
 * follow from the cuts, which count the icons left of each wall.
 */
#include <gtest/gtest.h>

#include "houses/tests/ArrangerTesting.hpp"
#include "menubar-page/page/MenuBarPictureItem.hpp"

namespace kelvory {
namespace {

using testing::ArrangerFixture;
using testing::otherIcon;
using testing::readingOf;
using Entry = MenuBarPictureItem::MenuEntry;

// Three houses of two icons each (house 3 leftmost), three visible icons, and a few items that
// take no part in houses.
class MenuBarPictureItemTest : public ::testing::Test, protected ArrangerFixture {
protected:
    MenuBarPictureItemTest() : ArrangerFixture(3) {
        // The cuts are listed from house 1 up: wall 1 has six icons on its left, wall 2 four and
        // wall 3 two. So house 3 holds icons 0 and 1, house 2 icons 2 and 3, house 1 icons 4 and
        // 5, and icons 6 to 8 are visible.
        bar = readingOf(9, {6, 4, 2});
        auto controlCenter = otherIcon("controlcenter", 1100, MenuBarIconPlacement::rightOfButtons);
        controlCenter.icon.bundleID = "com.apple.controlcenter";
        bar.icons.push_back(controlCenter);
        bar.icons.push_back(otherIcon("weather", 1130, MenuBarIconPlacement::rightOfButtons));
        bar.icons.push_back(otherIcon("siri", 395, MenuBarIconPlacement::keptVisibleByMacOS));
        bar.own.push_back({MenuBarOwnItem::Role::other(""), {700, 720}, std::nullopt});
        bar.own.push_back({MenuBarOwnItem::Role::other("kelvory.fans.readout"), {1050, 1080}, 150});
        // Comes last, so the extra items are in the bar before the tests look at it.
        show();
    }

    // Needs a target, which it dereferences unchecked. An unknown id fails the test but returns a
    // default item, so the checks after it still run.
    MenuBarPictureItem look(const std::string& id) const {
        const auto target = *arranger->target();
        for (const auto& item : HouseStrip::stripItems(target, *arranger))
            if (item.id == id)
                return MenuBarPictureItem::of(item, {*arranger, target, std::nullopt, std::nullopt,
                                                     HouseStrip::pendingElements(*arranger),
                                                     [](const std::string& name) { return "Label of " + name; }});
        ADD_FAILURE() << "no item " << id;
        return {};
    }
};

TEST_F(MenuBarPictureItemTest, AWallSaysWhichHousesItSeparatesAndWhatStandsLeftOfIt) {
    const auto wall = look("wall.1");
    EXPECT_EQ(wall.help, "The wall between House 1 and Always visible. Drag it, or click it and use ← →.");
    EXPECT_EQ(wall.accessibilityLabel, "Wall between House 1 and Always visible");
    // Wall 1 stands at cut 6, and the icon just left of it is number 5.
    EXPECT_EQ(wall.accessibilityValue, "after App 5");
    EXPECT_EQ(wall.accessibilityHint, "Move it to choose which icons are in House 1");
    EXPECT_EQ(wall.pointer, MenuBarPictureItem::Pointer::columnResize);
    EXPECT_FALSE(wall.emphasised);

    bar = readingOf(9, {6, 4, 0});
    arranger->windowShown = true;
    // Two intervals leave room for a whole reading to fall after the change.
    dispatch.fastForwardBy(HouseArranger::readInterval * 2);
    EXPECT_EQ(look("wall.3").accessibilityValue, "at the far left");
}

TEST_F(MenuBarPictureItemTest, AnIconInAHouseOffersTheOtherSectionsHighestHouseFirstAndOnlyWhileReady) {
    auto icon = look("app2");
    // Icon 2 is in house 2, so that house is missing from its own menu; section 0 comes last and
    // stands for always visible.
    EXPECT_EQ(icon.menu, (std::vector<Entry>{{"Move to House 3", 3, true}, {"Move to House 1", 1, true},
                                             {"Make Always Visible", 0, true}}));
    EXPECT_EQ(icon.help, "App 2\nDrag it into a house; the wall moves to it.");
    EXPECT_EQ(icon.accessibilityValue, "in House 2");
    EXPECT_EQ(icon.pointer, MenuBarPictureItem::Pointer::openHand);

    // Moves wall 1 from cut 6 to 7. Waiting for the first placement catches the arranger in the
    // middle of its work, when the entries remain listed but are disabled.
    arranger->moveWall(1, 7);
    ASSERT_TRUE(dispatch.fastForwardUntil([&] { return !placer->placed.empty(); }, 5));
    ASSERT_EQ(*arranger->phase, HouseArranger::Phase::placing);
    for (const auto& entry : look("app2").menu) EXPECT_FALSE(entry.enabled) << entry.title;
    EXPECT_TRUE(look("wall.1").emphasised);  // pending until the bar shows it
}

TEST_F(MenuBarPictureItemTest, IconsThatCantGoInAHouseSayWhy) {
    const struct {
        std::string id;
        std::string lastHelpLine;
        std::string value;
        bool lock;
    } table[] = {
        {"controlcenter", "Apple's icons stay right of the house buttons.", "always visible", false},
        {"weather",
         "Right of the house buttons, so always visible. ⌘-drag it left of them in the menu bar to put it in a house.",
         "always visible", false},
        {"siri", "macOS always shows this one; it can't go in a house.", "always shown by macOS, can't go in a house",
         true},
    };
    for (const auto& row : table) {
        const auto icon = look(row.id);
        // Compares the last line alone, with the line break in front to show that it stands on its
        // own.
        EXPECT_TRUE(icon.help.ends_with("\n" + row.lastHelpLine)) << icon.help;
        EXPECT_EQ(icon.accessibilityValue, row.value) << row.id;
        EXPECT_EQ(icon.lockBadge, row.lock) << row.id;
        EXPECT_TRUE(icon.menu.empty()) << row.id;
        EXPECT_FALSE(icon.draggable) << row.id;
    }
}

TEST_F(MenuBarPictureItemTest, OwnIconsWithAndWithoutAName) {
    const auto unnamed = look("own.unnamed.0");
    EXPECT_TRUE(unnamed.dashed);
    EXPECT_EQ(unnamed.pointer, MenuBarPictureItem::Pointer::arrow);
    EXPECT_TRUE(unnamed.menu.empty());
    EXPECT_EQ(unnamed.help, "Kelvory icon (Kelvory's). Kelvory can't move this one yet.");
    EXPECT_EQ(unnamed.accessibilityLabel, "Kelvory icon, Kelvory's icon");

    const auto named = look("own.kelvory.fans.readout");
    EXPECT_FALSE(named.dashed);
    EXPECT_EQ(named.help, "Label of kelvory.fans.readout (Kelvory's). Drag it anywhere: only it moves.");
    EXPECT_EQ(named.accessibilityValue, "always visible");
    // Always visible like the icons in the test above, yet it has a menu, because Kelvory can move
    // it. Checked before front(), which needs an entry.
    ASSERT_FALSE(named.menu.empty());
    EXPECT_EQ(named.menu.front().title, "Move to House 3");
}

TEST_F(MenuBarPictureItemTest, TheButtonsAndAnEmptyVisibleSection) {
    EXPECT_EQ(look("buttons").accessibilityLabel, "House buttons");
    EXPECT_EQ(look("buttons").help, "The house buttons. Everything right of them is always visible.");
    // All six icons lie left of wall 1, which empties the visible section, and cut 0 empties house
    // 3. Each empty section gets a placeholder item named after its number.
    bar = readingOf(6, {6, 4, 0});
    dispatch.fastForwardBy(HouseArranger::readInterval * 2);
    const auto empty = look("empty.0");
    EXPECT_EQ(empty.help, "Nothing is always visible here");
    EXPECT_EQ(empty.accessibilityLabel, "Nothing always visible");
    EXPECT_EQ(look("empty.3").help, "House 3 is empty");
}

}  // namespace
}  // namespace kelvory
