#include <gtest/gtest.h>

#include "houses/tests/ArrangerTesting.hpp"
#include "menubar-page/page/MenuBarPictureView.hpp"
#include "platform/ui/Layout.hpp"
#include "platform/ui/ViewDriver.hpp"
#include "platform/ui/ViewHost.hpp"

namespace kelvory {
namespace {

using testing::ArrangerFixture;
using testing::readingOf;

class MenuBarPictureScrollAndFocusTest : public ::testing::Test, protected ArrangerFixture {
protected:
    MenuBarPictureScrollAndFocusTest() : ArrangerFixture(2) { bar = readingOf(8, {4, 2}); }

    void SetUp() override {
        show();
        picture.onChange = [this] { host.invalidate(); };
    }

    // Whether the item is wholly inside the scroll view, laid out in a window `width` wide.
    bool inView(const std::string& id, double width) {
        const auto metrics = ui::makePangoTextMetrics();
        const ui::View& root = host.root();
        const ui::LayoutNode layout = ui::layoutTree(root, {width, 200}, *metrics);
        const ui::LayoutNode* scroller = layout.find(*driver.find("#kelvory.menubar.picture.scroll"));
        const ui::LayoutNode* item = layout.find(*driver.find("#" + id));
        if (!scroller || !item) {
            ADD_FAILURE() << "not placed: " << id;
            return false;
        }
        return item->frame.x >= scroller->content.x && item->frame.maxX() <= scroller->content.maxX();
    }

    MenuBarPicture picture{arranger};
    ui::ViewHost host{[this] { return MenuBarPictureView::body(picture, [](const std::string& n) { return n; }); }};
    ui::ViewDriver driver{host};
};

TEST_F(MenuBarPictureScrollAndFocusTest, AStripWiderThanTheWindowOpensAtItsRightEnd) {
    ASSERT_TRUE(arranger->target());
    const double narrow = 200;  // the strip is wider: 8 icons, 2 walls, the buttons
    ASSERT_GT(picture.currentGeometry()->width, narrow);
    EXPECT_TRUE(inView("buttons", narrow));
    EXPECT_FALSE(inView("app0", narrow));

    ASSERT_TRUE(driver.scrollTo("Your menu bar", ui::ScrollAnchor::start).has_value());
    EXPECT_TRUE(inView("app0", narrow));
    EXPECT_FALSE(inView("buttons", narrow));
    // A new reading redraws the picture and keeps where it was scrolled.
    dispatch.fastForwardBy(HouseArranger::readInterval * 2);
    host.invalidate();
    EXPECT_TRUE(inView("app0", narrow));
    // A window wide enough shows the whole strip.
    EXPECT_TRUE(inView("app0", 900));
    EXPECT_TRUE(inView("buttons", 900));
}

TEST_F(MenuBarPictureScrollAndFocusTest, ALabelWhoseRegionStartsOutOfSightStaysReadableAtTheVisibleEdge) {
    ASSERT_TRUE(arranger->target());
    const auto metrics = ui::makePangoTextMetrics();
    const auto geometry = *picture.currentGeometry();
    // A window a little narrower than the strip: opened at its right end, the leftmost region's
    // start (and the leading edge of its label) lies just out of sight.
    const double width = geometry.width - 16;
    const auto labelsIn = [&](double windowWidth, double& visibleMinX) {
        const ui::LayoutNode layout = ui::layoutTree(host.root(), {windowWidth, 200}, *metrics);
        const ui::LayoutNode* scroller = layout.find(*driver.find("#kelvory.menubar.picture.scroll"));
        visibleMinX = scroller->content.x;
        std::vector<ui::Rect> frames;
        for (int r = 0; r < 4; ++r)
            for (int section = 0; section <= 2; ++section)
                if (auto view = driver.find("#kelvory.menubar.picture.label." + std::to_string(section) + "." + std::to_string(r)))
                    if (const auto* node = layout.find(*view)) frames.push_back(node->frame);
        return frames;
    };
    double visibleMinX = 0;
    const auto frames = labelsIn(width, visibleMinX);
    ASSERT_GE(frames.size(), 2u);
    for (const auto& frame : frames) EXPECT_GE(frame.x, visibleMinX - 1e-9) << "a label cut at the left edge";
    EXPECT_GE(frames.front().width, 28) << "the leftmost label keeps its room";
    // Scrolled to the start, every label stands over its region again.
    ASSERT_TRUE(driver.scrollTo("Your menu bar", ui::ScrollAnchor::start).has_value());
    const auto atStart = labelsIn(width, visibleMinX);
    EXPECT_NEAR(atStart.front().x, visibleMinX + geometry.regions().front().minX + 2, 3);
}

TEST_F(MenuBarPictureScrollAndFocusTest, ArrowKeysMoveTheWallThatHasFocusByAClickADragOrTheModel) {
    EXPECT_FALSE(driver.pressKey("rightArrow").has_value()) << "no wall has focus yet";

    // Dragging wall 2 moves the focus to it, even where the drop changes nothing.
    const auto geometry = *picture.currentGeometry();
    const double at = geometry.minX[*HouseStripGeometry::itemIndex("wall.2", geometry.items)] + 9;
    ASSERT_TRUE(driver.dragGesture("#wall.2", {{at, 35}, {at + 4, 35}, {at, 35}}).has_value());
    EXPECT_EQ(picture.focusedWall, 2);
    ASSERT_TRUE(driver.pressKey("leftArrow").has_value());
    EXPECT_EQ(arranger->target()->arrangement.cuts(), (std::vector<int>{4, 1}));

    ASSERT_TRUE(driver.click("#wall.1").has_value());
    EXPECT_EQ(picture.focusedWall, 1);
    ASSERT_TRUE(driver.pressKey("rightArrow").has_value());
    EXPECT_EQ(arranger->target()->arrangement.cuts(), (std::vector<int>{5, 1}));

    picture.focusedWall.reset();
    host.invalidate();
    EXPECT_FALSE(driver.pressKey("leftArrow").has_value());
    picture.focusedWall = 1;
    host.invalidate();
    ASSERT_TRUE(driver.pressKey("leftArrow").has_value());
    EXPECT_EQ(arranger->target()->arrangement.cuts(), (std::vector<int>{4, 1}));
    EXPECT_EQ(picture.focusedWall, 1);
}

}  // namespace
}  // namespace kelvory
