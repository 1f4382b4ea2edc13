/*
 * Pins down the rules around drawing mode: when it may start and what leaving it returns, when
 * silence means the trackpad is lost, which event types are tapped, which pointer events count as
 * another device, and when contact records agree with their frame. DrawingMode and ReaderLiveness
 * keep state, so their tests depend on the order of calls. The remaining checks are static and are
 * run over tables or ranges of input.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "tablet/pipeline/DrawingMode.hpp"
#include "tablet/pipeline/TabletEventPolicy.hpp"

namespace kelvory {
namespace {

TEST(DrawingModeTest, EnterNeedsEveryPrecondition) {
    for (int missing = 0; missing < 4; ++missing) {
        DrawingMode mode;
        DrawingMode::Preconditions p{true, true, true, true};
        // The pointers let each pass clear a different flag, so every precondition is shown to
        // block entry by itself.
        bool* fields[] = {&p.accessibilityTrusted, &p.touchLayoutVerified, &p.tapInstalled, &p.escapeRegistered};
        *fields[missing] = false;
        // Leaving a mode that is off and then being refused entry must together leave it equal to
        // a fresh DrawingMode.
        mode.exit(DrawingMode::Exit::escape);
        EXPECT_FALSE(mode.enter(p));
        EXPECT_EQ(mode, DrawingMode());
    }
    DrawingMode mode;
    ASSERT_TRUE(mode.enter({true, true, true, true}));
    mode.exit(DrawingMode::Exit::sleep);
    EXPECT_TRUE(mode.enter({true, true, true, true}));
    EXPECT_TRUE(mode.isOn);
    // A successful entry clears the reason stored by the sleep exit.
    EXPECT_FALSE(mode.lastExit);
    EXPECT_TRUE(mode.enter({true, true, true, true}));  // already on: still true
}

TEST(DrawingModeTest, ExitAlwaysReturnsAllSixStepsAndKeepsTheFirstReason) {
    DrawingMode mode;
    mode.enter({true, true, true, true});
    const auto& steps = mode.exit(DrawingMode::Exit::mouseUsed);
    EXPECT_EQ(std::vector(steps.begin(), steps.end()),
              (std::vector{DrawingMode::ExitStep::releaseButton, DrawingMode::ExitStep::leaveProximity,
                           DrawingMode::ExitStep::reattachPointer, DrawingMode::ExitStep::removeTap,
                           DrawingMode::ExitStep::unregisterEscape, DrawingMode::ExitStep::hideFrame}));
    // A repeated exit still returns the full list, so cleanup can run again, but appQuit does not
    // replace mouseUsed as the reason.
    EXPECT_EQ(mode.exit(DrawingMode::Exit::appQuit).size(), 6u);
    EXPECT_FALSE(mode.isOn);
    EXPECT_EQ(mode.lastExit, DrawingMode::Exit::mouseUsed);
}

TEST(DrawingModeTest, ExitRawValuesAreCaseNamesInOrder) {
    // The list follows the enum's order, so a new case needs its name at the same position. The
    // size assertion stops the test before the loop could index past the end.
    const std::vector<std::string_view> names = {
        "edgeSwipe",  "escape",      "shortcut",       "appSwitched",       "spaceChanged",
        "systemGesture", "screensChanged", "screenLocked", "sleep",         "utilityStopped",
        "appQuit",    "tapDisabled", "accessibilityLost", "postFailed",     "startFailed",
        "trackpadLost", "mouseUsed", "control",        "cleaningMode"};
    ASSERT_EQ(allCases<DrawingMode::Exit>.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(rawValue(allCases<DrawingMode::Exit>[i]), names[i]);
        EXPECT_EQ(fromRawValue<DrawingMode::Exit>(names[i]), allCases<DrawingMode::Exit>[i]);
    }
    EXPECT_FALSE(fromRawValue<DrawingMode::Exit>("Escape"));
}

TEST(ReaderLivenessTest, LossNeedsTwentyEventsAndASecondOfSilence) {
    ReaderLiveness live(10.0);
    // Two seconds of silence are not enough with 19 events. The 20th reports the loss at 11.0,
    // exactly one second after the start.
    for (int i = 1; i <= 19; ++i) EXPECT_FALSE(live.trackpadMotion(12.0)) << i;
    EXPECT_TRUE(live.trackpadMotion(11.0));
    EXPECT_TRUE(live.trackpadMotion(11.5));

    ReaderLiveness recent(10.0);
    // Here the count is met but 0.99 s of silence is too short. After the frame at 11.2 the count
    // restarts, so one event at 13.0 reports nothing despite 1.8 s of silence.
    for (int i = 1; i <= 25; ++i) EXPECT_FALSE(recent.trackpadMotion(10.99));
    EXPECT_TRUE(recent.trackpadMotion(11.0));
    recent.frameArrived(11.2);
    EXPECT_EQ(recent.eventsSinceFrame, 0);
    EXPECT_FALSE(recent.trackpadMotion(13.0));
}

TEST(TabletEventPolicyTest, MaskHoldsExactlyTheTappedTypes) {
    // The range goes below 0 and above 63, where shifting a 64-bit value by the type would be
    // undefined; isTapped must still give an answer there.
    for (std::int64_t type = -1; type < 70; ++type) {
        bool listed = false;
        for (int t : TabletEventPolicy::tappedTypes) listed |= t == type;
        EXPECT_EQ(TabletEventPolicy::isTapped(type), listed) << type;
    }
    EXPECT_FALSE(TabletEventPolicy::isTapped(10));  // key down
    EXPECT_FALSE(TabletEventPolicy::isTapped(23));  // tablet pointer
    EXPECT_FALSE(TabletEventPolicy::isTapped(24));  // tablet proximity
    EXPECT_EQ(TabletEventPolicy::marker, 0x4B565442'50454E31ULL);
}

TEST(PointerDevicePolicyTest, OtherDeviceTable) {
    struct Case {
        int type, subtype;
        bool continuous, own, other;
    } cases[] = {
        {1, 3, false, false, false}, {1, 0, false, false, true},  {5, 1, false, false, true},
        {27, 3, false, false, false}, {22, 0, false, false, true}, {22, 0, true, false, false},
        {30, 0, false, false, false}, {34, 0, false, false, false}, {1, 0, false, true, false},
        {22, 0, false, true, false},
    };
    // Subtype 3 clears types 1 and 27, the continuous flag clears type 22, and own overrides the
    // rest: type 1 with subtype 0 counts as another device only when own is false.
    for (const Case& c : cases) {
        EXPECT_EQ(PointerDevicePolicy::isOtherDevice(c.type, c.subtype, c.continuous, c.own), c.other)
            << c.type << "/" << c.subtype;
    }
}

TEST(ContactLayoutCheckTest, RecordsMustShareFrameAndTimestamp) {
    using R = ContactLayoutCheck::Record;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::vector<R> records;
        bool consistent;
    } cases[] = {
        {{}, true},
        {{{7, 100.5}}, true},
        {{{7, 100.5}, {7, 100.5}, {7, 100.5}}, true},
        {{{7, 100.5}, {7, 100.5 + 1e-9}}, false},
        {{{7, 100.5}, {8, 100.5}}, false},
        {{{6, 100.5}}, false},
        {{{7, 101.0}}, false},  // exactly 1 s away
        {{{7, 99.01}}, true},
        {{{7, nan}}, false},
    };
    // Every case is checked against frame 7 at 100.0. Timestamps must equal each other exactly, so
    // 1e-9 apart fails, and must lie less than one second away: 99.01 passes and 101.0 does not.
    // NaN is rejected, and an empty list is consistent.
    for (const Case& c : cases) {
        EXPECT_EQ(ContactLayoutCheck::isConsistent(7, 100.0, c.records), c.consistent) << c.records.size();
    }
}

}  // namespace
}  // namespace kelvory
