/*
 * Lays out small view trees at fixed sizes and checks the frames of the nodes that come back.
 * Apart from the text measuring test, each test builds a View, hands it to layoutTree together
 * with text metrics, and then picks nodes out of the result. all() collects nodes by their
 * LayoutPart, while find() takes the address of a source view, so a tree must stay where it is
 * between its layout and such a lookup. Counts are asserted before nodes are indexed, because a
 * wrong count would make the later lines read past the end.
 */
#include <gtest/gtest.h>

#include "platform/ui/Layout.hpp"
#include "platform/ui/tests/SampleForm.hpp"

namespace kelvory::ui {
namespace {

class LayoutTest : public ::testing::Test {
protected:
    // The fixture is built anew for each test. These are real Pango measurements that depend on
    // the fonts at hand, so the tests compare text sizes with one another instead of expecting
    // exact numbers.
    std::unique_ptr<TextMetrics> metrics = makePangoTextMetrics();
};

TEST_F(LayoutTest, TextWrapsWhenNarrow) {
    std::string sentence = "Once a day. A dot on the house button shows when an update is ready.";
    // Measured without a maximum width as the reference: a narrow result over twice as high must
    // have wrapped onto several lines, not just gained some spacing.
    Size wide = metrics->measure(sentence, Font::body());
    Size narrow = metrics->measure(sentence, Font::body(), 150);
    EXPECT_LE(narrow.width, 150);
    EXPECT_GT(narrow.height, wide.height * 2);
    EXPECT_GT(metrics->measure("Title", Font::title2()).height, metrics->measure("Title", Font::caption()).height);
}

TEST_F(LayoutTest, FormRowsPutLabelsLeftAndControlsAgainstTheRightEdge) {
    sample::Model model;
    // Set before body() is called, because the tree is a value built from the model's state at
    // that moment.
    model.update([](sample::Settings& s) { s.mode = "constant"; });
    View tree = sample::body(model);
    LayoutNode root = layoutTree(tree, {560, 900}, *metrics);

    auto boxes = root.all(LayoutPart::sectionBox);
    ASSERT_EQ(boxes.size(), 3u);
    for (const auto* box : boxes) {
        EXPECT_EQ(box->frame.x, form::outerMargin);
        EXPECT_EQ(box->frame.maxX(), 560 - form::outerMargin);
    }
    // Sections stack downwards without overlapping.
    for (std::size_t i = 1; i < boxes.size(); ++i) EXPECT_GT(boxes[i]->frame.y, boxes[i - 1]->frame.maxY());

    auto rows = root.all(LayoutPart::row);
    ASSERT_GE(rows.size(), 8u);
    // Carried across all rows of the form, not reset per section, so this also checks that all()
    // returns rows from top to bottom. Rows may touch, whereas the section boxes above need a gap
    // between them.
    double previousBottom = 0;
    for (const auto* row : rows) {
        EXPECT_GE(row->frame.y, previousBottom);
        previousBottom = row->frame.maxY();
        const LayoutNode* label = nullptr;
        const LayoutNode* control = nullptr;
        for (const auto& c : row->children) {
            if (c.part == LayoutPart::rowLabel) label = &c;
            if (c.part == LayoutPart::view) control = &c;
        }
        // A row may lack a label but never a control; the branches below depend on this.
        ASSERT_NE(control, nullptr);
        // An inset of zero leaves the rectangle as it is; only the control's centre has to lie
        // inside the row.
        EXPECT_TRUE(row->frame.inset(0, 0).contains({control->frame.midX(), control->frame.midY()}));
        if (label) {
            EXPECT_EQ(label->frame.x, row->frame.x + form::rowPaddingX) << label->text;
            EXPECT_NEAR(control->frame.maxX(), row->frame.maxX() - form::rowPaddingX, 0.5) << label->text;
            // Uses the measured width of the text, not the label's frame, so it is the words
            // themselves that must end before the control. One point of slack lets them touch.
            EXPECT_LT(label->frame.x + metrics->measure(label->text, label->font).width, control->frame.x + 1) << label->text;
        } else {
            EXPECT_EQ(control->frame.x, row->frame.x + form::rowPaddingX);
        }
    }
}

TEST_F(LayoutTest, AZStackPutsItsLayersWhereItsAlignmentSays) {
    // The expected corner is the free space shared out by the alignment: 100 - 20 = 80 across and
    // 50 - 10 = 40 down, taken whole for trailing or bottom, halved to 40 and 20 for centre, and
    // zero for leading or top.
    struct Case {
        HAlignment h;
        VAlignment v;
        Point at;
    };
    // A 20×10 layer in a 100×50 stack.
    const Case cases[] = {
        {HAlignment::center, VAlignment::center, {40, 20}},
        {HAlignment::leading, VAlignment::top, {0, 0}},
        {HAlignment::trailing, VAlignment::bottom, {80, 40}},
        {HAlignment::leading, VAlignment::bottom, {0, 40}},
    };
    for (const auto& c : cases) {
        View stack = ZStack({Text("x").frame(20, 10)}).frame(100, 50);
        // align() is overloaded for each axis and changes the stack in place, so its result can be
        // dropped.
        stack.align(c.h).align(c.v);
        LayoutNode root = layoutTree(stack, {100, 50}, *metrics);
        ASSERT_EQ(root.children.size(), 1U);
        EXPECT_EQ((Point{root.children[0].frame.x, root.children[0].frame.y}), c.at);
    }
}

TEST_F(LayoutTest, ALongSubtitleWrapsAndMakesItsRowTaller) {
    auto rowHeight = [&](std::string subtitle) {
        View tree = Form({Section({Toggle("Allow control from Terminal", true, {}).detail(std::move(subtitle))})});
        LayoutNode root = layoutTree(tree, {500, 600}, *metrics);
        return root.all(LayoutPart::row).at(0)->frame.height;
    };
    double shortRow = rowHeight("Short.");
    double longRow = rowHeight("Kelvory's own command-line tool can then inspect Kelvory, switch utilities, open Settings "
                               "and take screenshots of its windows. Only Kelvory's signed tool can connect.");
    EXPECT_GT(longRow, shortRow + 20);
}

TEST_F(LayoutTest, ASectionCaptionSitsBetweenItsHeaderAndItsBox) {
    View tree = Form({Section("DELL U2723QE", {Toggle("Mute", false, {})}).detail("External display · HDMI")});
    LayoutNode root = layoutTree(tree, {500, 600}, *metrics);
    const auto header = root.all(LayoutPart::sectionHeader);
    // The caption set with detail() comes back as a sectionFooter node although it sits above the
    // box, so code that looks for footers must go by position as well.
    const auto captions = root.all(LayoutPart::sectionFooter);
    const auto box = root.all(LayoutPart::sectionBox);
    ASSERT_EQ(header.size(), 1u);
    ASSERT_EQ(captions.size(), 1u);
    ASSERT_EQ(box.size(), 1u);
    EXPECT_EQ(captions[0]->text, "External display · HDMI");
    EXPECT_LT(captions[0]->font.pointSize(), header[0]->font.pointSize());
    // The caption may reach up to 5 points into the header's frame, but it must end strictly above
    // the box.
    EXPECT_GE(captions[0]->frame.y, header[0]->frame.maxY() - 5);
    EXPECT_LT(captions[0]->frame.maxY(), box[0]->frame.y);
}

TEST_F(LayoutTest, HStackSpacerPushesTrailingItemsToTheEdge) {
    View tree = HStack(8, {Text("Fans"), Spacer(), Button("Install", {})});
    LayoutNode root = layoutTree(tree, {400, 40}, *metrics);
    // The views are looked up by their place in the stack: 0 is the text, 1 the spacer and 2 the
    // button.
    const LayoutNode* button = root.find(&tree.children[2]);
    const LayoutNode* text = root.find(&tree.children[0]);
    ASSERT_NE(button, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->frame.x, 0);
    EXPECT_NEAR(button->frame.maxX(), 400, 0.5);
}

TEST_F(LayoutTest, SplitViewKeepsTheSidebarWidth) {
    sample::Model model;
    View tree = sample::window(model);
    LayoutNode root = layoutTree(tree, {780, 560}, *metrics);
    const LayoutNode* sidebar = root.find(&tree.children[0]);
    const LayoutNode* detail = root.find(&tree.children[1]);
    ASSERT_NE(sidebar, nullptr);
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(sidebar->frame.width, 210);
    EXPECT_EQ(detail->frame.x, 210);
    // 780 - 210 = 570: the detail side gets all the remaining width, with nothing reserved between
    // the two.
    EXPECT_EQ(detail->frame.width, 570);
    EXPECT_EQ(root.all(LayoutPart::listSelection).size(), 1u);
}

TEST_F(LayoutTest, AlertSitsOnTopInTheMiddle) {
    sample::Model model;
    model.confirmingReset.set(true);
    View tree = sample::body(model);
    LayoutNode root = layoutTree(tree, {600, 500}, *metrics);
    auto panels = root.all(LayoutPart::alertPanel);
    ASSERT_EQ(panels.size(), 1u);
    EXPECT_NEAR(panels[0]->frame.midX(), 300, 0.5);
    // Drawn last, so it covers the form.
    EXPECT_EQ(root.children.back().part, LayoutPart::alertDimming);
}

}  // namespace
}  // namespace kelvory::ui

