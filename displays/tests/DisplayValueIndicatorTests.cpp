/*
 * Checks where the value indicator puts its panel, what it says and when it goes away, on a test
 * clock that moves only when told to. A show places the panel, fills it and restarts the hold
 * time; after that the panel fades and is ordered out, unless a newer show has raised its alpha
 * meanwhile. The fake panels write into shared PanelState objects, which the tests read.
 */
#include <gtest/gtest.h>

#include "displays/DisplayValueIndicator.hpp"
#include "platform/dispatch/TestDispatch.hpp"

namespace kelvory {
namespace {

struct PanelState {
    CGRect frame;
    DisplayIndicatorContent content;
    double alpha = 0;
    bool visible = false;
    std::int32_t level = 0;
    // Clock times in seconds, one for each orderOut call, so that both the number and the moment
    // of the calls can be checked.
    std::vector<double> orderedOutAt;
};

struct FakePanel final : DisplayIndicatorPanel {
    TestDispatch& dispatch;
    std::shared_ptr<PanelState> state;
    FakePanel(TestDispatch& d, std::shared_ptr<PanelState> s) : dispatch(d), state(std::move(s)) {}
    void setFrame(const CGRect& f) override { state->frame = f; }
    void setContent(const DisplayIndicatorContent& c) override { state->content = c; }
    void setAlpha(double a) override { state->alpha = a; }
    double alpha() const override { return state->alpha; }
    void orderFrontRegardless() override { state->visible = true; }
    void orderOut() override {
        state->visible = false;
        state->orderedOutAt.push_back(std::chrono::duration<double>(dispatch.clock().uptime()).count());
    }
    // The alpha drops to 0 at once and the completion runs after the duration, so an alpha above 0
    // at that point means a show came during the fade.
    void animateAlphaToZero(double duration, std::function<void()> completion) override {
        state->alpha = 0;
        dispatch.mainQueue()->asyncAfter(duration, std::move(completion));
    }
};

struct IndicatorFixture : ::testing::Test {
    TestDispatch dispatch;
    std::vector<std::shared_ptr<PanelState>> panels;
    // Declared after dispatch and panels because the panel factory uses both, and so destroyed
    // before them.
    DisplayValueIndicator indicator{dispatch.mainQueue(), [this](std::int32_t level) {
                                        panels.push_back(std::make_shared<PanelState>());
                                        panels.back()->level = level;
                                        return std::make_unique<FakePanel>(dispatch, panels.back());
                                    }};
    const CGRect screen2{{1512, 0}, {2560, 1415}};
    const CGRect screen3{{4072, 0}, {1920, 1055}};
    double start = std::chrono::duration<double>(dispatch.clock().uptime()).count();
};

TEST_F(IndicatorFixture, OnePanelMovesBetweenScreensAndFadesAfterTheLastShow) {
    indicator.show(DisplayIndicatorKind::brightness, "Office Monitor", "", screen2, 0.5625);
    ASSERT_EQ(panels.size(), 1u);
    EXPECT_EQ(panels[0]->level, 103);
    // The panel sits 12 from the right edge and 8 from the top of the screen frame: x = 3800, y =
    // 1343.
    EXPECT_EQ(panels[0]->frame, (CGRect{{1512 + 2560 - 260 - 12, 1415 - 64 - 8}, {260, 64}}));
    dispatch.fastForwardBy(1);
    indicator.show(DisplayIndicatorKind::volume, "Studio", "", screen3, 0.125);
    EXPECT_EQ(panels.size(), 1u);
    EXPECT_EQ(panels[0]->frame.origin.x, 4072 + 1920 - 260 - 12);
    EXPECT_EQ(panels[0]->content.accessibilityLabel(), "Studio 13 percent");
    dispatch.fastForwardBy(10);
    ASSERT_EQ(panels[0]->orderedOutAt.size(), 1u);
    // The show at 1 s restarts the wait: 1.5 s of hold and 0.25 s of fade after it end at 2.75 s,
    // not at the first show's 1.75 s.
    EXPECT_DOUBLE_EQ(panels[0]->orderedOutAt[0] - start, 1 + 1.5 + 0.25);
}

TEST_F(IndicatorFixture, AMessageStaysLongerAndAShowDuringTheFadeKeepsThePanel) {
    indicator.show(DisplayIndicatorKind::message, "Office Monitor", "No volume over DDC.", screen2, 0);
    EXPECT_EQ(panels[0]->frame.size, (CGSize{340, 120}));
    EXPECT_EQ(panels[0]->content.accessibilityLabel(), "Office Monitor. No volume over DDC.");
    // A message is still up after 5.9 s, long past the 1.5 s hold of a level. The muted show then
    // replaces it and brings the short hold back.
    dispatch.fastForwardBy(5.9);
    indicator.show(DisplayIndicatorKind::muted, "Office Monitor", "", screen2, 0.7);
    EXPECT_EQ(panels[0]->frame.size, (CGSize{260, 64}));
    // Muted shows level 0 whatever level is passed, here 0.7.
    EXPECT_EQ(panels[0]->content.level, 0);
    EXPECT_EQ(panels[0]->content.accessibilityLabel(), "Office Monitor 0 percent");
    dispatch.fastForwardBy(1.6);  // fading
    indicator.show(DisplayIndicatorKind::brightness, "Office Monitor", "", screen2, 0.124);
    dispatch.fastForwardBy(0.3);  // the old fade ends and finds the alpha back at 1
    EXPECT_TRUE(panels[0]->visible);
    EXPECT_EQ(panels[0]->content.accessibilityLabel(), "Office Monitor 12 percent");

    dispatch.fastForwardBy(1.3);  // the new fade is under way
    // Hiding 0.1 s into the fade orders the panel out at once. The fade's completion, due 0.15 s
    // later, must not order it out a second time, and the next show makes a new panel.
    indicator.hide();
    dispatch.fastForwardBy(1);
    EXPECT_EQ(panels[0]->orderedOutAt.size(), 1u);  // by the hide only
    indicator.show(DisplayIndicatorKind::brightness, "Office Monitor", "", screen2, 1);
    EXPECT_EQ(panels.size(), 2u);
}

}  // namespace
}  // namespace kelvory
