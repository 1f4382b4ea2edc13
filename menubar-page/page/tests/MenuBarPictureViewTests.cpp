/*
 * Builds the picture of the menu bar from a fake reading and checks what it shows and what it does
 * to the arranger. Each fixture test fills the fake bar, calls show() and then looks at one of
 * three results: the text dump of the view tree, the arranger's target after an action, or
 * rendered pixels. Actions arrive through the driver, through raw mouse and key events, or by
 * calling the picture directly. Time is moved by hand, so a change to the bar reaches the picture
 * after the clock has passed a read interval. The two plain tests at the end need no bar, as they
 * call static functions of the view.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "app/StatusItems.hpp"
#include "houses/HouseStrip.hpp"
#include "houses/tests/ArrangerTesting.hpp"
#include "menubar-page/page/MenuBarPictureView.hpp"
#include "platform/ui/Renderer.hpp"
#include "platform/ui/ViewDriver.hpp"
#include "platform/ui/ViewDump.hpp"
#include "platform/ui/ViewHost.hpp"

namespace kelvory {
namespace {

using testing::ArrangerFixture;
using testing::readingOf;

// Joins a picture and its host to the arranger of the fixture base, which is built before these
// members and so can be handed to the picture. The host's builder captures this and reads the
// picture each time it builds, so the picture is declared ahead of the host and outlives it.
class MenuBarPictureViewTest : public ::testing::Test, protected ArrangerFixture {
protected:
    // Eight icons and two walls: the cuts 4 and 2 count the icons left of wall 1 and wall 2. So
    // app0 and app1 start in house 2, app2 and app3 in house 1, and app4 to app7 in the
    // always-visible section.
    MenuBarPictureViewTest() : ArrangerFixture(2) { bar = readingOf(8, {4, 2}); }

    std::string dump() {
        // Invalidating first makes the dump show the present state, since the fixture itself
        // doesn't connect the picture's changes to the host.
        host.invalidate();
        return ui::dumpTree(host.root());
    }

    MenuBarPicture picture{arranger};
    ui::ViewHost host{[this] {
        return MenuBarPictureView::body(
            picture, [](const std::string& n) { return n; },
            [this](const std::string& n) {
                // The fake bar's items have no buttons: a picture set here stands for a button's image.
                const auto set = buttonImages.find(n);
                // A picture in the map wins; a name without one falls back to its symbol. A test
                // can therefore switch an item between the two by filling or clearing the map.
                return set != buttonImages.end() ? set->second : ownItemSymbol(n, *statusItems);
            });
    }};
    std::map<std::string, StatusItemImage> buttonImages;
};

TEST_F(MenuBarPictureViewTest, ThePlaceholderUntilTheBarIsReadThenTheStripAndTheHint) {
    // Access is withdrawn before show(), so the first tree is built without a reading.
    trusted = false;
    show();
    auto tree = dump();
    EXPECT_NE(tree.find("Your menu bar appears here once Kelvory has Accessibility."), std::string::npos) << tree;
    EXPECT_EQ(tree.find("Opening every house"), std::string::npos) << tree;

    trusted = true;
    // Granting access is not enough here: the arranger is resumed and begun, then given two read
    // intervals, before a target can be expected.
    arranger->resume();
    arranger->begin();
    dispatch.fastForwardBy(HouseArranger::readInterval * 2);
    ASSERT_TRUE(arranger->target());
    tree = dump();
    for (const char* id : {"wall.1", "wall.2", "app0", "app7", "buttons", "Your menu bar",
                           "Drag a wall ◆ to change what each house holds, or drag an icon into a house."})
        EXPECT_NE(tree.find(id), std::string::npos) << id << "\n" << tree;
    // A tree can hold the right texts and still fail to draw, so rendering is checked too.
    const auto png = ui::renderPNG(host.root(), {});
    EXPECT_TRUE(png.has_value());
}

TEST_F(MenuBarPictureViewTest, AWallStepsAGapThroughItsAdjustableActionAndTheDraftShowsMoving) {
    show();
    ui::ViewDriver driver(host);
    // Incrementing moves wall 1 one gap to the right: its cut goes from 4 to 5, so app4 joins
    // house 1 while wall 2 stays at 2.
    const auto stepped = driver.increment("#wall.1");
    ASSERT_TRUE(stepped.has_value()) << stepped.error().message;
    EXPECT_EQ(arranger->target()->arrangement.cuts(), (std::vector<int>{5, 2}));
    EXPECT_NE(dump().find("Moving…"), std::string::npos);
    // Decrementing goes the other way, so wall 2 goes from 2 to 1 and app1 passes from house 2 to
    // house 1.
    ASSERT_TRUE(driver.decrement("#wall.2").has_value());
    EXPECT_EQ(arranger->target()->arrangement.cuts(), (std::vector<int>{5, 1}));
    // Arrow keys on the focused wall; at the end of its range the key is still taken.
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(driver.pressKey("#wall.2", "leftArrow").has_value());
    // The three presses before this took wall 2 from 1 to 0 and then left it there, still
    // reporting success. Wall 1 now goes from 5 to 6.
    ASSERT_TRUE(driver.pressKey("#wall.1", "rightArrow").has_value());
    EXPECT_EQ(arranger->target()->arrangement.cuts(), (std::vector<int>{6, 0}));
    // A key that moves no wall is not taken, which the driver reports as a failure.
    EXPECT_FALSE(driver.pressKey("#wall.1", "upArrow").has_value());
}

TEST_F(MenuBarPictureViewTest, DraggingAnIconIntoAnotherHouseMovesTheWallsAndAShortMoveDoesNothing) {
    show();
    // The gestures below have several points and change the picture as they go, so the host has to
    // rebuild on each change.
    picture.onChange = [this] { host.invalidate(); };
    ui::ViewDriver driver(host);
    // A copy, so the coordinates below stay those of the bar before the first drag.
    const auto geometry = *picture.currentGeometry();
    // Gives an item's left edge in the strip. The index is dereferenced unchecked, so the id must
    // be one of the items in the geometry.
    const auto left = [&](const std::string& id) { return geometry.minX[*HouseStripGeometry::itemIndex(id, geometry.items)]; };
    const double from = left("app5") + 14;

    // Two points of travel don't count as a drag, so no draft arrangement comes into being.
    ASSERT_TRUE(driver.dragGesture("#app5", {{from, 35}, {from - 2, 35}}).has_value());
    EXPECT_FALSE(*arranger->draft);

    const double into = left("app1") + 10;
    // Calling dragChanged directly leaves the drag unfinished, which lets the dump catch the drag
    // image. The driver's gesture runs to its end and would have cleared it.
    picture.dragChanged({into, 35}, HouseStripDrag::Icon{5, "app5"});
    EXPECT_NE(dump().find("kelvory.menubar.picture.dragImage"), std::string::npos);
    // Cleared by hand, because no end of the drag follows and the next gesture must start from a
    // clean state.
    picture.drag.reset();
    EXPECT_EQ(dump().find("kelvory.menubar.picture.dragImage"), std::string::npos);
    ASSERT_TRUE(driver.dragGesture("#app5", {{from, 35}, {(from + into) / 2, 35}, {into, 35}}).has_value());
    EXPECT_EQ(picture.drag, std::nullopt);
    const auto target = *arranger->target();
    // Since the icons keep their order, app5 can be in house 2 only if app0 to app4 are there as
    // well: both walls now stand right of app5.
    EXPECT_EQ(target.arrangement.section(5), 2);
    EXPECT_EQ(target.arrangement.iconCount(), 8);  // the icons keep their order: only walls move

    // Dropping wall 2 at the left edge of app0 leaves no icon to its left, so its boundary becomes
    // 0 and house 2 is empty. The dragged wall also takes the focus.
    ASSERT_TRUE(driver.dragGesture("#wall.2", {{left("wall.2") + 9, 35}, {left("app0") + 1, 35}}).has_value());
    EXPECT_EQ(arranger->target()->arrangement.boundary(2), 0);
    EXPECT_EQ(picture.focusedWall, 2);
}

TEST_F(MenuBarPictureViewTest, TheMenuOfAnIconMovesItAndIsDisabledWhilePlacing) {
    // One of the app's own items is added to the reading, so the menu can be checked for both
    // kinds of icon.
    bar.own.push_back({MenuBarOwnItem::Role::other("kelvory.fans.readout"), {1050, 1080}, 150});
    show();
    ui::ViewDriver driver(host);
    EXPECT_FALSE(driver.chooseAction("#app0", "Move to House 2").has_value());  // where it is already
    // With the order fixed, app0 can enter house 1 only when wall 2 moves left of it, from cut 2
    // to 0. That takes app1 along.
    ASSERT_TRUE(driver.chooseAction("#app0", "Move to House 1").has_value());
    EXPECT_EQ(arranger->target()->arrangement.section(0), 1);
    // The move is carried out later, in the placing phase; waiting for that phase is what makes
    // the next refusals meaningful.
    ASSERT_TRUE(dispatch.fastForwardUntil([&] { return *arranger->phase == HouseArranger::Phase::placing; }, 5));
    // Whether a menu entry is enabled is settled when the tree is built, so the phase change needs
    // a rebuild to show.
    host.invalidate();
    EXPECT_FALSE(driver.chooseAction("#app7", "Move to House 1").has_value());
    EXPECT_FALSE(driver.chooseAction("#own.kelvory.fans.readout", "Move to House 1").has_value());
    // Enough time for the placing to end; after another rebuild the same entry that was refused
    // above works.
    dispatch.fastForwardBy(2);
    host.invalidate();
    ASSERT_TRUE(driver.chooseAction("#own.kelvory.fans.readout", "Move to House 1").has_value());
    // Own items are kept in the target by name, without the "own." that their view identifiers
    // begin with.
    EXPECT_EQ(arranger->target()->items.at("kelvory.fans.readout").section, 1);
}

TEST_F(MenuBarPictureViewTest, TryAgainOnlyWhileReadyWithATarget) {
    show();
    // Set directly, so the test needs no move that really fails. At this point the arranger is
    // ready and has a target, so both buttons show.
    arranger->setNotice(HouseArranger::Notice{"Couldn't move it.", true, true});
    auto tree = dump();
    EXPECT_NE(tree.find("Try Again"), std::string::npos) << tree;
    EXPECT_NE(tree.find("Dismiss"), std::string::npos) << tree;
    // Two houses need two walls. With a single cut the reading can't be turned into a target, and
    // there is nothing left to try again.
    bar = readingOf(8, {4});  // a wall missing: no target
    dispatch.fastForwardBy(HouseArranger::readInterval * 2);
    ASSERT_FALSE(arranger->target());
    tree = dump();
    EXPECT_EQ(tree.find("Try Again"), std::string::npos) << tree;
    EXPECT_NE(tree.find("Opening every house and reading the menu bar…"), std::string::npos) << tree;
}

TEST_F(MenuBarPictureViewTest, TheNotchBarCoversTheIconsBehindTheNotchLeftOfTheButtons) {
    const std::string notchBar = "#kelvory.menubar.picture.notchBar";
    const std::string help = "help=\"Behind the notch: these icons are in the menu bar but covered.\"";
    // Only an icon right of the buttons is behind the notch: no bar and no summary.
    bar.visibleMinX = 1100;
    // The clock sits right of the buttons, outside the part of the bar that the houses arrange.
    bar.icons.push_back(testing::otherIcon("clock", 1050, MenuBarIconPlacement::rightOfButtons));
    bar.icons.back().behindNotch = true;
    show();
    auto tree = dump();
    // Makes sure the strip itself was drawn; otherwise the two absences below would prove nothing.
    ASSERT_NE(tree.find("app7"), std::string::npos) << tree;
    EXPECT_EQ(tree.find(notchBar), std::string::npos) << tree;
    // The help text of the notch bar starts with the same words, so this search would find either
    // the bar's help or the summary.
    EXPECT_EQ(tree.find("Behind the notch: "), std::string::npos) << tree;

    // Two icons of the always-visible section behind the notch; the first, at 250, is 37 pt short.
    bar.visibleMinX = 287;
    bar.icons[5].behindNotch = true;
    bar.icons[6].behindNotch = true;
    // Changing the fake bar has no effect by itself; the arranger has to read it again first.
    dispatch.fastForwardBy(HouseArranger::readInterval * 2);
    tree = dump();
    const auto at = tree.find(notchBar);
    ASSERT_NE(at, std::string::npos) << tree;
    // Cuts out the dump line from its start up to the first character of the identifier. With the
    // newline at 100 and the identifier at 140 it takes 40 characters from 101, ending at 140. The
    // help must therefore stand before the identifier on the same line.
    const auto line = tree.substr(tree.rfind('\n', at) + 1, at - tree.rfind('\n', at));
    EXPECT_NE(line.find(help), std::string::npos) << line;
    // The missing width is 287 - 250 = 37, which the summary gives as about 40. The icons are
    // named in bar order.
    EXPECT_NE(tree.find("Behind the notch: App 5 and App 6. About 40 pt short even with every house closed."), std::string::npos)
        << tree;
    // It reaches the right edge of the rightmost such icon, and is drawn.
    const auto geometry = *picture.currentGeometry();
    const auto app6 = *HouseStripGeometry::itemIndex("app6", geometry.items);
    const auto* barView = ui::ViewDriver(host).find(notchBar).value_or(nullptr);
    ASSERT_NE(barView, nullptr);
    // The width equals app6's left edge plus its own width, so the bar spans from the strip's zero
    // to the end of app6, however many icons lie between.
    EXPECT_EQ(barView->frameSpec.width, geometry.minX[app6] + geometry.widths[app6]);
    EXPECT_TRUE(ui::renderPNG(host.root(), {}).has_value());
}

TEST_F(MenuBarPictureViewTest, LabelsCarryTheirHelpTextsAboveTheNotchBarAndKeptIconsWearTheLock) {
    // The icon that macOS keeps visible is the one expected to wear a lock; app0, marked as behind
    // the notch below, shows that being covered doesn't bring one.
    bar.icons.push_back(testing::otherIcon("audio", 960, MenuBarIconPlacement::keptVisibleByMacOS));
    bar.own.push_back({MenuBarOwnItem::Role::other("kelvory.servers"), {1060, 1080}, 160});
    bar.visibleMinX = 287;
    bar.icons[0].behindNotch = true;
    show();
    const auto tree = dump();
    // Section 0 has wording of its own, while the houses are named by their numbers.
    for (const char* help : {"help=\"Always visible: never hidden by a house\"", "help=\"House 1\"", "help=\"House 2\""})
        EXPECT_NE(tree.find(help), std::string::npos) << help << "\n" << tree;
    EXPECT_NE(tree.find("#audio.lock"), std::string::npos) << tree;
    EXPECT_EQ(tree.find("#app0.lock"), std::string::npos) << "only icons macOS keeps visible";
    // The labels are drawn after the notch bar, so it never covers them.
    const auto notchAt = tree.find("#kelvory.menubar.picture.notchBar");
    ASSERT_NE(notchAt, std::string::npos) << tree;
    // The dump lists views in drawing order, so a later position means drawn on top.
    EXPECT_GT(tree.find("#kelvory.menubar.picture.label."), notchAt) << tree;
    const auto png = ui::renderPNG(host.root(), {});
    ASSERT_TRUE(png.has_value());
}

TEST_F(MenuBarPictureViewTest, ThePointerDragsAnIconIntoAHouseAndAWallAcrossIconsAndArrowsNudgeAClickedWall) {
    show();
    picture.onChange = [this] { host.invalidate(); };
    // The same size goes to the accessibility query and to the event handlers, because a frame is
    // only a valid click target in a window laid out at that size.
    const ui::Size window{1400, 300};
    // Where Accessibility says a view of the picture is, in the window.
    const auto frameOf = [&](const std::string& id) -> ui::Rect {
        for (const auto& e : host.accessibilityElements(window))
            if (e.identifier == id) return e.frame;
        // A missing element is recorded as a failure and an empty rectangle returned, so the test
        // runs on and the failure names the id.
        ADD_FAILURE() << "no element " << id;
        return {};
    };
    const auto mouse = [&](ui::MouseEvent::Type type, ui::Point at) { host.handleMouse({type, at, 1, 0, 0}, window); };
    // Presses, moves in four equal steps and releases. From x 100 to 180 the moves land on 120,
    // 140, 160 and 180, so the last one is already at the place of release.
    const auto drag = [&](ui::Point from, ui::Point to) {
        mouse(ui::MouseEvent::Type::down, from);
        for (int step = 1; step <= 4; ++step)
            mouse(ui::MouseEvent::Type::dragged, {from.x + (to.x - from.x) * step / 4, from.y + (to.y - from.y) * step / 4});
        mouse(ui::MouseEvent::Type::up, to);
    };

    // Both frames are read before the button goes down, as the strip may be laid out afresh while
    // the drag runs.
    const ui::Rect app5 = frameOf("app5"), app1 = frameOf("app1");
    drag({app5.midX(), app5.midY()}, {app1.x + 10, app1.midY()});
    EXPECT_EQ(picture.drag, std::nullopt);
    EXPECT_EQ(arranger->target()->arrangement.section(5), 2);
    EXPECT_EQ(arranger->target()->arrangement.iconCount(), 8);

    // Read again, because the first drag moved the walls and the earlier positions no longer hold.
    const ui::Rect wall = frameOf("wall.2"), app0 = frameOf("app0");
    drag({wall.midX(), wall.midY()}, {app0.x + 1, wall.midY()});
    EXPECT_EQ(arranger->target()->arrangement.boundary(2), 0);
    EXPECT_EQ(picture.focusedWall, 2);

    // A click on a wall focuses it; the arrow keys then move it a gap.
    const auto before = arranger->target()->arrangement.cuts();
    const ui::Rect first = frameOf("wall.1");
    mouse(ui::MouseEvent::Type::down, {first.midX(), first.midY()});
    mouse(ui::MouseEvent::Type::up, {first.midX(), first.midY()});
    EXPECT_EQ(picture.focusedWall, 1);
    // The raw key goes to the window's host, not to a named view, so it reaches wall 1 only
    // through the focus that the click gave it.
    EXPECT_TRUE(host.handleKey({"right", "", 0}, window));
    EXPECT_NE(arranger->target()->arrangement.cuts(), before);
}

TEST_F(MenuBarPictureViewTest, AnOwnItemInTheBarShowsItsButtonsPictureAndOtherwiseItsSymbol) {
    bar.own.push_back({MenuBarOwnItem::Role::other("kelvory.fans.readout"), {1050, 1080}, 150});
    show();
    // Two pixels to a point: the bitmap is 2800 by 600 pixels, while the accessibility frames stay
    // in points.
    const ui::RenderOptions options{.size = {1400, 300}, .scale = 2};
    // Pictures of 16 pt at twice the pixels, opaque on one half only, in a colour no template keeps.
    const auto halfImage = [](bool leftHalf) {
        // A transparent background keeps the half that isn't painted empty, which is how the two
        // halves can be told apart later.
        ui::RenderOptions image{.size = {16, 16}, .scale = 2, .opaque = false};
        auto png = ui::renderPNG(ui::CustomCanvas("", [leftHalf](ui::Canvas& c) {
                                     c.fill(ui::Path().addRect({leftHalf ? 0.0 : 8.0, 0, 8, 16}), ui::Color::rgb(1, 0, 0));
                                 }).frame(16, 16),
                                 image);
        EXPECT_TRUE(png.has_value());
        return StatusItemImage{png.value_or(std::vector<std::uint8_t>{}), 16, false};
    };
    // Dark pixels (the primary style) in the left and right halves of the cell's central 16 pt square.
    struct Halves {
        int left = 0, right = 0;
        int red = 0;  // the picture's own colour, which a template never keeps
    };
    // Finds the item's cell through accessibility, renders the whole picture and counts pixels in
    // the middle of that cell. The host is invalidated first, as the caller may just have changed
    // the item's image.
    const auto drawnHalves = [&] {
        host.invalidate();
        ui::Rect cell;
        for (const auto& e : host.accessibilityElements(options.size))
            if (e.identifier == "own.kelvory.fans.readout") cell = e.frame;
        EXPECT_GT(cell.width, 0) << "no element for the own item";
        const auto bitmap = ui::renderBitmap(host.root(), options);
        EXPECT_TRUE(bitmap.has_value());
        Halves halves;
        // Returns zero counts after the failures above, so a missing bitmap is not dereferenced.
        if (!bitmap || !(cell.width > 0)) return halves;
        // From points to pixels: with the cell's middle at 700 the square starts at (700 - 8) * 2
        // = 1384 and covers 32 pixels, up to 1415.
        const int x0 = static_cast<int>(std::lround((cell.midX() - 8) * options.scale));
        const int y0 = static_cast<int>(std::lround((cell.midY() - 8) * options.scale));
        const int side = static_cast<int>(16 * options.scale);
        // Two pixels are left out along each edge, where smoothing mixes the image with its
        // surroundings.
        for (int y = y0 + 2; y < y0 + side - 2; ++y)
            for (int x = x0 + 2; x < x0 + side - 2; ++x) {
                if (x == x0 + side / 2 - 1 || x == x0 + side / 2) continue;  // the seam blends both
                const auto p = bitmap->at(x, y);
                // The pixel is one packed number with red in bits 16 to 23, green in 8 to 15 and
                // blue in the lowest eight.
                const int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
                if (r > 150 && g < 80 && b < 80) ++halves.red;
                // Full red adds up to 255 and so doesn't count as dark: an image drawn in its own
                // colour would fail the dark count as well as the red one.
                if (r + g + b < 200) ++(x < x0 + side / 2 ? halves.left : halves.right);
            }
        return halves;
    };
    const int side = static_cast<int>(16 * options.scale);
    // Worked out: side is 32, so 28 rows are counted, and each half has 14 columns less one for
    // the seam, giving 28 * 13 = 364.
    const int half = (side - 4) * ((side - 4) / 2 - 1);  // pixels counted in each half

    // Not in the bar: the fan symbol, which has dark pixels on both sides.
    const auto symbol = drawnHalves();
    // The symbol covers just a part of each half, so more than 364 / 8 = 45 dark pixels is enough.
    EXPECT_GT(symbol.left, half / 8);
    EXPECT_GT(symbol.right, half / 8);

    // Trying both halves shows that the drawn picture follows the bytes and isn't mirrored.
    for (const bool leftHalf : {true, false}) {
        buttonImages["kelvory.fans.readout"] = halfImage(leftHalf);
        const auto shown = drawnHalves();
        const int opaque = leftHalf ? shown.left : shown.right, clear = leftHalf ? shown.right : shown.left;
        // The painted half must be nearly full: more than 364 * 9 / 10 = 327 pixels. The other
        // must have none, which rules out the symbol showing through.
        EXPECT_GT(opaque, half * 9 / 10) << "left half " << leftHalf;
        EXPECT_EQ(clear, 0) << "left half " << leftHalf;
        EXPECT_EQ(shown.red, 0) << "a template, tinted";
    }

    // Back out of the bar: the symbol again.
    buttonImages.clear();
    const auto again = drawnHalves();
    // Exact equality is fair, since the same symbol is drawn in the same place by the same
    // renderer.
    EXPECT_EQ(again.left, symbol.left);
    EXPECT_EQ(again.right, symbol.right);
}

TEST(MenuBarPictureSectionColourTest, HousesCycleThroughSixColoursAndTheVisibleSectionIsSecondary) {
    using ui::Color;
    // Section 0 is the always-visible one and stands outside the cycle. Houses 1 to 6 take the six
    // colours in turn, so house 7 is blue again like house 1, and house 8 purple like house 2.
    const std::pair<int, Color> table[] = {{0, Color::secondary()}, {1, Color::blue()},  {2, Color::purple()},
                                           {6, Color::green()},     {7, Color::blue()},  {8, Color::purple()}};
    for (const auto& [section, colour] : table) EXPECT_EQ(MenuBarPictureView::sectionColor(section), colour) << section;
}

// The key tells whether a cell has to be drawn again. If it left out something the cell draws
// from, an outdated drawing would stay; if it changed without cause, the drawing would be made
// again for nothing.
TEST(MenuBarPictureItemKeyTest, AnUnchangedCellKeepsItsKeyAndAnythingItDrawsFromChangesIt) {
    HouseStripItem own{.id = "own", .kind = HouseStripItem::OwnIcon{"fans"}, .section = 1};
    const MenuBarPictureItem look;
    const StatusItemImage image{{0x89, 'P', 'N', 'G', 1, 2, 3}, 18, true};
    const auto key = MenuBarPictureView::itemDrawingKey(own, look, 28, &image);

    // The copy holds its bytes at another address, so an equal key shows that it is made from the
    // contents and not from the pointer.
    const StatusItemImage sameBytes = image;
    EXPECT_EQ(MenuBarPictureView::itemDrawingKey(own, look, 28, &sameBytes), key);

    StatusItemImage otherBytes = image;
    // Just the last byte differs, from 3 to 4, and the length stays the same, so a key made from
    // the size alone would be caught.
    otherBytes.png.back() = 4;
    MenuBarPictureItem emphasised = look;
    emphasised.emphasised = true;
    MenuBarPictureItem dashed = look;
    dashed.dashed = true;
    auto renamed = own;
    renamed.kind = HouseStripItem::OwnIcon{"awake"};
    auto resectioned = own;
    resectioned.section = 2;
    auto wall = own;
    wall.kind = HouseStripItem::Wall{1};
    struct Case {
        const char* what;
        std::string changed;
    };
    // Each case differs from the first key in a single input, so a failure names the input that
    // the key misses.
    const Case cases[] = {
        {"the image's bytes", MenuBarPictureView::itemDrawingKey(own, look, 28, &otherBytes)},
        {"no image (the symbol)", MenuBarPictureView::itemDrawingKey(own, look, 28, nullptr)},
        {"emphasised", MenuBarPictureView::itemDrawingKey(own, emphasised, 28, &image)},
        {"dashed", MenuBarPictureView::itemDrawingKey(own, dashed, 28, &image)},
        {"width", MenuBarPictureView::itemDrawingKey(own, look, 30, &image)},
        {"name", MenuBarPictureView::itemDrawingKey(renamed, look, 28, &image)},
        {"section", MenuBarPictureView::itemDrawingKey(resectioned, look, 28, &image)},
        {"kind", MenuBarPictureView::itemDrawingKey(wall, look, 28, &image)},
    };
    for (const auto& [what, changed] : cases) EXPECT_NE(changed, key) << what;
}

}  // namespace
}  // namespace kelvory
