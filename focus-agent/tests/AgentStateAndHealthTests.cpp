/*
 * Exercises the decision logic around the focus helper: restarting it, choosing a route, switching
 * focus-only off, judging window order, pausing and spotting conflicting applications. Times,
 * windows and processes are passed in as plain values, so no test here waits on a clock or starts
 * a process. Several of the objects count what they are told, so the order of the expectations
 * within a test is part of what it checks.
 */
#include <gtest/gtest.h>

#include "focus-agent/ConflictClassifier.hpp"
#include "focus-agent/FocusAgentState.hpp"
#include "focus-agent/FocusOnlyHealth.hpp"
#include "focus-agent/LateRaiseCheck.hpp"

namespace kelvory {
namespace {

using Next = FocusAgentRestartPolicy::Next;

// Each run of 1 second counts as a quick failure. Five of them earn restarts with growing delays,
// and the sixth gives up.
TEST(FocusAgentRestartPolicy, QuickFailuresBackOffThenGiveUp) {
    FocusAgentRestartPolicy policy;
    const std::vector<Next> expected = {Next::restart(0.5), Next::restart(1), Next::restart(2), Next::restart(5),
                                        Next::restart(10), Next::giveUp()};
    for (const auto& next : expected) EXPECT_EQ(policy.next(1), next);
    // Giving up adds a quick failure but no restart, hence 5 against 6.
    EXPECT_EQ(policy.restarts, 5);
    EXPECT_EQ(policy.quickFailures, 6);
    // Giving up is lasting for quick failures: one more does not start the delays again.
    EXPECT_EQ(policy.next(0), Next::giveUp());
}

TEST(FocusAgentRestartPolicy, ALongRunStartsTheCountAfresh) {
    FocusAgentRestartPolicy policy;
    EXPECT_EQ(policy.next(1), Next::restart(0.5));
    EXPECT_EQ(policy.next(1), Next::restart(1));
    // The long run clears the two earlier failures and is then counted itself, so the delay
    // returns to 0.5 and the count is 1, not 0.
    EXPECT_EQ(policy.next(45), Next::restart(0.5));
    EXPECT_EQ(policy.quickFailures, 1);

    // Pins the limit at 30 seconds inclusive: 30.0 starts afresh with 0.5, while 29.999 is still
    // quick and gets the second delay, 1.
    FocusAgentRestartPolicy exact;
    exact.next(1);
    EXPECT_EQ(exact.next(30.0), Next::restart(0.5));
    FocusAgentRestartPolicy justUnder;
    justUnder.next(1);
    EXPECT_EQ(justUnder.next(29.999), Next::restart(1));
}

TEST(FocusAgentState, RoutesLabelsAndEquality) {
    using S = FocusAgentState;
    EXPECT_EQ(focusRoute(S::unavailable(FocusAgentFallback::missing)), FocusRoute::inProcess);
    EXPECT_EQ(focusRoute(S::unavailable(FocusAgentFallback::wrongVersion)), FocusRoute::inProcess);
    EXPECT_EQ(focusRoute(S::restarting()), FocusRoute::waitForHelper);
    EXPECT_EQ(focusRoute(S::ready()), FocusRoute::helper);
    // The fallback reason takes part in equality, so two unavailable states with different reasons
    // are different states.
    EXPECT_NE(S::unavailable(FocusAgentFallback::missing), S::unavailable(FocusAgentFallback::keepsQuitting));
    EXPECT_EQ(S::stopped(), S::stopped());
    EXPECT_EQ(S::ready().label(), "running");
    EXPECT_EQ(S::unavailable(FocusAgentFallback::missing).label(), "fallback");
    EXPECT_EQ(S::unavailable(FocusAgentFallback::symbolsMissing).fallback(), FocusAgentFallback::symbolsMissing);
    EXPECT_EQ(S::starting().fallback(), std::nullopt);
    EXPECT_EQ(rawValue(FocusAgentFallback::keepsQuitting), "the focus helper kept quitting");
}

// Health built with false is already off, so a call error reports no switch-off, and a miss still
// asks for a raise.
TEST(FocusOnlyHealth, MissingCallsSwitchItOffFromTheStart) {
    FocusOnlyHealth health(false);
    EXPECT_FALSE(health.isAvailable);
    EXPECT_EQ(health.offReason, FocusOnlyHealth::OffReason::symbolsMissing);
    EXPECT_FALSE(health.noteCallError());
    EXPECT_EQ(health.noteMiss("a"), FocusOnlyHealth::MissResponse::raiseInstead);
}

TEST(FocusOnlyHealth, ThreeCallErrorsInARowSwitchItOff) {
    FocusOnlyHealth health(true);
    EXPECT_FALSE(health.noteCallError());
    EXPECT_FALSE(health.noteCallError());
    // True marks the one call that switches focus-only off. The fourth error returns false because
    // it is off already.
    EXPECT_TRUE(health.noteCallError());
    EXPECT_FALSE(health.noteCallError());
    EXPECT_EQ(health.offReason, FocusOnlyHealth::OffReason::callErrors);

    FocusOnlyHealth reset(true);
    reset.noteCallError();
    reset.noteCallError();
    // Success clears the run of errors: four are noted in all, but never more than two in a row,
    // so it stays available.
    reset.noteWorked();
    reset.noteCallError();
    EXPECT_FALSE(reset.noteCallError());
    EXPECT_TRUE(reset.isAvailable);
}

TEST(FocusOnlyHealth, MissesInThreeAppsBeforeItWorkedSwitchItOff) {
    using R = FocusOnlyHealth::MissResponse;
    FocusOnlyHealth health(true);
    EXPECT_EQ(health.noteMiss("A"), R::raiseInstead);
    // A repeated miss in the same application adds nothing. If calls were counted instead, B would
    // be the third and switch it off too early.
    EXPECT_EQ(health.noteMiss("A"), R::raiseInstead);
    EXPECT_EQ(health.noteMiss("B"), R::raiseInstead);
    EXPECT_TRUE(health.isAvailable);
    EXPECT_EQ(health.noteMiss("C"), R::raiseAndSwitchOff);
    EXPECT_EQ(health.offReason, FocusOnlyHealth::OffReason::missesBeforeItWorked);
    EXPECT_EQ(rawValue(*health.offReason), "windows of several apps didn't take the focus before it ever worked");

    // Once focus-only has worked, misses in five different applications neither switch it off nor
    // ask for a raise.
    FocusOnlyHealth worked(true);
    worked.noteWorked();
    for (const char* app : {"A", "B", "C", "D", "E"}) EXPECT_EQ(worked.noteMiss(app), R::leaveIt);
    EXPECT_TRUE(worked.isAvailable);
}

TEST(LateRaiseCheck, FindsTheFrontMostOrdinaryCoveringWindow) {
    using W = LateRaiseCheck::StackedWindow;
    // The target spans 100 to 300 on both axes; the windows below are placed against that square.
    // Lists run from front to back.
    const W target{9, 0, 1, {100, 100, 200, 200}};
    EXPECT_EQ(LateRaiseCheck::coveringWindow(9, {target}), std::nullopt);
    // The target is not in this list, so there is no covering window to report.
    EXPECT_EQ(LateRaiseCheck::coveringWindow(9, {W{1, 0, 1, {0, 0, 50, 50}}}), std::nullopt);
    // Both windows lie fully inside the target, so only the 8 in the second field and the 0 in the
    // third can rule them out.
    EXPECT_EQ(LateRaiseCheck::coveringWindow(9, {W{1, 8, 1, {100, 100, 50, 50}}, W{2, 0, 0, {100, 100, 50, 50}}, target}),
              std::nullopt);
    EXPECT_EQ(LateRaiseCheck::coveringWindow(9, {W{1, 0, 1, {299, 100, 50, 50}}, target}), std::nullopt);  // 1 point overlap
    EXPECT_EQ(LateRaiseCheck::coveringWindow(9, {W{1, 0, 1, {150, 150, 1, 50}}, target}), std::nullopt);   // 1 point wide
    // Windows 3 and 4 both overlap the target by 50 by 50 points; the one listed first wins.
    EXPECT_EQ(LateRaiseCheck::coveringWindow(9, {W{3, 0, 1, {150, 150, 50, 50}}, W{4, 0, 1, {120, 120, 50, 50}}, target}), 3u);
}

TEST(LateRaiseCheck, InFrontAndUserInput) {
    using W = LateRaiseCheck::StackedWindow;
    const std::vector<W> list = {W{1}, W{2}};
    // If either window is missing from the list the answer is unknown, not false. A window
    // compared with itself is listed, yet not in front.
    EXPECT_EQ(LateRaiseCheck::isInFront(1, 3, list), std::nullopt);
    EXPECT_EQ(LateRaiseCheck::isInFront(3, 1, list), std::nullopt);
    EXPECT_EQ(LateRaiseCheck::isInFront(1, 2, list), true);
    EXPECT_EQ(LateRaiseCheck::isInFront(2, 1, list), false);
    EXPECT_EQ(LateRaiseCheck::isInFront(1, 1, list), false);
    EXPECT_TRUE(LateRaiseCheck::userActedSince(0.1, 0.3));
    // 0.28 is below 0.3 but too close to it to count as user input, whereas 0.1 is clearly below.
    EXPECT_FALSE(LateRaiseCheck::userActedSince(0.28, 0.3));
    EXPECT_FALSE(LateRaiseCheck::userActedSince(0.5, 0.3));
}

TEST(SelfRaisingApps, CountsToThreeOnceAndListsByName) {
    SelfRaisingApps apps;
    EXPECT_FALSE(apps.record("z", "Zed"));
    EXPECT_FALSE(apps.record("z", "Zed"));
    EXPECT_FALSE(apps.contains("z"));
    // Only the third record returns true, and from then on the application is contained. The
    // fourth returns false, so a caller acting on true does so once.
    EXPECT_TRUE(apps.record("z", "Zed"));
    EXPECT_TRUE(apps.contains("z"));
    EXPECT_FALSE(apps.record("z", "Zed"));
    EXPECT_FALSE(apps.contains(std::nullopt));
    for (int i = 0; i < 3; ++i) apps.record("a", "Alpha");
    // Beta stops at two records and stays out of the list, while Alpha sorts ahead of Zed although
    // Zed was recorded first.
    apps.record("b", "Beta");
    apps.record("b", "Beta");
    EXPECT_EQ(apps.sortedNames(), (std::vector<std::string>{"Alpha", "Zed"}));
    apps.reset();
    EXPECT_TRUE(apps.sortedNames().empty());
}

TEST(OwnAppPause, PausesUnlessFocusOnlyOverAnOrdinaryWindowWithTheHelper) {
    using OwnAppPause::shouldPause;
    EXPECT_FALSE(shouldPause(false, false, RaiseMode::raise, FocusRoute::inProcess));
    // With the first argument true, no pause needs all three of the rest: true, focusOnly and a
    // route other than inProcess. Each of the last three cases breaks one of these.
    EXPECT_FALSE(shouldPause(true, true, RaiseMode::focusOnly, FocusRoute::helper));
    EXPECT_FALSE(shouldPause(true, true, RaiseMode::focusOnly, FocusRoute::waitForHelper));
    EXPECT_TRUE(shouldPause(true, true, RaiseMode::focusOnly, FocusRoute::inProcess));
    EXPECT_TRUE(shouldPause(true, true, RaiseMode::raise, FocusRoute::helper));
    EXPECT_TRUE(shouldPause(true, false, RaiseMode::focusOnly, FocusRoute::helper));

    OwnAppPause::Tracker tracker;
    EXPECT_EQ(tracker.update(true), OwnAppPause::Tracker::Change::paused);
    // The tracker reports changes only, so repeating the same value gives nothing.
    EXPECT_EQ(tracker.update(true), std::nullopt);
    EXPECT_EQ(tracker.update(false), OwnAppPause::Tracker::Change::resumed);
}

TEST(ConflictClassifier, TellsARaisingAutoRaiseFromAnIdleLauncher) {
    // The identifier matches regardless of case, as launcher shows, and also with a suffix such as
    // ".app", as running shows. The name must match in case, so lowerCase is not recognised.
    const std::vector<std::string> ids = {"org.example.autoraise"};  // stands in for the standalone app's identifiers
    using ConflictClassifier::ProcessRecord;
    const ProcessRecord byName{std::nullopt, "AutoRaise", std::nullopt, true};
    const ProcessRecord launcher{"ORG.EXAMPLE.AUTORAISE", "Launcher", "Launcher", true};
    const ProcessRecord running{"org.example.autoraise.app", "Launcher", "Launcher", false};
    const ProcessRecord lowerCase{"com.other", "autoraise", "autoraise", false};
    const ProcessRecord unrelated{"com.apple.Safari", "Safari", "Safari", false};
    using CS = ConflictStatus;
    EXPECT_EQ(ConflictClassifier::status({byName}, ids), CS::raising("AutoRaise"));
    EXPECT_EQ(ConflictClassifier::status({launcher}, ids), CS::launcherIdle());
    EXPECT_EQ(ConflictClassifier::status({running}, ids), CS::raising("AutoRaise"));
    // A raising process outranks an idle launcher in either order, so the result does not depend
    // on how processes are listed.
    EXPECT_EQ(ConflictClassifier::status({launcher, byName}, ids), CS::raising("AutoRaise"));
    EXPECT_EQ(ConflictClassifier::status({byName, launcher}, ids), CS::raising("AutoRaise"));
    EXPECT_FALSE(ConflictClassifier::isAutoRaise(lowerCase, ids));
    EXPECT_EQ(ConflictClassifier::status({unrelated, lowerCase}, ids), CS::none());
    EXPECT_EQ(ConflictClassifier::status({}, ids), CS::none());
    // Without known identifiers a launcher is not recognised by its bundle identifier.
    EXPECT_EQ(ConflictClassifier::status({launcher}), CS::none());
    // Here the match comes from the third field alone, without identifiers. As the second field
    // differs and the last is true, it counts as an idle launcher.
    EXPECT_EQ(ConflictClassifier::status({ProcessRecord{"x.y", "Other", "AutoRaise", true}}), CS::launcherIdle());
}

}  // namespace
}  // namespace kelvory
