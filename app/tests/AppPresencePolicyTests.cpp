/*
 * Steps the Dock policy through windows opening, closing and hiding, and checks the actions it
 * returns and the state it keeps. Each call takes the time in seconds as an argument, so a test
 * moves the clock by passing a later number and never waits. The calls in a test build on one
 * policy object, so their order and times matter. The last test needs no clock: it checks which
 * windows count for the Dock.
 */
#include <gtest/gtest.h>

#include "app/AppPresencePolicy.hpp"

namespace kelvory {
namespace {

using Action = AppPresencePolicy::Action;
using Mode = AppPresencePolicy::Mode;
using Actions = std::vector<Action>;

TEST(AppPresencePolicy, AnnouncedOpeningSwitchesAtOnceAndHoldsOneSecond) {
    AppPresencePolicy policy;
    EXPECT_EQ(policy.windowOpened(10), (Actions{Action::becomeRegular(), Action::checkAgain(1.0)}));
    EXPECT_EQ(policy.mode, Mode::regular);
    // The window closes at once: the hold keeps the Dock icon until 11.0.
    auto actions = policy.evaluate(0, false, 10.2);
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].kind, Action::Kind::checkAgain);
    // The hold began at 10 and lasts 1.0, so 11.0 - 10.2 = 0.8 is left; compared with a tolerance
    // because the subtraction isn't exact in floating point.
    EXPECT_NEAR(actions[0].delay, 0.8, 1e-9);
    EXPECT_EQ(policy.evaluate(0, false, 11.0), (Actions{Action::becomeAccessory()}));
    EXPECT_EQ(policy, AppPresencePolicy{});
}

TEST(AppPresencePolicy, OpeningWhileRegularOnlyRenewsTheHold) {
    AppPresencePolicy policy;
    policy.windowOpened(10);
    EXPECT_EQ(policy.windowOpened(10.5), (Actions{Action::checkAgain(1.0)}));
    // The hold is moved, not added to: 10.5 + 1.0 = 11.5, so its old end at 11.0 no longer matters
    // at 11.2.
    EXPECT_EQ(policy.holdUntil, 11.5);
    EXPECT_EQ(policy.evaluate(0, false, 11.2).at(0).kind, Action::Kind::checkAgain);
    EXPECT_EQ(policy.evaluate(0, false, 11.5), (Actions{Action::becomeAccessory()}));
}

TEST(AppPresencePolicy, LastWindowLeaves300msAfterFirstSeenGone) {
    AppPresencePolicy policy;
    // A window nobody announced also makes the app regular, but starts no hold, so no later check
    // is asked for.
    EXPECT_EQ(policy.evaluate(1, false, 5), (Actions{Action::becomeRegular()}));
    EXPECT_EQ(policy.evaluate(2, false, 6), Actions{});
    auto first = policy.evaluate(0, false, 20);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_NEAR(first[0].delay, 0.3, 1e-9);
    EXPECT_EQ(policy.emptySince, 20);
    auto second = policy.evaluate(0, false, 20.1);  // the countdown keeps its start
    EXPECT_NEAR(second.at(0).delay, 0.2, 1e-9);
    EXPECT_EQ(policy.evaluate(0, false, 20.3), (Actions{Action::becomeAccessory()}));
}

TEST(AppPresencePolicy, AWindowSeenAgainCancelsTheCountdown) {
    AppPresencePolicy policy;
    policy.evaluate(1, false, 0);
    policy.evaluate(0, false, 1);
    EXPECT_EQ(policy.evaluate(1, false, 1.1), Actions{});
    EXPECT_FALSE(policy.emptySince);
    // Counted from 1, the 0.3 would be over by now; the window seen at 1.1 cleared emptySince, so
    // a new countdown starts instead.
    EXPECT_EQ(policy.evaluate(0, false, 1.3).at(0).kind, Action::Kind::checkAgain);
}

TEST(AppPresencePolicy, HiddenStaysRegularAndCountsFromTheUnhide) {
    AppPresencePolicy policy;
    policy.evaluate(1, false, 0);
    policy.evaluate(0, false, 1);
    // Four seconds after the windows went, well past 0.3, hiding still gives no action and drops
    // the countdown, so the check at 9 starts with the full 0.3.
    EXPECT_EQ(policy.evaluate(0, true, 5), Actions{});
    EXPECT_EQ(policy.mode, Mode::regular);
    EXPECT_FALSE(policy.emptySince);
    EXPECT_NEAR(policy.evaluate(0, false, 9).at(0).delay, 0.3, 1e-9);
    EXPECT_EQ(policy.evaluate(0, false, 9.3), (Actions{Action::becomeAccessory()}));
}

TEST(AppPresencePolicy, AccessoryWithoutWindowsDoesNothing) {
    AppPresencePolicy policy;
    EXPECT_EQ(policy.evaluate(0, false, 3), Actions{});
    EXPECT_EQ(policy, AppPresencePolicy{});
}

TEST(AppPresencePolicy, WhichWindowsCount) {
    // The baseline counts, and each row below changes just what it names. The values go by
    // position, so reordering the bools of WindowTraits would still compile but change the
    // baseline.
    const WindowTraits settings{true, false, true, false, false, false, "NSWindow"};
    struct Case {
        const char* what;
        WindowTraits traits;
        bool counts;
    };
    auto with = [&](auto change) {
        auto traits = settings;
        change(traits);
        return traits;
    };
    const Case cases[] = {
        {"titled visible window", settings, true},
        {"miniaturized", with([](WindowTraits& t) { t.isVisible = false; t.isMiniaturized = true; }), true},
        {"ordered out", with([](WindowTraits& t) { t.isVisible = false; }), false},
        {"no title bar", with([](WindowTraits& t) { t.isTitled = false; }), false},
        {"sheet", with([](WindowTraits& t) { t.isSheet = true; }), false},
        {"child window", with([](WindowTraits& t) { t.hasParent = true; }), false},
        {"non-activating panel", with([](WindowTraits& t) { t.isNonactivatingPanel = true; }), false},
        {"status item window", with([](WindowTraits& t) { t.className = "NSStatusBarWindow"; }), false},
        {"popover", with([](WindowTraits& t) { t.className = "_NSPopoverWindow"; }), false},
        {"menu", with([](WindowTraits& t) { t.className = "NSMenuWindowManagerWindow"; }), false},
        {"tool tip", with([](WindowTraits& t) { t.className = "NSToolTipPanel"; }), false},
        {"case matters", with([](WindowTraits& t) { t.className = "popoverish"; }), true},
    };
    for (const auto& c : cases) EXPECT_EQ(countsForDock(c.traits), c.counts) << c.what;
}

}  // namespace
}  // namespace kelvory
