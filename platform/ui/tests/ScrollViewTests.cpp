/*
 * Checks horizontal scrolling at three levels: the layout of a tree with a given offset, a
 * ViewHost that rebuilds its tree, and the pixels of a rendered bitmap. The offset,
 * scrolledFromAnchor, is a distance from the end the view is anchored to, and layout limits it to
 * what the content allows. The layout tests write that field themselves and read cell frames back,
 * while the host test moves it through ViewDriver. Both use the row of cells from strip; the
 * drawing test builds its own canvas.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "platform/dispatch/Observable.hpp"
#include "platform/ui/Layout.hpp"
#include "platform/ui/Renderer.hpp"
#include "platform/ui/ViewDriver.hpp"
#include "platform/ui/ViewDump.hpp"

namespace kelvory::ui {
namespace {

// Ten 100-pt cells in a horizontal scroll view 300 pt wide.
View strip(ScrollAnchor anchor, int cells = 10) {
    std::vector<View> row;
    for (int i = 0; i < cells; ++i) row.push_back(Text("cell " + std::to_string(i)).frame(100, 30).id("cell" + std::to_string(i)));
    return ScrollView(Axis::horizontal, HStack(0, std::move(row))).defaultScrollAnchor(anchor).id("scroller");
}

class ScrollViewTest : public ::testing::Test {
protected:
    std::unique_ptr<TextMetrics> metrics = makePangoTextMetrics();

    // Each cell's left edge in the window, laid out 300 pt wide.
    std::vector<double> cellEdges(const View& tree, int cells = 10) {
        LayoutNode root = layoutTree(tree, {300, 100}, *metrics);
        // Nodes are found by the view's address, so this must be the very object that was laid
        // out, not a copy. Below the scroller lies the HStack, and its children are the cells.
        const LayoutNode* scroller = root.find(&tree);
        std::vector<double> edges;
        if (!scroller || scroller->children.empty()) return edges;
        for (const auto& cell : scroller->children.front().children) edges.push_back(cell.frame.x);
        EXPECT_EQ(static_cast<int>(edges.size()), cells);
        return edges;
    }
};

TEST_F(ScrollViewTest, OpensAtTheEndItIsAnchoredToAndClampsItsOffsetToTheContent) {
    // firstEdge follows from the offset held within 0 to 700: minus that offset for start, minus
    // what is left of the 700 for end. So 250 from the end gives 250 - 700 = -450, and 5000 is cut
    // to 700 and gives 0. The negative and NaN offsets count as 0, which leaves the view at its
    // end.
    struct Case {
        ScrollAnchor anchor;
        double scrolled;
        double firstEdge;
    };
    // 1000 pt of content through 300 pt: 700 pt to scroll.
    const Case cases[] = {
        {ScrollAnchor::start, 0, 0},
        {ScrollAnchor::end, 0, -700},
        {ScrollAnchor::end, 250, -450},
        {ScrollAnchor::end, 5000, 0},
        {ScrollAnchor::start, 5000, -700},
        {ScrollAnchor::end, -40, -700},
        {ScrollAnchor::end, std::numeric_limits<double>::quiet_NaN(), -700},
    };
    for (const auto& c : cases) {
        View tree = strip(c.anchor);
        tree.scrolledFromAnchor = c.scrolled;
        const auto edges = cellEdges(tree);
        ASSERT_FALSE(edges.empty());
        EXPECT_EQ(edges.front(), c.firstEdge) << c.scrolled;
        // The last of ten cells starts nine widths after the first, so the row moved as one.
        EXPECT_EQ(edges.back(), c.firstEdge + 900) << c.scrolled;
    }
    // Content shorter than the view stays at its start whichever end it is anchored to.
    EXPECT_EQ(cellEdges(strip(ScrollAnchor::end, 2), 2).front(), 0);
}


TEST_F(ScrollViewTest, APinnedCellScrolledPartlyOutStartsAtTheVisibleEdgeAndGivesUpThatWidth) {
    // The cell's right edge stays at 300 - scrolled in each case, where it would be unpinned;
    // pinning moves only the left edge. At 230 that leaves a width of 70 from x = 0; at 280 the
    // right edge is at 20, and the minimum of 40 puts x at -20.
    struct Case {
        double scrolled;  // from the start
        double x, width;  // of the pinned cell 2 (200 … 300 in the content, at least 40 wide)
    };
    const Case cases[] = {
        {0, 200, 100},    // in sight: where it stands
        {230, 0, 70},     // 30 pt out: starts at the edge, 30 pt narrower
        {260, 0, 40},     // down to its minimum
        {280, -20, 40},   // then it scrolls away with the rest
        {350, -90, 40},
    };
    for (const auto& c : cases) {
        View tree = strip(ScrollAnchor::start);
        tree.children.front().children[2].pinnedToVisibleLeadingEdge(40);
        tree.scrolledFromAnchor = c.scrolled;
        LayoutNode root = layoutTree(tree, {300, 100}, *metrics);
        const auto& cells = root.find(&tree)->children.front().children;
        EXPECT_EQ(cells[2].frame.x, c.x) << c.scrolled;
        EXPECT_EQ(cells[2].frame.width, c.width) << c.scrolled;
        EXPECT_EQ(cells[3].frame.x, 300 - c.scrolled) << "the others scroll as before";
    }
}
TEST_F(ScrollViewTest, TheHostKeepsTheScrollAcrossRebuildsUntilTheViewLeaves) {
    // Declared before the host, whose build closure refers to both.
    Observable<int> model{0};
    Observable<bool> shown{true};
    ViewHost host([&] {
        std::vector<View> parts{Text("change " + std::to_string(*model))};
        if (*shown) parts.push_back(strip(ScrollAnchor::end));
        return VStack(std::move(parts));
    });
    host.watch(model);
    host.watch(shown);
    ViewDriver driver(host);
    // Looks the view up again at each call, since a rebuild may have replaced it.
    auto scrolled = [&] { return (*driver.find("#scroller"))->scrolledFromAnchor; };

    EXPECT_EQ(scrolled(), 0);
    ASSERT_TRUE(driver.scrollTo("#scroller", ScrollAnchor::start).has_value());
    EXPECT_GT(scrolled(), 1e9);  // the far end, as far as the content goes
    EXPECT_EQ(cellEdges(*driver.find("#scroller").value()).front(), 0);
    EXPECT_NE(dumpTree(host.root()).find("ScrollView horizontal opensAtEnd scrolled #scroller"), std::string::npos)
        << dumpTree(host.root());

    model.set(1);
    EXPECT_GT(scrolled(), 1e9) << "a change of the model keeps the scroll";
    ASSERT_TRUE(driver.scrollTo("#scroller", ScrollAnchor::end).has_value());
    EXPECT_EQ(scrolled(), 0);

    // Scrolled away from its end first, so that the 0 found later shows the old offset was
    // dropped.
    ASSERT_TRUE(driver.scrollTo("#scroller", ScrollAnchor::start).has_value());
    shown.set(false);
    ASSERT_FALSE(driver.find("#scroller").has_value());
    shown.set(true);
    EXPECT_EQ(scrolled(), 0) << "back in the tree, it opens at its end again";

    const auto wrong = driver.scrollTo("#cell3", ScrollAnchor::start);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().message, "Can't scroll \"#cell3\": it is a text, not a scroll view");
}

TEST_F(ScrollViewTest, TheContentIsDrawnOnlyInsideTheView) {
    // Red then blue, 200 pt each, through a 100-pt view in a 200-pt window.
    auto halves = [](Canvas& c) {
        c.fill(Path().addRect({0, 0, 200, 40}), Color::rgb(1, 0, 0));
        c.fill(Path().addRect({200, 0, 200, 40}), Color::rgb(0, 0, 1));
    };
    auto tree = [&](ScrollAnchor anchor) {
        return HStack(0, {ScrollView(Axis::horizontal, CustomCanvas("halves", halves).frame(400, 40))
                              .defaultScrollAnchor(anchor)
                              .scrollIndicators(false)
                              .frame(100, 40),
                          Spacer()});
    };
    RenderOptions options;
    options.size = {200, 40};
    options.scale = 1;
    // The start case shows content 0 to 100, which is red, and the end case 300 to 400, which is
    // blue. At scale 1 a point is a pixel, so x = 50 lies in the view and 150 beside it, where
    // unclipped content of the start case would be red.
    for (auto [anchor, inside] : {std::pair{ScrollAnchor::start, 0xFFFF0000u}, std::pair{ScrollAnchor::end, 0xFF0000FFu}}) {
        auto bitmap = renderBitmap(tree(anchor), options);
        ASSERT_TRUE(bitmap);
        EXPECT_EQ(bitmap->at(50, 20), inside);
        EXPECT_NE(bitmap->at(150, 20), 0xFFFF0000u);
        EXPECT_NE(bitmap->at(150, 20), 0xFF0000FFu);
    }
}

}  // namespace
}  // namespace kelvory::ui
