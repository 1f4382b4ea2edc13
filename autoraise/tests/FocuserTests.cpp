/*
 * Drives an AutoRaiseFocuser through direct calls and reads the outcome from its report, its
 * health and the captured log. The fixture's make builds one with a fake poster, whose missing
 * symbols the test picks, and with or without a window-number call. No event is really posted, so
 * call errors, misses and self-raises are fed in through the note and record methods. The agent
 * client works on the test dispatch, so the agent's state is read only after the queue has run
 * idle.
 */
#include <gtest/gtest.h>

#include "autoraise/AutoRaiseFocuser.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/oslog/LogCapture.hpp"

namespace kelvory {
namespace {

// Reports the symbols a test wants missing and answers a post with success, so a call error can
// only come from the test itself.
class FakePoster final : public FocusPosting {
public:
    explicit FakePoster(std::vector<std::string> missing = {}) : missing_(std::move(missing)) {}
    const std::vector<std::string>& missingSymbols() const override { return missing_; }
    FocusPostResult post(std::int32_t, std::uint32_t, std::optional<std::uint32_t>) override { return FocusPostResult::posted(); }

private:
    std::vector<std::string> missing_;
};

class FocuserTest : public ::testing::Test {
protected:
    std::unique_ptr<AutoRaiseFocuser> make(std::vector<std::string> posterMissing, bool withWindowCall) {
        std::optional<AutoRaiseFocuser::GetWindowNumber> call;
        // The comma expression writes window number 7 through the pointer, then returns
        // kAXErrorSuccess.
        if (withWindowCall) call = [](const AXUIElement&, std::uint32_t* n) { return *n = 7, kAXErrorSuccess; };
        return std::make_unique<AutoRaiseFocuser>(std::make_shared<FakePoster>(std::move(posterMissing)),
                                                  FocusAgentClient::make(std::nullopt, 2.0, 0.5, dispatch_), std::move(call), 4242,
                                                  dispatch_.clock());
    }
    TestDispatch dispatch_;
    LogCapture log_;
};

TEST_F(FocuserTest, AMissingWindowCallSwitchesFocusOnlyOffForGoodAndKeepsTheAgentStopped) {
    auto focuser = make({"SLPSPostEventRecordTo"}, false);
    const auto report = focuser->report();
    // The poster's missing symbols come first and the window call's name is added after them; the
    // log line below keeps the same order.
    EXPECT_EQ(report.missingSymbols, (std::vector<std::string>{"SLPSPostEventRecordTo", "_AXUIElementGetWindow"}));
    EXPECT_FALSE(report.health.isAvailable);
    EXPECT_EQ(report.health.offReason, FocusOnlyHealth::OffReason::symbolsMissing);
    EXPECT_TRUE(log_.contains("focus-only unavailable, missing: SLPSPostEventRecordTo, _AXUIElementGetWindow"));
    // With focus-only off the agent has no use, so a start leaves it stopped. The next test shows
    // the contrast: focus-only is available there, the start is attempted and ends as unavailable.
    focuser->startAgent();
    dispatch_.runUntilIdle();
    EXPECT_EQ(focuser->agent().state(), FocusAgentState::stopped());
}

TEST_F(FocuserTest, ABundleWithoutTheAgentStillStartsAndReportsItMissing) {
    auto focuser = make({}, true);
    EXPECT_TRUE(focuser->isAvailable());
    focuser->startAgent();
    dispatch_.runUntilIdle();
    EXPECT_EQ(focuser->agent().state(), FocusAgentState::unavailable(FocusAgentFallback::missing));
}

TEST_F(FocuserTest, TheThirdCallErrorInARowSwitchesFocusOnlyOffAndTheFourthChangesNothing) {
    auto focuser = make({}, true);
    EXPECT_EQ(focuser->noteCallError("one"), "one");
    focuser->noteCallError("two");
    // Two errors are still under the limit of three, so nothing is switched off yet.
    EXPECT_FALSE(log_.contains("switched off"));
    focuser->noteCallError("three");
    EXPECT_TRUE(log_.contains("focus-only switched off after 3 call errors in a row; raising instead"));
    EXPECT_EQ(focuser->health().offReason, FocusOnlyHealth::OffReason::callErrors);
    // Cleared so that the exact comparison below proves the fourth error logs its own line and
    // doesn't announce the switch-off again.
    log_.clear();
    focuser->noteCallError("four");
    EXPECT_EQ(log_.messages(), std::vector<std::string>{"focus-only call failed: four"});
}

TEST_F(FocuserTest, MissesOfThreeAppsBeforeAnySuccessSwitchItOffButNeverAfterOne) {
    auto focuser = make({}, true);
    EXPECT_EQ(focuser->noteMiss("a"), FocusOnlyHealth::MissResponse::raiseInstead);
    EXPECT_EQ(focuser->noteMiss("b"), FocusOnlyHealth::MissResponse::raiseInstead);
    // The third different app reaches the limit. This miss still gets its raise, and focus-only
    // goes off with it.
    EXPECT_EQ(focuser->noteMiss("c"), FocusOnlyHealth::MissResponse::raiseAndSwitchOff);
    EXPECT_TRUE(log_.contains("focus-only switched off: windows of 3 apps didn't take the focus before it ever worked; raising instead"));

    auto worked = make({}, true);
    worked->noteWorked();
    // Four apps are one more than the limit, yet after one success a miss no longer counts against
    // focus-only and the window is left as it is.
    for (const char* key : {"a", "b", "c", "d"}) EXPECT_EQ(worked->noteMiss(key), FocusOnlyHealth::MissResponse::leaveIt);
    EXPECT_TRUE(worked->isAvailable());
}

TEST_F(FocuserTest, TheCheckHistoryKeepsTheLastTenAndSelfRaisingCountsToThree) {
    auto focuser = make({}, true);
    // Eleven entries, 0 to 10, are one more than the history holds, so "check 0" drops out and
    // "check 1" becomes the oldest.
    for (int i = 0; i < 11; ++i) focuser->recordCheck("App", "check " + std::to_string(i));
    const auto checks = focuser->report().recentChecks;
    ASSERT_EQ(checks.size(), 10u);
    EXPECT_EQ(checks.front().outcome, "check 1");
    EXPECT_EQ(checks.back().outcome, "check 10");

    EXPECT_FALSE(focuser->recordSelfRaise("com.b", "Bee"));
    EXPECT_FALSE(focuser->recordSelfRaise("com.b", "Bee"));
    EXPECT_FALSE(focuser->raisesItself("com.b"));
    // True comes back only from the call that reaches three, so a caller can announce the app
    // once; the fourth call below returns false again.
    EXPECT_TRUE(focuser->recordSelfRaise("com.b", "Bee"));
    EXPECT_TRUE(focuser->raisesItself("com.b"));
    EXPECT_FALSE(focuser->recordSelfRaise("com.b", "Bee"));
    // Apps are looked up by bundle ID but reported by name, and the extra fourth raise adds no
    // second entry.
    EXPECT_EQ(focuser->report().appsThatRaiseThemselves, std::vector<std::string>{"Bee"});
    focuser->resetSelfRaisingApps();
    EXPECT_TRUE(log_.contains("apps that raise themselves: list reset"));
    EXPECT_FALSE(focuser->raisesItself("com.b"));
}

}  // namespace
}  // namespace kelvory
