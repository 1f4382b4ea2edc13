/*
 * Drives a whole cleaning session on a simulated Mac with virtual time: the request, the
 * one-second delay, the run with its tap, panels and hidden pointer, and each way it can end. The
 * fixture hands the session the machine's services and three notification centres, then records
 * the started and ended notifications in the order they are posted. A process-wide flag also tells
 * whether input is blocked, so the fixture clears it before and after each test. Some effects,
 * such as hiding the pointer, come through the dispatcher and are seen only after it has been
 * drained. Separate tests at the end check the overlay's view without a session.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "app/InputBlock.hpp"
#include "cleaning/CleaningSession.hpp"
#include "cleaning/tests/CleaningMachine.hpp"
#include "platform/appkit/Screen.hpp"
#include "platform/appkit/Workspace.hpp"
#include "platform/oslog/LogCapture.hpp"
#include "platform/ui/ViewDump.hpp"

namespace kelvory {
namespace {

using nlohmann::json;

class CleaningSessionTest : public ::testing::Test {
protected:
    CleaningSessionTest() {
        inputBlockActive = false;
        // The process number keeps test processes that run side by side from hearing each other's
        // distributed notifications through a shared folder.
        folder_ = std::filesystem::temp_directory_path() / ("cleaning-session-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
        std::filesystem::permissions(folder_, std::filesystem::perms::owner_all);
        distributed_ = std::make_unique<DistributedNotificationCenter>(mac_.dispatch.mainQueue(), folder_);
        // The session gets plain pointers to the dispatcher and the centres, so the fixture has to
        // outlive it.
        session_ = CleaningSession::make({.machine = mac_.access,
                                          .application = mac_.application,
                                          .events = mac_.events,
                                          .dispatch = &mac_.dispatch,
                                          .mainQueue = mac_.dispatch.mainQueue(),
                                          .center = &mac_.center,
                                          .workspaceCenter = &workspace_,
                                          .distributedCenter = distributed_.get(),
                                          .ownPID = CleaningMachine::pid});
        // Asked again at each check, so a test can switch the utility off just by changing the
        // field.
        session_->isUtilityOn = [this] { return utilityOn_; };
        // Both names feed one list, which shows the order and the pairing, not just that each was
        // posted.
        for (const char* name : {inputBlockStartedNotification, inputBlockEndedNotification})
            heard_.push_back(mac_.center.addObserver(name, std::nullopt, nullptr, [this](const Notification& n) {
                posted_.push_back(n.name == inputBlockStartedNotification ? "started" : "ended");
            }));
    }
    ~CleaningSessionTest() override {
        // The session goes first because it holds a pointer to the distributed centre, and the
        // centre goes before the folder it works in is removed.
        session_.reset();
        distributed_.reset();
        std::filesystem::remove_all(folder_);
        inputBlockActive = false;
    }
    void startAndWait() {
        session_->requestStart();
        // One second is exactly the start delay, so on return the run is either on or refused.
        mac_.dispatch.fastForwardBy(1.0);
    }
    std::size_t visiblePanels() {
        std::size_t n = 0;
        // Counts what the window system shows, independently of the session's own list of panels.
        // The panels ignore the mouse, since blocking input is the tap's work.
        for (const auto& w : mac_.application->windows())
            if (w.className == "NSPanel" && w.isVisible && w.level == 1000 && w.ignoresMouseEvents) ++n;
        return n;
    }
    std::string lastEnd() const { return session_->lastEnd() ? session_->lastEnd()->reason.name() : ""; }

    // Declared first and so destroyed last, after the subscriptions in heard_ that point into its
    // centre.
    CleaningMachine mac_;
    NotificationCenter workspace_;
    std::filesystem::path folder_;
    std::unique_ptr<DistributedNotificationCenter> distributed_;
    std::shared_ptr<CleaningSession> session_;
    bool utilityOn_ = true;
    std::vector<Subscription> heard_;
    std::vector<std::string> posted_;
    LogCapture log_;
};

TEST_F(CleaningSessionTest, WithTheUtilityOffARequestIsRefusedAndNothingIsPosted) {
    utilityOn_ = false;
    session_->requestStart();
    // Twice the delay, so a start that was only postponed would have shown itself.
    mac_.dispatch.fastForwardBy(2);
    EXPECT_FALSE(session_->isOn());
    EXPECT_EQ(session_->lastRefusal(), CleaningRefusal(CleaningRefusal::utilityOff));
    EXPECT_EQ(session_->problem(), "Cleaning is off. Turn it on to start cleaning mode.");
    EXPECT_TRUE(posted_.empty());
    EXPECT_TRUE(log_.contains("Cleaning mode refused: utility-off"));
}

TEST_F(CleaningSessionTest, TwoRequestsStartOnceAfterTheDelayAndAnUnlockEndsIt) {
    session_->requestStart();
    mac_.dispatch.fastForwardBy(0.5);
    // Halfway through the delay, a second request must neither start a second run nor begin the
    // delay again. The steps add up to 0.99, still off, and then 1.0, on; a restarted delay would
    // last until 1.5.
    session_->requestStart();
    EXPECT_TRUE(session_->isStarting());
    mac_.dispatch.fastForwardBy(0.49);
    EXPECT_FALSE(session_->isOn());
    mac_.dispatch.fastForwardBy(0.01);
    ASSERT_TRUE(session_->isOn());
    EXPECT_FALSE(session_->isStarting());
    EXPECT_TRUE(inputBlockActive);
    EXPECT_EQ(posted_, (std::vector<std::string>{"started"}));
    const auto screens = Screen::screens(*mac_.application).size();
    ASSERT_GE(screens, 2u);
    EXPECT_EQ(session_->overlays().panels().size(), screens) << "one panel per screen";
    EXPECT_EQ(visiblePanels(), screens);
    // Hiding waits for Kelvory to become active, which happens through the dispatcher.
    mac_.dispatch.runUntilIdle();
    EXPECT_TRUE(session_->pointer().isHidden());
    EXPECT_TRUE(mac_.ask({{"op", "session.state"}}).value("cursorHidden", false));
    EXPECT_TRUE(session_->startedAt());

    mac_.ask({{"op", "input.key"}, {"key", "cmd+rcmd"}, {"phase", "down"}});
    mac_.dispatch.fastForwardBy(1.5);
    EXPECT_TRUE(session_->overlayState().snapshot->holdStart) << "the overlay follows the keys";
    // 1.5 + 1.6 = 3.1 seconds of holding, just past the three that unlock.
    mac_.dispatch.fastForwardBy(1.6);
    EXPECT_FALSE(session_->isOn());
    EXPECT_EQ(lastEnd(), "unlocked");
    EXPECT_EQ(session_->problem(), std::nullopt);
    EXPECT_FALSE(inputBlockActive);
    EXPECT_EQ(posted_, (std::vector<std::string>{"started", "ended"}));
    EXPECT_EQ(visiblePanels(), 0u);
    EXPECT_FALSE(session_->pointer().isHidden());
    EXPECT_TRUE(log_.contains("Cleaning mode on"));
    EXPECT_TRUE(log_.contains("Cleaning mode off: unlocked"));
}

TEST_F(CleaningSessionTest, EndingOrdersThePanelsOutAndLetsGoOfThemWithoutClosingThem) {
    int closing = 0;
    heard_.push_back(mac_.center.addObserver(AppKitNotification::windowWillClose, std::nullopt, nullptr,
                                             [&](const Notification&) { ++closing; }));
    startAndWait();
    ASSERT_TRUE(session_->isOn());
    // The window numbers are copied while the run is on, because the overlays let go of their
    // panels when it ends.
    std::set<int> panels;
    for (const auto& [number, panel] : session_->overlays().panels()) panels.insert(panel.window);
    ASSERT_FALSE(panels.empty());
    session_->end(CleaningEndReason::utilityStopped);
    mac_.dispatch.runUntilIdle();
    EXPECT_EQ(closing, 0) << "a panel that is only ordered out posts no close";
    // Being hidden is not enough: a window that was ordered out but is still held would pile up
    // with each run.
    for (const auto& window : mac_.application->windows())
        EXPECT_FALSE(panels.contains(window.number)) << "the window server still holds panel " << window.number;
}

TEST_F(CleaningSessionTest, EndingDuringTheDelayCancelsTheStartQuietly) {
    session_->requestStart();
    mac_.dispatch.fastForwardBy(0.5);
    // The run never began, so there is no end to record, no notification to pair and nothing to
    // log as off. Calling end still has to cancel the pending start.
    session_->end(CleaningEndReason::control);
    mac_.dispatch.fastForwardBy(2);
    EXPECT_FALSE(session_->isOn());
    EXPECT_FALSE(session_->isStarting());
    EXPECT_EQ(session_->lastEnd(), std::nullopt);
    EXPECT_TRUE(posted_.empty());
    EXPECT_FALSE(log_.contains("Cleaning mode off"));
}

TEST_F(CleaningSessionTest, TheRealStartChecksAgainAndAFailedTapPostsBothNotifications) {
    session_->requestStart();
    // Turned on after the request was accepted, so only the second check, at the end of the delay,
    // can catch it. That check comes before anything is posted.
    mac_.ask({{"op", "secureInput.set"}, {"on", true}});
    mac_.dispatch.fastForwardBy(1);
    EXPECT_FALSE(session_->isOn());
    EXPECT_EQ(session_->lastRefusal()->name(), "secure-input");
    EXPECT_TRUE(posted_.empty());

    mac_.ask({{"op", "secureInput.set"}, {"on", false}});
    // The tap is created after the started notification has gone out, so its failure must still
    // post the ended one, or listeners would go on believing that input is blocked.
    mac_.ask({{"op", "input.configure"}, {"refuseTaps", true}});
    startAndWait();
    EXPECT_FALSE(session_->isOn());
    EXPECT_EQ(session_->lastRefusal()->name(), "tap-not-created");
    // Only the second attempt left anything here; the refused first one posted nothing.
    EXPECT_EQ(posted_, (std::vector<std::string>{"started", "ended"}));
    EXPECT_FALSE(inputBlockActive);
    EXPECT_EQ(visiblePanels(), 0u);
}

TEST_F(CleaningSessionTest, TheWatchdogEndsWithinHalfASecondOfLosingAccessibility) {
    startAndWait();
    ASSERT_TRUE(session_->isOn());
    mac_.setTrusted(false);
    // Nothing announces the loss of trust, so a periodic check has to find it within this half
    // second.
    mac_.dispatch.fastForwardBy(0.5);
    EXPECT_FALSE(session_->isOn());
    EXPECT_EQ(lastEnd(), "accessibility-lost");
    EXPECT_EQ(session_->problem(), "Cleaning mode ended because Kelvory no longer has Accessibility.");
    mac_.ask({{"op", "input.click"}});
    mac_.dispatch.runUntilIdle();
    EXPECT_EQ(mac_.lastOutcome(), "delivered");

    // Secure input is tried in a fresh run with trust restored, since lost trust would win over it
    // as the reason.
    mac_.setTrusted(true);
    startAndWait();
    ASSERT_TRUE(session_->isOn());
    mac_.ask({{"op", "secureInput.set"}, {"on", true}});
    mac_.dispatch.fastForwardBy(0.5);
    EXPECT_EQ(lastEnd(), "secure-input");
    EXPECT_FALSE(session_->isOn());
}

TEST_F(CleaningSessionTest, SleepLockAndScreenSaverEndTheSessionAndNewScreensGetPanels) {
    startAndWait();
    ASSERT_TRUE(session_->isOn());
    const auto screens = Screen::screens(*mac_.application).size();
    // Screens may come and go during a run. A new one left uncovered would show the bare desktop,
    // and a panel for a removed one would be left over.
    mac_.ask({{"op", "screen.add"}, {"name", "Projector"}});
    mac_.dispatch.runUntilIdle();
    EXPECT_TRUE(session_->isOn());
    EXPECT_EQ(session_->overlays().panels().size(), screens + 1);
    EXPECT_EQ(visiblePanels(), screens + 1);
    mac_.ask({{"op", "screen.remove"}, {"name", "Projector"}});
    mac_.dispatch.runUntilIdle();
    EXPECT_EQ(session_->overlays().panels().size(), screens);
    EXPECT_EQ(visiblePanels(), screens);

    // The first three arrive through the workspace centre and the last two through the distributed
    // one, so both subscriptions are covered.
    const std::vector<std::function<void()>> ends = {
        [&] { workspace_.post(Workspace::willSleepNotification); },
        [&] { workspace_.post(Workspace::screensDidSleepNotification); },
        [&] { workspace_.post(Workspace::sessionDidResignActiveNotification); },
        [&] { distributed_->postLocally("com.apple.screenIsLocked"); },
        [&] { distributed_->postLocally("com.apple.screensaver.didstart"); },
    };
    for (std::size_t i = 0; i < ends.size(); ++i) {
        // On the first pass the session is still on from above, and asking again changes nothing;
        // on later passes this starts a new run.
        startAndWait();
        ASSERT_TRUE(session_->isOn()) << i;
        ends[i]();
        mac_.dispatch.runUntilIdle();
        EXPECT_FALSE(session_->isOn()) << i;
        EXPECT_EQ(lastEnd(), "session-ended") << i;
    }
    // Observers of an ended run are gone.
    workspace_.post(Workspace::willSleepNotification);
    mac_.dispatch.runUntilIdle();
    // One end for each of the five causes. The sleep posted after the last run adds none, and a
    // restart on the first pass would have made it six.
    EXPECT_EQ(std::ranges::count(posted_, "ended"), 5);
}

TEST_F(CleaningSessionTest, NoticesOfAnEarlierRunAreIgnored) {
    startAndWait();
    // There is a current number only while a run is on, so it is copied before the end clears it.
    const auto first = *session_->gate().current;
    session_->end(CleaningEndReason::control);
    startAndWait();
    ASSERT_TRUE(session_->isOn());
    // An unlock that was already queued when its run ended could arrive during the next one. Its
    // old number is what keeps it from ending that run.
    session_->handleTapNotice({CleaningTapNotice::unlocked, {}}, first);
    EXPECT_TRUE(session_->isOn());
    // The same call with the current number is taken, which shows that the gate turns away only
    // stale notices.
    session_->handleTapNotice({CleaningTapNotice::reenabled, {}}, *session_->gate().current);
    EXPECT_EQ(session_->reenableCount(), 1);
}

TEST_F(CleaningSessionTest, ThePointerHidesOnceKelvoryIsInFrontAndTheFocusGoesBack) {
    // Another application has to be in front first, or there would be no focus to give back.
    mac_.ask({{"op", "app.activate"}, {"bundleIdentifier", "com.apple.finder"}});
    mac_.dispatch.runUntilIdle();
    const auto front = mac_.ask({{"op", "app.frontmost"}})["frontmost"];
    // Checked before the conversion below, which would throw on a null.
    ASSERT_TRUE(front.is_number_integer());
    ASSERT_NE(front.get<int>(), CleaningMachine::pid);

    startAndWait();
    ASSERT_TRUE(session_->isOn());
    mac_.dispatch.runUntilIdle();
    EXPECT_TRUE(session_->pointer().isHidden());
    ASSERT_TRUE(session_->pointer().previousApp());
    EXPECT_EQ(session_->pointer().previousApp()->pid, front.get<int>());
    EXPECT_TRUE(mac_.application->isActive());

    // Ending has to undo both steps: show the pointer again and activate the application
    // remembered at the start.
    session_->end(CleaningEndReason::control);
    mac_.dispatch.runUntilIdle();
    EXPECT_FALSE(session_->pointer().isHidden());
    EXPECT_EQ(mac_.ask({{"op", "app.frontmost"}})["frontmost"], front) << "the application that had the focus has it again";
}

}  // namespace
}  // namespace kelvory

namespace kelvory {
namespace {

TEST(CleaningOverlayViewTest, TheHintAndTheKeysFollowTheSnapshot) {
    struct Case {
        CleaningUnlock::Snapshot snapshot;
        std::string hint;
        bool leftDown, rightDown;
        double progress;
    };
    // With now at 100, a hold begun at 98.5 is 1.5 / 3 = 0.5 done, and one begun at 90 stops at 1.
    // Both keys down without a hold, as when Shift is held too, falls back to the general hint,
    // since nothing is counting.
    const std::vector<Case> cases = {
        {{false, false, std::nullopt}, "One ⌘ key is on each side of the space bar.", false, false, 0},
        {{true, false, std::nullopt}, "Now hold the right ⌘ key too.", true, false, 0},
        {{false, true, std::nullopt}, "Now hold the left ⌘ key too.", false, true, 0},
        {{true, true, std::nullopt}, "One ⌘ key is on each side of the space bar.", true, true, 0},
        {{true, true, 98.5}, "Keep holding…", true, true, 0.5},
        {{true, true, 90.0}, "Keep holding…", true, true, 1},
    };
    for (const auto& c : cases) {
        // At 1440 by 900 the keycap unit is 100 points, which the heights below build on.
        const CleaningOverlayView view{.snapshot = c.snapshot, .now = 100, .width = 1440, .height = 900};
        EXPECT_EQ(CleaningOverlayView::hint(c.snapshot), c.hint);
        EXPECT_EQ(view.leftKey().isDown, c.leftDown);
        EXPECT_EQ(view.rightKey().isDown, c.rightDown);
        EXPECT_DOUBLE_EQ(view.leftKey().progress, c.progress);
        // The fill rises with the hold: at 0.5 it is 55 of 110 points high.
        EXPECT_DOUBLE_EQ(view.rightKey().progressHeight(), c.progress * 110) << "1.1 units of 100 points, never more";
        EXPECT_NE(dumpTree(view.body()).find(c.hint), std::string::npos);
    }
    // The border grows with the unit, 2.5 points at 100; the same ratio at 40 would give 1 point,
    // so the lower bound takes over.
    const CleaningKeycap up{.isDown = false, .unit = 40}, down{.isDown = true, .unit = 100};
    EXPECT_EQ(up.fillOpacity(), 0.08);
    EXPECT_EQ(down.borderOpacity(), 0.9);
    EXPECT_EQ(up.borderWidth(), 1.5) << "never thinner than 1.5 points";
    EXPECT_EQ(down.borderWidth(), 2.5);
}

}  // namespace
}  // namespace kelvory