namespace kelvory::ui {
namespace {

TEST_F(LayoutTest, DeepNestingStaysQuick) {
    View tree = Text("leaf");
    for (int depth = 0; depth < 14; ++depth) {
        // Even depths wrap the tree in a VStack and odd ones in an HStack, seven of each. That
        // makes 1 + 7 + 14 = 22 texts, so the limit of 10000 calls leaves each about 450, while
        // 2^14 = 16384 for the leaf alone would break it.
        tree = depth % 2 ? HStack({Text("a"), tree, Spacer(), Text("b")}) : VStack({tree, Text("row"), Divider()});
    }
    // Counted, not timed: a layout that measured each subtree again per level would measure the
    // leaf alone 2^14 times at this depth; this one measures every text a few times per level.
    struct CountingMetrics : TextMetrics {
        const TextMetrics& inner;
        // Mutable because measure() is const in the interface and still has to count.
        mutable int calls = 0;
        explicit CountingMetrics(const TextMetrics& m) : inner(m) {}
        Size measure(const std::string& text, const Font& font, double maxWidth) const override {
            ++calls;
            return inner.measure(text, font, maxWidth);
        }
    } counting(*metrics);
    // The form is a temporary that is gone after this line, so root may be asked for parts
    // afterwards but not for views by address.
    LayoutNode root = layoutTree(Form({Section({tree})}), {500, 800}, counting);
    EXPECT_LT(counting.calls, 10000);
    EXPECT_EQ(root.all(LayoutPart::row).size(), 1u);
}

}  // namespace
}  // namespace kelvory::ui
