/*
 * Checks popovers at three levels: behaviour through a ViewDriver, geometry through layoutTree,
 * and pixels through renderBitmap. In the fixture, state lives in three observables; a press or
 * typed text changes one of them, the watching host rebuilds its tree from the new values, and the
 * driver then looks at that tree. The layout and drawing tests need no host, as they pass a
 * popover that is already open.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/dispatch/Observable.hpp"
#include "platform/ui/Layout.hpp"
#include "platform/ui/Renderer.hpp"
#include "platform/ui/ViewDriver.hpp"
#include "platform/ui/ViewDump.hpp"

namespace kelvory::ui {
namespace {

// A colour button that opens a popover with a search field and one tile per matching colour.
class PopoverTest : public ::testing::Test {
protected:
    // The observables come before the host and the host before the driver, since members are
    // initialised in this order and each is used by the next.
    Observable<bool> open{false};
    Observable<std::string> search{std::string()};
    Observable<std::string> colour{std::string("red")};
    // Builds the whole tree from the current values. An empty search is found in every name and so
    // shows all three tiles; "r" leaves red and green, "bl" only blue.
    ViewHost host{[this] {
        std::vector<View> tiles;
        for (std::string name : {"red", "green", "blue"})
            if (name.find(*search) != std::string::npos)
                tiles.push_back(Button(name, [this, name] {
                    // The name is captured by value, because the loop variable is gone by the time
                    // the button is pressed.
                    colour.set(name);
                    open.set(false);
                }));
        View content = VStack({TextField("Search", *search, [this](const std::string& t) { search.set(t); }),
                                HStack(std::move(tiles))});
        content.frame(200, 80);
        auto holder = ZStack({Button("Colour", [this] { open.set(true); })});
        // The popover is attached in every build and *open decides whether it shows. The callback
        // has to clear open, or the next build would present it again.
        holder.id("holder").popover(*open, std::move(content), [this] { open.set(false); });
        return VStack({std::move(holder), Text(*colour).id("shown")});
    }};
    ViewDriver driver{host};

    void SetUp() override {
        // Without these watches a press would change the value but leave the old tree in place.
        host.watch(open);
        host.watch(search);
        host.watch(colour);
    }
};

TEST_F(PopoverTest, ItsContentWorksLikeThePagesUntilAPickOrAClickOutsideClosesIt) {
    EXPECT_EQ(driver.presentedPopover(), nullptr);
    EXPECT_EQ(driver.closePopover().error().message, "No popover is open");
    EXPECT_FALSE(driver.find("green").has_value());

    ASSERT_TRUE(driver.press("Colour").has_value());
    ASSERT_NE(driver.presentedPopover(), nullptr);
    EXPECT_NE(dumpTree(host.root()).find("ZStack #holder\n    Popover\n      VStack\n        TextField \"Search\""),
              std::string::npos)
        << dumpTree(host.root());
    ASSERT_TRUE(driver.type("Search", "r"));
    EXPECT_TRUE(host.focusedField().has_value()) << "its field takes focus like the page's";
    EXPECT_TRUE(driver.find("green").has_value());
    EXPECT_FALSE(driver.find("blue").has_value());
    // Typing replaces the field's text. Were it appended, the search would be "rbl", which matches
    // no colour, and the press on "blue" below would fail.
    ASSERT_TRUE(driver.type("Search", "bl"));
    EXPECT_FALSE(driver.find("green").has_value());
    ASSERT_TRUE(driver.press("blue").has_value());
    EXPECT_EQ(*colour, "blue");
    EXPECT_EQ(driver.presentedPopover(), nullptr);
    EXPECT_FALSE(host.focusedField().has_value()) << "its field left with it";

    // Opens it again to close it without a pick: the dismissal resets open and must leave the
    // colour alone.
    ASSERT_TRUE(driver.press("Colour").has_value());
    ASSERT_TRUE(driver.closePopover().has_value());
    EXPECT_FALSE(*open);
    EXPECT_EQ(*colour, "blue");
}

TEST(PopoverLayoutTest, TheBubblePointsAtItsViewBelowItOrAboveWhereThereIsNoRoomAndStaysInTheWindow) {
    const auto metrics = makePangoTextMetrics();
    struct Case {
        bool anchorAtTop;
        double windowWidth;
        bool below;
    };
    // Covers an anchor at the top with room below, one at the bottom with room only above, and a
    // window of 150 points, where the 200-point bubble has to become narrower to keep both
    // margins.
    for (const Case c : {Case{true, 300, true}, Case{false, 300, false}, Case{true, 150, true}}) {
        View anchor = Text("anchor").frame(20, 20);
        anchor.popover(true, Text("bubble").frame(200, 80), {});
        std::vector<View> parts{Spacer()};
        // The spacer takes up the free height, so putting the anchor before or after it moves the
        // anchor to the top or the bottom of the page.
        parts.insert(c.anchorAtTop ? parts.begin() : parts.end(), std::move(anchor));
        const View page = VStack(std::move(parts));
        // Taken from the finished page, because the anchor was moved into it and find() needs the
        // address of the view that is laid out.
        const View* holder = c.anchorAtTop ? &page.children.front() : &page.children.back();
        LayoutNode layout = layoutTree(page, {c.windowWidth, 300}, *metrics);
        const auto bubbles = layout.all(LayoutPart::popover);
        ASSERT_EQ(bubbles.size(), 1u);
        const Rect bubble = bubbles.front()->frame;
        ASSERT_NE(layout.find(holder), nullptr);
        const Rect at = layout.find(holder)->frame;
        // A popover node keeps its anchor's frame in content, next to the bubble's own rectangle
        // in frame.
        EXPECT_EQ(bubbles.front()->content, at);
        if (c.below) EXPECT_EQ(bubble.y, at.maxY() + popover::arrow) << c.anchorAtTop;
        else EXPECT_EQ(bubble.maxY(), at.y - popover::arrow) << c.anchorAtTop;
        EXPECT_GE(bubble.x, popover::margin) << c.windowWidth;
        EXPECT_LE(bubble.maxX(), c.windowWidth - popover::margin) << c.windowWidth;
    }
}

TEST(PopoverDrawingTest, TheBubbleIsDrawnOverThePage) {
    View page = ZStack({CustomCanvas("red", [](Canvas& c) { c.fill(Path().addRect({0, 0, 200, 200}), Color::rgb(1, 0, 0)); })
                            .frame(200, 200),
                        Text("anchor").frame(20, 20).popover(true, Text("hello").frame(100, 60), {})});
    RenderOptions options;
    options.size = {200, 200};
    options.scale = 1;
    auto bitmap = renderBitmap(page, options);
    ASSERT_TRUE(bitmap);
    // The anchor sits in the middle (90…110); the bubble below it from 118, 100 wide.
    EXPECT_NE(bitmap->at(60, 150), 0xFFFF0000u);
    // Centred on x 100, the bubble spans 50 to 150 and, being 60 high, reaches y 178. At y 150, x
    // 60 is therefore inside it, while x 5 still shows the red page.
    EXPECT_EQ(bitmap->at(5, 150), 0xFFFF0000u);
}

}  // namespace
}  // namespace kelvory::ui
