/*
 * Checks sheets at three levels: a model-backed page worked through a driver and raw events, a
 * bare host given one key, and bitmaps compared by pixel. In the fixture, the `open` observable
 * decides whether the sheet is up, and the buttons only change observables. The host watches those
 * observables, so each action leads to a rebuilt tree that the next check reads. Driver, keyboard,
 * mouse and accessibility checks all go to the same host, so they have to agree on what is
 * reachable.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/dispatch/Observable.hpp"
#include "platform/ui/Layout.hpp"
#include "platform/ui/Renderer.hpp"
#include "platform/ui/ViewDriver.hpp"
#include "platform/ui/ViewDump.hpp"
#include "platform/ui/WindowInput.hpp"

namespace kelvory::ui {
namespace {

// A page with a toggle and a "Rename…" button that opens a sheet with a name field, Cancel
// and a Save that only works on a name.
class SheetTest : public ::testing::Test {
protected:
    // The observables stand before `host` because its build closure reads them. Members are
    // destroyed in reverse order, so the driver and the host go before the values they refer to.
    Observable<bool> open{false};
    Observable<bool> toggled{false};
    Observable<std::string> name{std::string("old")};
    // Save is disabled while this is empty. Neither button resets it, so a second opening starts
    // from the last typed text.
    Observable<std::string> draft{std::string()};
    // Counts only runs of the sheet's dismissal callback. Cancel and Save set `open` themselves
    // and leave it alone.
    int dismissals = 0;
    // The content is built on every pass, even while the sheet is closed, so its field and the
    // disabled state of Save follow the current draft.
    ViewHost host{[this] {
        View content = VStack({Text("Rename"), TextField("Name", *draft, [this](const std::string& t) { draft.set(t); }),
                               HStack({Button("Cancel", [this] { open.set(false); }).role(ButtonRole::cancel),
                                       Button("Save", [this] {
                                           name.set(*draft);
                                           open.set(false);
                                       }).defaultAction().disabled(draft->empty())})});
        return Form({Section({Toggle("Option", *toggled, [this](bool on) { toggled.set(on); }),
                              Button("Rename…", [this] { open.set(true); }), Text(*name)})})
            .sheet(*open, std::move(content), [this] {
                ++dismissals;
                open.set(false);
            });
    }};
    ViewDriver driver{host};

    void SetUp() override {
        // Two loops are needed because a braced list of pointers must have one element type: the
        // first pair holds bool, the second std::string.
        for (auto* o : {&open, &toggled}) host.watch(*o);
        for (auto* o : {&name, &draft}) host.watch(*o);
    }
    // The size matches the one given to the layout, accessibility and mouse calls, so all of them
    // describe the same window.
    bool key(const std::string& k) { return host.handleKey(KeyEvent{.key = k}, Size{500, 400}); }
};

TEST_F(SheetTest, WhileOpenOnlyTheSheetRespondsAndItsKeysPressItsOwnButtons) {
    EXPECT_EQ(driver.presentedSheet(), nullptr);
    ASSERT_TRUE(driver.press("Rename…"));
    ASSERT_NE(driver.presentedSheet(), nullptr);
    EXPECT_NE(dumpTree(host.root()).find("  Sheet\n    VStack\n      Text \"Rename\""), std::string::npos) << dumpTree(host.root());

    // Accessibility shows it as the window's sheet, holding its own controls.
    const auto elements = host.accessibilityElements({500, 400});
    const auto sheetAt = std::find_if(elements.begin(), elements.end(), [](const auto& e) { return e.role == "AXSheet"; });
    ASSERT_NE(sheetAt, elements.end());
    // The search starts at the sheet, so a "Save" listed ahead of it could not match. The greater
    // depth below then shows that the button is nested deeper than the sheet.
    const auto save = std::find_if(sheetAt, elements.end(), [](const auto& e) { return e.title == "Save"; });
    ASSERT_NE(save, elements.end());
    EXPECT_GT(save->depth, sheetAt->depth);
    EXPECT_FALSE(save->enabled);

    // The window behind it is out of reach, by the driver, the mouse and Tab.
    EXPECT_EQ(driver.toggle("Option").error().message, "Can't switch \"Option\" while a sheet is open");
    const auto layout = layoutTree(host.root(), {500, 400}, *makePangoTextMetrics());
    const auto panels = layout.all(LayoutPart::sheetPanel);
    ASSERT_EQ(panels.size(), 1u);
    EXPECT_EQ(panels.front()->frame.y, 0) << "it hangs from the window's top edge";
    // Half of the 500-wide window, so the panel is centred.
    EXPECT_EQ(panels.front()->frame.midX(), 250);
    // Both points are near the left edge, one low and one high in the window. The host must report
    // the press as handled, so that it is swallowed and doesn't fall through to the page.
    for (double y : {390.0, 5.0})
        EXPECT_TRUE(host.handleMouse(MouseEvent{.type = MouseEvent::Type::down, .location = {5, y}}, {500, 400}));
    host.handleMouse(MouseEvent{.type = MouseEvent::Type::up, .location = {5, 5}}, {500, 400});
    EXPECT_FALSE(*toggled);
    // Counts the Tab presses that left a field focused. Without the check after the loop, the test
    // would also pass if focus never landed anywhere.
    int inSheet = 0;
    for (int i = 0; i < 4; ++i) {
        key("tab");
        const auto focused = host.focusedField();
        if (focused) {
            EXPECT_NE(focused->find("/~0"), std::string::npos) << "Tab stays in the sheet: " << *focused;
        }
        inSheet += focused.has_value();
    }
    EXPECT_GT(inSheet, 0);

    // Return does nothing while Save is disabled; with a name it saves.
    EXPECT_FALSE(key("return"));
    // Typing sets the draft, which rebuilds the sheet with Save enabled, so the same key now has a
    // default button to press.
    ASSERT_TRUE(driver.type("Name", "new"));
    host.handleKey(KeyEvent{.key = "return"}, Size{500, 400});
    EXPECT_EQ(*name, "new");
    EXPECT_FALSE(*open);
    EXPECT_TRUE(driver.toggle("Option")) << "the page answers again";

    // Escape presses Cancel.
    ASSERT_TRUE(driver.press("Rename…"));
    // The draft becomes "other", but only Save copies it to `name`, which therefore must still be
    // "new" after Escape.
    ASSERT_TRUE(driver.type("Name", "other"));
    EXPECT_TRUE(key("escape"));
    EXPECT_FALSE(*open);
    EXPECT_EQ(*name, "new");
    EXPECT_EQ(dismissals, 0) << "Cancel closed it through the model";
}

// With no cancel button to press, Escape has to run the dismissal closure. `open` is a plain local
// that the host doesn't watch, so only the flag is checked, not a rebuilt tree.
TEST(SheetWithoutCancelTest, EscapeClosesItThroughItsDismiss) {
    bool open = true;
    ViewHost host([&] { return VStack({Text("page")}).sheet(open, Text("note"), [&] { open = false; }); });
    EXPECT_TRUE(host.handleKey(KeyEvent{.key = "escape"}, Size{300, 200}));
    EXPECT_FALSE(open);
}

TEST(SheetDrawingTest, ThePanelCoversThePageUnderTheWindowsTopAndDimsTheRest) {
    // Both bitmaps come from the same page and differ only in the flag, so a pixel that changes
    // between them was changed by the sheet. The red canvas fills the whole 600 by 400 window.
    const auto page = [](bool open) {
        return ZStack({CustomCanvas("red", [](Canvas& c) { c.fill(Path().addRect({0, 0, 600, 400}), Color::rgb(1, 0, 0)); })
                           .frame(600, 400)})
            .sheet(open, Text("sheet").frame(200, 100), {});
    };
    RenderOptions options;
    options.size = {600, 400};
    // One pixel per point, so the coordinates below are layout positions: (300, 60) is on the
    // centre line near the top, (10, 390) in the bottom left corner.
    options.scale = 1;
    auto closed = renderBitmap(page(false), options), shown = renderBitmap(page(true), options);
    ASSERT_TRUE(closed && shown);
    EXPECT_EQ(closed->at(300, 60), 0xFFFF0000u);
    const auto panel = shown->at(300, 60), dimmed = shown->at(10, 390);
    EXPECT_NE(panel, 0xFFFF0000u);
    // The low byte is blue. It is 0 in the page's 0xFFFF0000, so a high value can only come from
    // the panel drawn over it.
    EXPECT_GT(panel & 0xFFu, 0x80u) << "the panel is light, not the page's red";
    EXPECT_NE(dimmed, 0xFFFF0000u) << "the page behind is dimmed";
    EXPECT_EQ(dimmed & 0xFFu, 0u) << "but still the page's red";
}

}  // namespace
}  // namespace kelvory::ui
