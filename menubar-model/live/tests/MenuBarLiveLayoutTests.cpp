/*
 * Checks how icons, the application's own items and the screen are combined into one layout, and
 * how a caller waits for that layout to come to rest. The first tests build layouts from plain
 * numbers and check keys, placements, readiness, comparison and the values handed to the core
 * layout. The later ones read a simulated bar in virtual time through FixedHost, which supplies
 * own items either from a fixed list or from real status items. A layout counts as settled once
 * its readings are ready and stay the same for the stable time, so these tests also count
 * readings.
 */
#include "menubar-model/live/MenuBarLiveLayout.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/StatusItems.hpp"
#include "menubar-model/live/tests/MenuExtrasMacTest.hpp"
#include "platform/appkit/Application.hpp"
#include "platform/appkit/StatusBar.hpp"
#include "platform/ax/AXContext.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/testing/LocalSimmac.hpp"

namespace kelvory {
namespace {

using nlohmann::json;
using Role = MenuBarOwnItem::Role;
using P = MenuBarIconPlacement;

// The frame is given by left edge and width, which keeps the limits in the tests easy to work out.
// With no identifier the key falls back to the bundle, and the process is the same for all icons
// built here.
MenuBarIcon iconAt(double minX, double width, std::string identifier = "", std::string bundle = "com.example.a",
                   std::string label = "A") {
    return {.pid = 42, .bundleID = std::move(bundle), .appName = "App", .label = std::move(label),
            .identifier = std::move(identifier), .frame = {{minX, 0}, {width, 24}}};
}

// Takes a width but stores a span, so ownAt(role, 900) covers 900 to 920. Without a saved value
// the item can't serve as a fixed point when saved positions are checked.
MenuBarOwnItem ownAt(Role role, double minX, double width = 20, std::optional<double> saved = std::nullopt) {
    return {std::move(role), {minX, minX + width}, saved};
}

// The defaults describe a 1512-wide screen whose visible part starts at 856, with no dividers
// expected and no saved values read. A test passes just the arguments its case depends on.
MenuBarLiveLayout assembled(std::vector<MenuBarIcon> icons, std::vector<MenuBarOwnItem> own, int dividers = 0,
                            MenuBarScreen screen = {1512, 856}, std::vector<MenuBarSavedValues::Reading> readings = {}) {
    return MenuBarLiveLayout::assemble(std::move(icons), readings, screen, std::move(own), dividers);
}

TEST(MenuBarLiveLayout, KeysAreIdentifiersElseBundlesMadeUnique) {
    const auto layout = assembled({iconAt(900, 20, "com.x.a"), iconAt(930, 20, "com.x.a"), iconAt(960, 20, "", "com.example.b")},
                                  {ownAt(Role::buttons(), 1400)});
    // The second icon with the same key gets "#2", counted in the order given, so two icons of one
    // application stay distinct.
    EXPECT_EQ(layout.houseIconKeys(), (std::vector<std::string>{"com.x.a", "com.x.a#2", "com.example.b"}));
}

TEST(MenuBarLiveLayout, PlacementsOfTheAudioVideoItemAndTheLimits) {
    // Takes the middle of the icon rather than its left edge, because the placement limits are
    // tested against the middle.
    auto audio = [](double midX) { return iconAt(midX - 10, 20, "com.apple.menuextra.audiovideo"); };
    auto byLabel = iconAt(790, 20, "", "com.apple.controlcenter", "Audio and Video Controls");
    // The plain icons sit on the limits. A middle of 50 (40 to 60) is in the house area, while 30
    // is hidden by macOS. A middle of -100 (-110 to -90) is still put down to macOS, while -500 is
    // put down to Kelvory. With the buttons starting at 1400, a middle of 1400 is left of them and
    // 1401 is right. The fourth icon has no identifier and is recognised by its bundle and label.
    const auto layout = assembled({audio(-500), audio(30), audio(800), byLabel, audio(1450), iconAt(40, 20), iconAt(-110, 20),
                                   iconAt(1390, 20), iconAt(1391, 20)},
                                  {ownAt(Role::buttons(), 1400)});
    std::vector<P> placements;
    for (const auto& icon : layout.icons) placements.push_back(icon.placement);
    // Sorted by nothing here: assemble keeps the order it is given.
    EXPECT_EQ(placements, (std::vector<P>{P::hiddenByKelvory, P::hiddenByMacOS, P::keptVisibleByMacOS, P::keptVisibleByMacOS,
                                          P::rightOfButtons, P::houseArea, P::hiddenByMacOS, P::houseArea, P::rightOfButtons}));
    // Without a buttons item nothing stands right of them.
    for (const auto& icon : assembled({audio(1450), iconAt(1391, 20)}, {}).icons) EXPECT_NE(icon.placement, P::rightOfButtons);
}

TEST(MenuBarLiveLayout, BehindTheNotchOnlyOnTheScreen) {
    // The visible part starts at 856. An icon from 853 reaches 3 points under the notch and counts
    // as behind it; one from 854 reaches 2 and does not. Icons at -30 and 1512 lie outside the
    // screen's two ends, so the notch isn't what hides them.
    const auto layout = assembled({iconAt(-30, 20), iconAt(600, 20), iconAt(853, 20), iconAt(854, 20), iconAt(1512, 20)},
                                  {ownAt(Role::buttons(), 1400)});
    std::vector<bool> behind;
    for (const auto& icon : layout.icons) behind.push_back(icon.behindNotch);
    EXPECT_EQ(behind, (std::vector<bool>{false, true, true, false, false}));
}

TEST(MenuBarLiveLayout, Readiness) {
    struct Case {
        const char* name;
        std::vector<MenuBarIcon> icons;
        std::vector<MenuBarOwnItem> own;
        int dividers;
        // Empty means the layout is ready; otherwise this is the reason for waiting.
        std::optional<std::string> want;
    };
    // The first problem found is the one reported: with a divider missing and an icon over the
    // buttons, the divider is named. An own item at 49.5 counts as parked, one at 50 as placed. An
    // icon from 900 to 920 may overlap a divider at 918 by 2 points, but not one at 917.5 by 2.5.
    // The buttons tolerate more: an icon ending at 1403 overlaps by 3 and passes, one ending at
    // 1405 overlaps by 5 and does not.
    const Case cases[] = {
        {"empty bar, own items placed", {}, {ownAt(Role::buttons(), 1400)}, 0, std::nullopt},
        {"no buttons", {}, {ownAt(Role::divider(1), 900)}, 1, "the house buttons aren't on screen"},
        {"a divider missing, buttons overlapping", {iconAt(1395, 20)}, {ownAt(Role::buttons(), 1400), ownAt(Role::divider(1), 900)}, 2,
         "some dividers aren't on screen yet"},
        {"an own item parked", {}, {ownAt(Role::buttons(), 1400), ownAt(Role::other("x"), 49.5)}, 0,
         "macOS hasn't placed Kelvory's items yet"},
        {"an icon off screen", {iconAt(-3000, 20)}, {ownAt(Role::buttons(), 1400)}, 0, "icons are still reported off screen"},
        {"divider overlapping by 2", {iconAt(900, 20)}, {ownAt(Role::buttons(), 1400), ownAt(Role::divider(1), 918, 6)}, 1, std::nullopt},
        {"divider overlapping by 2.5", {iconAt(900, 20)}, {ownAt(Role::buttons(), 1400), ownAt(Role::divider(1), 917.5, 6)}, 1,
         "App (A)'s position hasn't caught up yet"},
        {"buttons overlapping by 3", {iconAt(1383, 20)}, {ownAt(Role::buttons(), 1400)}, 0, std::nullopt},
        {"buttons overlapping by 5", {iconAt(1385, 20)}, {ownAt(Role::buttons(), 1400)}, 0, "App (A)'s position hasn't caught up yet"},
        {"a parked icon may overlap", {iconAt(20, 20)}, {ownAt(Role::buttons(), 1400), ownAt(Role::other("x"), 50)}, 0, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(assembled(c.icons, c.own, c.dividers).readiness(), c.want) << c.name;
}

TEST(MenuBarLiveLayout, MatchesWithinAPoint) {
    const auto a = assembled({iconAt(900, 20)}, {ownAt(Role::buttons(), 1400)});
    // A shift of 0.9 is accepted and one of a full point is not, for icons and own items alike.
    // The divider count and the screen also differ here and are not compared; keys and roles are,
    // as the last two checks show.
    EXPECT_TRUE(a.matches(assembled({iconAt(900.9, 20)}, {ownAt(Role::buttons(), 1400.9)}, 3, {1000, 0})));
    EXPECT_FALSE(a.matches(assembled({iconAt(901, 20)}, {ownAt(Role::buttons(), 1400)})));
    EXPECT_FALSE(a.matches(assembled({iconAt(900, 20)}, {ownAt(Role::buttons(), 1401)})));
    EXPECT_FALSE(a.matches(assembled({iconAt(900, 20, "other")}, {ownAt(Role::buttons(), 1400)})));
    EXPECT_FALSE(a.matches(assembled({iconAt(900, 20)}, {ownAt(Role::divider(1), 1400)})));
}

TEST(MenuBarLiveLayout, CoreLayoutAndTrustedSavedValues) {
    // Two applications' icons with saved values; app 2's contradict the own item's fixed point.
    const std::vector<MenuBarSavedValues::Reading> readings{{710, 400, 1}, {810, 360, 2}, {1200, 90, 3}, {-490, 500, 1}};
    // A larger saved value belongs further left. Own item "x" has its middle at 755 and the value
    // 350. App 1's icon at 710 has 400, larger and further left, so it agrees. App 2's icon at 810
    // has 360, larger but further right, so its value is dropped and becomes empty below.
    auto layout = assembled({iconAt(700, 20), iconAt(800, 20), iconAt(1190, 20, "com.apple.menuextra.audiovideo"), iconAt(-500, 20)},
                            {ownAt(Role::other("x"), 750, 10, 350), ownAt(Role::buttons(), 1400), ownAt(Role::other("y"), 600)},
                            0, {1512, 0}, readings);
    const auto core = layout.coreLayout();
    // Icons in the house area go into icons, and the one macOS keeps visible into otherIcons. The
    // icon pushed off to -500 appears in neither list.
    EXPECT_EQ(core.icons, (std::vector<ItemSpan>{{700, 720}, {800, 820}}));
    EXPECT_EQ(core.otherIcons, (std::vector<ItemSpan>{{1190, 1210}}));
    EXPECT_EQ(core.iconPositions, (std::vector<std::optional<double>>{400, std::nullopt}));
    EXPECT_EQ(core.screenMaxX, 1512);
    EXPECT_EQ(core.ownItems, layout.own);
    const auto names = MenuBarLiveLayout::ownIconNames(layout.own);
    // Buttons are left out and the rest is ordered by left edge, not as given: "y" at 600 comes
    // before "x" at 750.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].second, "y");
    EXPECT_EQ(names[1].second, "x");
    // An own item without a saved position is no fixed point.
    EXPECT_EQ(MenuBarLiveLayout::ownReadings({{100, 200, 1}, {300, 150, 2}}, {ownAt(Role::other("z"), 190, 20)}),
              (std::vector<std::optional<double>>{200, 150}));
}

// A divider host with fixed own items and, when given, the application's status items.
class FixedHost : public HouseDividerHost {
public:
    int dividers = 0;
    std::vector<MenuBarOwnItem> items;
    std::shared_ptr<StatusItems> statusItems;
    // Counts calls of readOwnItems(), which a reading makes once, so tests can tell how many
    // readings a wait took.
    int reads = 0;
    // Stands for a closed house. It decides whether an icon far off screen is put down to Kelvory
    // or to macOS.
    bool hides = false;

    int dividerCount() const override { return dividers; }
    bool hidesIcons() const override { return hides; }
    // Status items take precedence over the fixed list, so a test that fills items has to clear
    // statusItems first.
    std::vector<MenuBarOwnItem> readOwnItems() override {
        ++reads;
        if (!statusItems) return items;
        std::vector<MenuBarOwnItem> own;
        for (const auto& frame : statusItems->ownItemFrames()) own.push_back(MenuBarOwnItem::of(frame));
        return own;
    }
    void applyDividerValues(const std::map<int, double>&) override {}

protected:
    // Gives the inherited placeOwnIcons() the items it moves; the fixed list has no part in that.
    std::shared_ptr<StatusItems> ownStatusItems() const override { return statusItems; }
};

// The menu-extras bar in-process, in virtual time, with this process's status items on it.
class MenuBarLiveReadTest : public testing::MenuExtrasMacTest {
protected:
    // host_ is already built when this body runs, because its initializer comes before it. The
    // status items use the bar and defaults of the base fixture.
    MenuBarLiveReadTest() : MenuExtrasMacTest("kelvory-menubar") {
        host_->statusItems = std::make_shared<StatusItems>(bar_, *defaults_);
    }

    std::shared_ptr<FixedHost> host_ = std::make_shared<FixedHost>();
};

TEST_F(MenuBarLiveReadTest, ReadsTheWholeBarWithTheHostsItems) {
    auto buttons = host_->statusItems->make("kelvory.houses.buttons", 50.0);
    const auto layout = dispatch_.run(MenuBarLiveLayout::read(system_, host_));
    ASSERT_FALSE(layout.icons.empty());
    // This process has an item on the bar too, but it must appear among the own items, not among
    // the icons.
    for (const auto& icon : layout.icons) EXPECT_NE(icon.icon.bundleID, "com.pomerind.kelvory");
    EXPECT_EQ(layout.screenMaxX, 1512);
    EXPECT_EQ(layout.visibleMinX, 856);
    EXPECT_EQ(layout.own.size(), 1u);
    EXPECT_EQ(host_->reads, 1);
    // The shelf keeps its icon far off screen, but no house of this host is closed: macOS's.
    auto placementOf = [](const MenuBarLiveLayout& reading, const std::string& label) {
        for (const auto& icon : reading.icons)
            if (icon.icon.label == label) return std::optional(icon.placement);
        return std::optional<P>();
    };
    EXPECT_EQ(placementOf(layout, "Shelved"), P::hiddenByMacOS);
    // The bar stays the same between the two readings, so the changed placement comes from this
    // flag alone.
    host_->hides = true;
    EXPECT_EQ(placementOf(dispatch_.run(MenuBarLiveLayout::read(system_, host_)), "Shelved"), P::hiddenByKelvory);
    // The host's items carry the roles it gives them; this one is no buttons item.
    EXPECT_EQ(layout.readiness(), "the house buttons aren't on screen");
}

TEST_F(MenuBarLiveReadTest, AWaitWithoutTimeTakesOneReading) {
    // With no time to wait there is still one reading, so the caller gets a layout to inspect even
    // though it can't be called settled.
    const auto result = dispatch_.run(MenuBarLiveLayout::waitUntilSettled(system_, host_, 0, 0, 1));
    EXPECT_FALSE(result.settled);
    EXPECT_EQ(host_->reads, 1);
    EXPECT_EQ(result.layout.readiness(), "the house buttons aren't on screen");
}

TEST_F(MenuBarLiveReadTest, AQuietBarSettlesAfterItsStableTime) {
    host_->statusItems = nullptr;
    host_->items = {ownAt(Role::buttons(), 300)};
    tool_->request({{"op", "app.quit"}, {"pid", 4200207}});  // the shelf keeps an icon off screen
    // Taken from the virtual clock, so the elapsed time below is that of the wait, not of the
    // machine running the test.
    const auto start = dispatch_.clock().continuous();
    const auto result = dispatch_.run(MenuBarLiveLayout::waitUntilSettled(system_, host_, 30, 1, 1));
    // On failure the message gives the reason from the last layout, or "ready" when the bar was
    // ready but didn't stay unchanged for long enough.
    EXPECT_TRUE(result.settled) << result.layout.readiness().value_or("ready");
    // The delay, then readings every 0.25 s until one a full second after the first.
    EXPECT_EQ(host_->reads, 5);
    EXPECT_GE(toSeconds(dispatch_.clock().continuous() - start), 2.0);
}

TEST_F(MenuBarLiveReadTest, AnIconAnotherApplicationKeepsFarOffScreenHoldsNothingUpWhileEveryHouseIsOpen) {
    host_->statusItems = nullptr;
    host_->items = {ownAt(Role::buttons(), 300)};
    // The shelf keeps running with its icon far off screen; this host stretches no divider.
    auto result = dispatch_.run(MenuBarLiveLayout::waitUntilSettled(system_, host_, 30, 1, 1));
    EXPECT_TRUE(result.settled) << result.layout.readiness().value_or("ready");
    // A host with a closed house waits for what it pushed off to come back.
    host_->hides = true;
    // The same icon at the same place now counts as hidden by Kelvory, which readiness() doesn't
    // accept. The shelf never brings it back, so the wait runs out.
    result = dispatch_.run(MenuBarLiveLayout::waitUntilSettled(system_, host_, 3, 0, 1));
    EXPECT_FALSE(result.settled);
    EXPECT_EQ(result.layout.readiness(), "icons are still reported off screen");
}

TEST_F(MenuBarLiveReadTest, IconsThatDoNotFitAreHiddenByMacOSAndTheBarStillSettles) {
    host_->statusItems = nullptr;
    // The buttons have no width: a span from 1000 to 1000 leaves nothing for the wide item below
    // to overlap, so readiness doesn't fail because of it.
    host_->items = {ownAt(Role::buttons(), 1000, 0)};
    tool_->request({{"op", "app.quit"}, {"pid", 4200207}});  // the shelf keeps an icon off screen
    // A wide item near the right end leaves no room for the icons with the largest values.
    tool_->request({{"op", "statusitem.create"}, {"bundleIdentifier", "com.example.weatherbar"}, {"autosaveName", "radar"},
                    {"contentWidth", 1150}, {"accessibilityLabel", "Radar"}});
    // Larger values stand further left, so the small value 100 takes the wide item towards the
    // right end and pushes the others left.
    tool_->request({{"op", "statusitem.move"}, {"bundleIdentifier", "com.example.weatherbar"}, {"autosaveName", "radar"},
                    {"value", 100}});
    const auto result = dispatch_.run(MenuBarLiveLayout::waitUntilSettled(system_, host_, 30, 1, 1));
    EXPECT_TRUE(result.settled) << result.layout.readiness().value_or("ready");
    std::vector<std::string> parked;
    for (const auto& icon : result.layout.icons) {
        // No house is closed on this host, so even an icon pushed far past the edge must be put
        // down to macOS.
        EXPECT_NE(icon.placement, P::hiddenByKelvory) << icon.icon.label;
        if (icon.placement == P::hiddenByMacOS) parked.push_back(icon.icon.label);
    }
    // Bluetooth's extra reports a parked frame of its own. The others with the largest values
    // don't fit, or Text Input barely does, within 50 pt of the left edge (the display's extra
    // has an empty description). Packed on, Meter and Lag would stand over 100 pt past the edge.
    std::ranges::sort(parked);
    // The expected labels are in sorted order, which puts the empty one first. The list is exact:
    // an icon that newly fits, or no longer does, changes it.
    EXPECT_EQ(parked, (std::vector<std::string>{"", "Bluetooth", "Helper", "Lag", "Meter", "Text Input, ABC", "Weather"}));
}

TEST_F(MenuBarLiveReadTest, ABarThatIsNeverReadyTimesOut) {
    const auto result = dispatch_.run(MenuBarLiveLayout::waitUntilSettled(system_, host_, 2, 0.3, 1));
    EXPECT_FALSE(result.settled);
    // Readings 0.25 s apart over 2 s make at least 2 / 0.25 = 8. The host's bar has no buttons
    // item, so none of them is ready.
    EXPECT_GE(host_->reads, 8);
}

TEST_F(MenuBarLiveReadTest, PlacingOwnIconsMovesThemByNameInOrder) {
    auto a = host_->statusItems->make("kelvory.a", 100.0);
    auto b = host_->statusItems->make("kelvory.b", 120.0);
    // The pairs are matched by name, so their order needn't follow that in which the items were
    // made. A name without an item, "kelvory.gone", is passed over and doesn't disturb the others.
    dispatch_.run(host_->placeOwnIcons({{"kelvory.b", 400}, {"kelvory.a", 300}, {"kelvory.gone", 10}}));
    EXPECT_EQ(host_->statusItems->preferredPosition("kelvory.a"), 300);
    EXPECT_EQ(host_->statusItems->preferredPosition("kelvory.b"), 400);
    const auto frames = host_->statusItems->ownItemFrames();
    ASSERT_EQ(frames.size(), 2u);
    // Frames come in the order the items were made, so index 0 is "kelvory.a" and index 1 is
    // "kelvory.b".
    EXPECT_LT(frames[1].minX, frames[0].minX);  // b (400) stands left of a (300)
    // An empty list must also run to its end, with nothing to move.
    dispatch_.run(host_->placeOwnIcons({}));
}

}  // namespace
}  // namespace kelvory
