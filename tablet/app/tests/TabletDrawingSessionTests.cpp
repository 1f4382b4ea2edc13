/*
 * Tests a whole drawing session against a simulated Mac with its own clock, event stream, hot keys
 * and pointer state. Trackpad frames enter through a fake multitouch library and clicks through
 * handleTappedEvent. The results are read from the session's observable values, from the beeps and
 * feedback the fixture records, and from what the Mac says was posted or is held. A start needs an
 * earlier touch, so most tests go through startByControl. Time moves only when a test advances the
 * clock, so delays can be checked on both sides of their limit.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/InputBlock.hpp"
#include "platform/appkit/WindowNotifications.hpp"
#include "platform/appkit/Workspace.hpp"
#include "platform/foundation/NotificationCenter.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/oslog/LogCapture.hpp"
#include "tablet/app/TabletDrawingSession.hpp"
#include "tablet/app/TabletFrameOverlay.hpp"
#include "tablet/app/TabletHotKey.hpp"
#include "tablet/app/TabletMultitouch.hpp"
#include "tablet/app/TabletPenPoster.hpp"
#include "tablet/app/TabletPointerLock.hpp"
#include "tablet/app/TabletSettings.hpp"
#include "tablet/app/TabletTrackpadThreadState.hpp"
#include "tablet/app/tests/TabletFakes.hpp"
#include "tablet/app/tests/TabletTestMac.hpp"

namespace kelvory {
namespace {

using nlohmann::json;
using Exit = DrawingMode::Exit;
using Trigger = TabletDrawingSession::Trigger;

// One finger's record: id, position and a reading.
struct Finger {
    int id;
    float x, y;
    float size = 0.3f;
    float pressure = 0;
    float density = 0.9f;
};

class TabletDrawingSessionTest : public ::testing::Test {
protected:
    TabletTestMac mac;
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    TabletSettings settings{*defaults};
    std::shared_ptr<FakeMultitouchLibrary> library = std::make_shared<FakeMultitouchLibrary>();
    NotificationCenter center;
    int beeps = 0;
    std::vector<int> feedback;
    std::shared_ptr<TabletDrawingSession> session;
    std::int32_t frameNumber = 0;
    static constexpr double deviceClockOffset = 5000.0;  // the trackpad's own clock runs elsewhere

    void SetUp() override {
        // A flag outside the session, so it is reset before and after each test to keep one test
        // from blocking starts in the next.
        inputBlockActive = false;
        session = make(library);
        session->activate();
    }
    void TearDown() override {
        session->deactivate();
        session.reset();
        // Runs what is still queued while the fixture's members exist, since that work may refer
        // to them.
        mac.dispatch.runUntilIdle();
        inputBlockActive = false;
    }

    // Passing null stands for a Mac whose trackpad can't be read. The services point at the
    // fixture's dispatch, notification center and counters, so a session must not outlive the
    // fixture.
    std::shared_ptr<TabletDrawingSession> make(std::shared_ptr<TabletMultitouchLibrary> multitouch) {
        TabletSessionServices services;
        services.machine = mac.access;
        services.application = mac.application;
        services.dispatch = &mac.dispatch;
        services.mainQueue = mac.dispatch.mainQueue();
        services.mainRunLoop = mac.mainRunLoop;
        services.events = mac.events;
        services.carbon = mac.carbon;
        services.multitouch = std::move(multitouch);
        // A new state per session, so a test's first touch is also the first the prefilter sees.
        services.threadState = std::make_shared<TabletTrackpadThreadState>();
        services.defaultCenter = &center;
        services.workspaceCenter = &mac.application->workspace()->notificationCenter();
        services.beep = [this] { ++beeps; };
        services.performFeedback = [this](int pattern) { feedback.push_back(pattern); };
        services.displayUUID = [](std::uint32_t id) {
            // Uses the id's last digit to fill the final place, so displays 2 and 12 would get the
            // same UUID and share a saved frame.
            return std::optional<std::string>("00000000-0000-0000-0000-00000000000" + std::to_string(id % 10));
        };
        services.activities = std::make_shared<ProcessActivities>(mac.access);
        services.processID = TabletTestMac::pid;
        return TabletDrawingSession::make(settings, std::move(services));
    }

    double uptime() const { return toSeconds(mac.dispatch.clock().uptime()); }

    // One trackpad frame, `dt` seconds after the previous one.
    void touch(std::vector<Finger> fingers, double dt = 1.0 / 90) {
        mac.dispatch.fastForwardBy(dt);
        // Records and callback share this stamp, so the layout check passes although it is far
        // from uptime: at 10 seconds of uptime it reads 5010.
        const double stamp = uptime() + deviceClockOffset;
        FrameRecords records(++frameNumber, stamp);
        for (const auto& f : fingers) records.add({f.id, 4, f.x, f.y, f.size, f.pressure, f.density});
        library->deliver(records.data(), records.count(), stamp, frameNumber);
        // The session has handled the frame by the time touch() returns, so a test can check its
        // effect on the next line.
        mac.dispatch.runUntilIdle();
    }
    void lift(double dt = 1.0 / 90) { touch({}, dt); }

    // The types of the events this process posted among the most recent ones.
    std::vector<int> postedTypes(int last = 200) {
        mac.dispatch.runUntilIdle();  // the tap passes what is posted on the main run loop
        std::vector<int> types;
        // The Mac's list also holds events from other origins, so they are filtered by pid. The
        // filter runs after the limit, so fewer than `last` may come back.
        for (const auto& line : mac.recentEvents(last))
            if (line["origin"] == TabletTestMac::pid) types.push_back(line["cgEvent"]["type"].get<int>());
        return types;
    }
    json lastPosted() {
        mac.dispatch.runUntilIdle();
        // Stays null when this process has posted nothing; otherwise the final match in the list
        // wins.
        json last;
        for (const auto& line : mac.recentEvents(200))
            if (line["origin"] == TabletTestMac::pid) last = line["cgEvent"];
        return last;
    }
    bool pointerAssociated() { return mac.ask({{"op", "session.state"}})["associated"].get<bool>(); }
    // The reasons of the process activities the Mac records for this process.
    std::vector<std::string> activities() {
        std::vector<std::string> reasons;
        for (const auto& a : mac.ask({{"op", "activities"}}))
            if (a["pid"] == TabletTestMac::pid) reasons.push_back(a["reason"].get<std::string>());
        return reasons;
    }
    void startByControl() {
        // The session refuses to start until it has seen a touch. This one passes the prefilter
        // even in the middle of the trackpad because it is the first.
        touch({{1, 0.5f, 0.5f}});
        lift();
        session->start(Trigger::control);
        // A failed ASSERT leaves only this helper, and the calling test goes on.
        ASSERT_TRUE(*session->isOn()) << session->problem()->value_or("");
    }
};

// Each step removes the obstacle just reported, so the next refusal comes from the following
// check: a touch seen, Cleaning mode, calibration, then Accessibility.
TEST_F(TabletDrawingSessionTest, StartChecksInOrder) {
    LogCapture log;
    session->start(Trigger::control);
    EXPECT_EQ(*session->problem(), "Touch the trackpad once, then try again.");
    EXPECT_EQ(beeps, 1);
    EXPECT_TRUE(log.contains("Drawing mode didn't start: Touch the trackpad once, then try again."));

    touch({{1, 0.5f, 0.5f}});
    lift();
    EXPECT_TRUE(*session->touchesSeen());

    inputBlockActive = true;
    session->start(Trigger::swipe);
    EXPECT_EQ(beeps, 1) << "the swipe does nothing during Cleaning mode, silently";
    session->start(Trigger::shortcut);
    EXPECT_EQ(*session->problem(), "Cleaning mode is on. Unlock it first.");
    EXPECT_EQ(beeps, 2);
    inputBlockActive = false;

    // An open calibration claims the trackpad's frames, so a start is refused until
    // endCalibration().
    ASSERT_TRUE(session->beginCalibration([](const TabletTouchFrame&) {}));
    session->start(Trigger::control);
    EXPECT_EQ(*session->problem(), "Finish or close Calibrate… first.");
    session->endCalibration();

    mac.setTrusted(false);
    session->start(Trigger::control);
    EXPECT_EQ(*session->problem(), "Drawing mode needs Accessibility, to send your strokes to the app under the frame.");
    EXPECT_FALSE(*session->isOn());
    EXPECT_FALSE(session->lastExit()->has_value()) << "a refusal changes no exit";
}

TEST_F(TabletDrawingSessionTest, NothingHappensWithoutTheTrackpad) {
    // The old session is shut down before it is replaced, as TearDown will deactivate just the new
    // one.
    session->deactivate();
    session = make(nullptr);
    session->activate();
    EXPECT_FALSE(*session->isReadingTrackpad());
    EXPECT_EQ(*session->problem(), TabletDrawingSession::cantReadText);
    // The problem already stands on the page, so this start is ignored without a beep.
    session->start(Trigger::control);
    EXPECT_EQ(beeps, 0);
    EXPECT_FALSE(*session->isOn());
}

TEST_F(TabletDrawingSessionTest, StartHoldsThePointerAndEscapeUndoesEverything) {
    LogCapture log;
    startByControl();
    EXPECT_EQ(session->lastStart(), Trigger::control);
    EXPECT_FALSE(pointerAssociated());
    EXPECT_TRUE(session->tap().isInstalled());
    ASSERT_TRUE(session->escapeKey());
    EXPECT_TRUE(session->escapeKey()->isRegistered());
    EXPECT_TRUE(session->overlay().isVisible());
    EXPECT_TRUE(session->holdsActivity());
    EXPECT_EQ(activities(), std::vector<std::string>{"Trackpad Tablet drawing mode"});
    const auto recorded = mac.ask({{"op", "activities"}});
    EXPECT_EQ(recorded[0]["options"], json({"latencyCritical", "userInitiatedAllowingIdleSystemSleep"}));
    // Type 24 is a tablet proximity event. Field 38 is 1 as the pen enters and 0 as it leaves, so
    // the two checks of it in this test bracket the drawing.
    const json proximity = lastPosted();
    EXPECT_EQ(proximity["type"], 24);
    EXPECT_EQ(proximity["fields"]["38"], 1);
    EXPECT_EQ(proximity["fields"]["31"], static_cast<std::int64_t>(TabletPenPoster::deviceID));
    EXPECT_TRUE(log.contains("Drawing mode started: control, glideToAim, still size down 0.464000 lift 0.404000"));
    // The cue's second step is timed, so the clock has to move before both can be counted.
    mac.dispatch.fastForwardBy(0.2);
    EXPECT_EQ(feedback, (std::vector<int>{2, 2})) << "the start cue's two steps, through the fallback";

    // Pressed through the Mac's hot key table, with 53 as Esc and no modifiers, so the
    // registration and its handler are tested along with the exit.
    mac.ask({{"op", "hotkey.press"}, {"keyCode", 53}, {"modifiers", 0}});
    mac.dispatch.runUntilIdle();
    EXPECT_FALSE(*session->isOn());
    EXPECT_EQ(*session->lastExit(), Exit::escape);
    EXPECT_TRUE(pointerAssociated());
    EXPECT_FALSE(session->tap().isInstalled());
    EXPECT_FALSE(session->escapeKey()->isRegistered());
    // Ending drops the key registration but keeps the handler in place.
    EXPECT_TRUE(session->escapeKey()->hasHandler());
    EXPECT_FALSE(session->overlay().isVisible());
    EXPECT_FALSE(session->holdsActivity());
    EXPECT_TRUE(activities().empty());
    EXPECT_EQ(lastPosted()["fields"]["38"], 0) << "the pen left proximity";
    EXPECT_TRUE(log.contains("Drawing mode ended: escape"));
    mac.dispatch.fastForwardBy(0.2);
    EXPECT_EQ(feedback, (std::vector<int>{2, 2, 0})) << "start (two steps), then the end cue";
}

// Ending twice must be harmless. The count of 0 shows that neither value was published again, and
// that observing doesn't report the current value by itself.
TEST_F(TabletDrawingSessionTest, EndWhileOffRunsTheStepsSilently) {
    LogCapture log;
    int changes = 0;
    auto a = session->isOn().observe([&](bool) { ++changes; });
    auto b = session->lastExit().observe([&](auto&) { ++changes; });
    session->end(Exit::control);
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(log.contains("Drawing mode ended"));
    EXPECT_TRUE(feedback.empty());
}

TEST_F(TabletDrawingSessionTest, EscapeThatCannotBeReservedRemovesTheTap) {
    auto other = std::make_unique<CarbonEventManager>(
        std::shared_ptr<simmac::MachineAccess>(mac.local.connect({.pid = 4400, .name = "Other"})), mac.dispatch.mainQueue());
    EventHotKeyRef held = nullptr;
    // A second process takes Esc first, so the session's own registration is refused. Drawing
    // without that way out is not allowed, so the whole start must be undone, the tap included.
    ASSERT_EQ(other->RegisterEventHotKey(53, 0, {fourCharCode("OTHR"), 1}, other->GetApplicationEventTarget(), 0, &held), 0);
    touch({{1, 0.5f, 0.5f}});
    lift();
    session->start(Trigger::control);
    EXPECT_FALSE(*session->isOn());
    EXPECT_FALSE(session->mode().isOn);
    EXPECT_FALSE(session->tap().isInstalled());
    EXPECT_EQ(*session->problem(),
              "Kelvory couldn't reserve Esc, so drawing mode would have no way out. Another app may use Esc as a global "
              "shortcut.");
}

// The inner mode records startFailed while the published lastExit stays empty, because the user
// never saw drawing begin.
TEST_F(TabletDrawingSessionTest, APointerThatWontDetachRefusesAndUndoes) {
    mac.ask({{"op", "input.configure"}, {"associateError", 1004}});
    touch({{1, 0.5f, 0.5f}});
    lift();
    session->start(Trigger::control);
    EXPECT_FALSE(*session->isOn());
    EXPECT_EQ(session->mode().lastExit, Exit::startFailed);
    EXPECT_FALSE(session->lastExit()->has_value());
    EXPECT_FALSE(session->escapeKey()->isRegistered());
    EXPECT_EQ(*session->problem(), "macOS didn't let Kelvory hold the pointer still.");
    // With the fault gone, a second on the clock lets the pending reattach finish before teardown.
    mac.ask({{"op", "input.configure"}, {"associateError", 0}});
    mac.dispatch.fastForwardBy(1.0);
}

TEST_F(TabletDrawingSessionTest, EachFailedStartNamesItsOwnCause) {
    touch({{1, 0.5f, 0.5f}});
    lift();
    mac.ask({{"op", "input.configure"}, {"associateError", 1001}});
    session->start(Trigger::control);
    EXPECT_EQ(*session->problem(), "macOS didn't let Kelvory hold the pointer still.");
    mac.ask({{"op", "input.configure"}, {"associateError", 0}});
    mac.dispatch.fastForwardBy(1.0);  // the pending reattach goes through

    // Now the pointer can be held but no event can be created. Unlike the refusal above, this one
    // publishes an exit, postFailed, and has to give the pointer back.
    mac.ask({{"op", "input.configure"}, {"failEventCreation", true}});
    // The earlier failure may have beeped too, so the beep is measured as a difference.
    const int beepsBefore = beeps;
    session->start(Trigger::control);
    EXPECT_FALSE(*session->isOn());
    EXPECT_EQ(*session->lastExit(), Exit::postFailed);
    EXPECT_EQ(*session->problem(), TabletDrawingSession::postFailedStartText);
    EXPECT_EQ(beeps, beepsBefore + 1);
    EXPECT_TRUE(pointerAssociated());
    mac.ask({{"op", "input.configure"}, {"failEventCreation", false}});
}

// A swipe here is 31 frames at height 0.05, inside the bottom band, with x going from 0.1 to 0.1 +
// 0.025 * 30 = 0.85 in about a third of a second. The same gesture turns drawing on and then off.
TEST_F(TabletDrawingSessionTest, TheEdgeSwipeTogglesDrawingMode) {
    // Spends the prefilter's free first touch, so the swipes that follow have to pass on their
    // position.
    touch({{1, 0.5f, 0.5f}});  // the reader's first touch
    lift();
    auto swipe = [&](int id) {
        for (int i = 0; i <= 30; ++i) touch({{id, 0.1f + 0.025f * static_cast<float>(i), 0.05f}});
        lift();
    };
    swipe(2);
    EXPECT_TRUE(*session->isOn());
    EXPECT_EQ(session->lastStart(), Trigger::swipe);
    EXPECT_EQ(feedback.front(), 2) << "the early cue played as the swipe qualified";
    // Taken after the start's cues, so that the second swipe's single cue can be counted alone.
    const auto cuesBefore = feedback.size();
    swipe(3);
    EXPECT_FALSE(*session->isOn());
    EXPECT_EQ(*session->lastExit(), Exit::edgeSwipe);
    mac.dispatch.fastForwardBy(0.2);
    EXPECT_EQ(feedback.size(), cuesBefore + 1) << "one end cue, early, none at the end";
}

TEST_F(TabletDrawingSessionTest, AClickPressesThePenAfterTheGateAndReleases) {
    settings.setDrawStyle(DrawStyle::pressToDraw);
    startByControl();
    touch({{7, 0.5f, 0.5f, 0.3f, 80.0f}});
    touch({{7, 0.5f, 0.5f, 0.3f, 80.0f}});
    // The press is gated: the pen is still up after 0.05 s and down after 0.07 s, so the delay
    // ends somewhere between.
    session->handleTappedEvent({TabletTappedEvent::Kind::buttonDown});
    mac.dispatch.fastForwardBy(0.05);
    EXPECT_FALSE(session->output().isDown) << "held back for a moment";
    mac.dispatch.fastForwardBy(0.02);
    EXPECT_TRUE(session->output().isDown);
    // Moves from 0.5 to 0.55 and raises the reading from 80 to 120, which posts two drags, one for
    // each change.
    touch({{7, 0.55f, 0.5f, 0.3f, 120.0f}});
    session->handleTappedEvent({TabletTappedEvent::Kind::buttonUp});
    EXPECT_FALSE(session->output().isDown);
    std::vector<int> pen;  // down, drags (the move, then the new pressure), up
    // Types 1, 2 and 6 are left button down, up and dragged. The rest, such as the proximity
    // events, would blur the order being checked.
    for (int t : postedTypes())
        if (t == 1 || t == 2 || t == 6) pen.push_back(t);
    EXPECT_EQ(pen, (std::vector<int>{1, 6, 6, 2}));
}

// A move and a pressure change are posted as separate drags, and a pressure change too small to
// matter adds none.
TEST_F(TabletDrawingSessionTest, AMovedPenWhosePressureBarelyChangedIsDraggedOnce) {
    settings.setDrawStyle(DrawStyle::pressToDraw);
    startByControl();
    touch({{7, 0.5f, 0.5f, 0.3f, 80.0f}});
    session->handleTappedEvent({TabletTappedEvent::Kind::buttonDown});
    mac.dispatch.fastForwardBy(0.1);
    ASSERT_TRUE(session->output().isDown);
    for (int i = 0; i < 30; ++i) touch({{7, 0.5f, 0.5f, 0.3f, 80.0f}});  // the smoothed pressure settles
    auto drags = [&] {
        const auto types = postedTypes();
        // Looks at the newest 200 events, so the differences below hold only while no earlier drag
        // has dropped out of that window.
        return std::count(types.begin(), types.end(), 6);
    };
    struct Step {
        const char* what;
        float x, field;
        long dragsPosted;
    } steps[] = {
        {"a move with a pressure change below the threshold", 0.52f, 80.05f, 1},
        {"a move with a clear pressure change", 0.54f, 140.0f, 2},
        {"a pressure change alone", 0.54f, 60.0f, 1},
    };
    // The steps build on each other, so their order matters. The second moves from 0.52 to 0.54
    // and from 80.05 to 140 for two drags; the third keeps x at 0.54, which leaves the pressure
    // drag alone.
    for (const auto& step : steps) {
        const auto before = drags();
        touch({{7, step.x, 0.5f, 0.3f, step.field}});
        EXPECT_EQ(drags() - before, step.dragsPosted) << step.what;
    }
    session->handleTappedEvent({TabletTappedEvent::Kind::buttonUp});
}

TEST_F(TabletDrawingSessionTest, AClickWithThreeFingersNeverPresses) {
    startByControl();
    touch({{1, 0.3f, 0.5f}, {2, 0.5f, 0.5f}, {3, 0.7f, 0.5f}});
    session->handleTappedEvent({TabletTappedEvent::Kind::buttonDown});
    // Well beyond the 0.07 s by which a one-finger click has pressed, so the pen is being refused,
    // not merely delayed.
    mac.dispatch.fastForwardBy(0.2);
    EXPECT_FALSE(session->output().isDown);
}

// No button event is sent and pressure stays 0, so the size and density readings alone put the pen
// down and lift it. Each phase lasts several frames, as a change need not take effect on its first
// one.
TEST_F(TabletDrawingSessionTest, AFirmTouchDrawsAStrokeWhenGlidingToAim) {
    startByControl();
    for (int i = 0; i < 5; ++i) touch({{4, 0.4f, 0.5f, 0.2f, 0.0f, 0.5f}});  // hovering, light
    for (int i = 0; i < 12; ++i) touch({{4, 0.4f, 0.5f, 0.95f, 0.0f, 1.0f}});
    EXPECT_TRUE(session->output().isDown);
    // Moves only 0.05 in total while the touch stays firm, giving the stroke its drags.
    for (int i = 0; i < 6; ++i) touch({{4, 0.4f + 0.01f * static_cast<float>(i), 0.5f, 0.95f, 0.0f, 1.0f}});
    for (int i = 0; i < 8; ++i) touch({{4, 0.46f, 0.5f, 0.1f, 0.0f, 0.3f}});
    EXPECT_FALSE(session->output().isDown);
    // Repeated drags are folded into one, since their number isn't the point: 1, 6, 6, 6, 2
    // becomes 1, 6, 2.
    std::vector<int> pen;
    for (int t : postedTypes())
        if (t == 1 || t == 2 || (t == 6 && (pen.empty() || pen.back() != 6))) pen.push_back(t);
    EXPECT_EQ(pen, (std::vector<int>{1, 6, 2}));
}

TEST_F(TabletDrawingSessionTest, ABrokenLayoutEndsDrawingAndRefusesLaterStarts) {
    startByControl();
    FrameRecords records(++frameNumber, 1.0);
    records.add({1, 4, 0.5f, 0.5f, 0.3f, 0, 1});
    // Claims the next frame number while sharing the stamp, so the number alone breaks the layout.
    records.add({2, 4, 0.5f, 0.5f, 0.3f, 0, 1}, frameNumber + 1, 1.0);
    library->deliver(records.data(), 2, 1.0, frameNumber);
    mac.dispatch.runUntilIdle();
    EXPECT_FALSE(*session->isOn());
    EXPECT_EQ(*session->lastExit(), Exit::trackpadLost);
    EXPECT_FALSE(*session->isReadingTrackpad());
    EXPECT_EQ(*session->problem(), TabletDrawingSession::layoutBrokenText);
    EXPECT_TRUE(std::string(TabletDrawingSession::layoutBrokenText).ends_with("The Trackpad Tablet is off until Kelvory is updated."));
    const int beepsBefore = beeps;
    session->start(Trigger::shortcut);  // the reader is off: nothing happens, silently
    EXPECT_EQ(*session->problem(), TabletDrawingSession::layoutBrokenText);
    EXPECT_EQ(beeps, beepsBefore);
    EXPECT_FALSE(*session->isOn());
}

// Every case starts drawing afresh, which also shows that none of the earlier exits blocks a later
// start. The Cleaning mode case posts its notification without setting inputBlockActive, or the
// next start would be refused.
TEST_F(TabletDrawingSessionTest, ExitsFromTheSystem) {
    struct Case {
        std::function<void()> happen;
        Exit exit;
    } cases[] = {
        {[&] { center.post(inputBlockStartedNotification); }, Exit::cleaningMode},
        {[&] { center.post(AppKitNotification::applicationDidChangeScreenParameters); }, Exit::screensChanged},
        {[&] { center.post(AppKitNotification::applicationWillTerminate); }, Exit::appQuit},
        {[&] { session->handleTappedEvent({TabletTappedEvent::Kind::otherDevice}); }, Exit::mouseUsed},
        {[&] { session->handleTappedEvent({TabletTappedEvent::Kind::tapDisabled}); }, Exit::tapDisabled},
        {[&] { mac.setTrusted(false); mac.dispatch.fastForwardBy(1.0); }, Exit::accessibilityLost},
    };
    for (auto& c : cases) {
        // The last case withdraws trust and needs a second on the clock for the loss to be
        // noticed; a start without trust would be refused, so it is granted again first.
        mac.setTrusted(true);
        startByControl();
        c.happen();
        mac.dispatch.runUntilIdle();
        EXPECT_FALSE(*session->isOn()) << rawValue(c.exit);
        EXPECT_EQ(*session->lastExit(), c.exit);
    }
}

TEST_F(TabletDrawingSessionTest, AnAppSwitchRightAfterAPenDownDoesNotEndDrawing) {
    settings.setDrawStyle(DrawStyle::pressToDraw);
    startByControl();
    touch({{7, 0.5f, 0.5f}});
    // With pressure events around the click the pen is down at once. The clock isn't moved after
    // the press, unlike in the test of the gate.
    session->handleTappedEvent({TabletTappedEvent::Kind::pressure, 1, 0.5});
    session->handleTappedEvent({TabletTappedEvent::Kind::buttonDown});
    session->handleTappedEvent({TabletTappedEvent::Kind::pressure, 1, 0.5});
    ASSERT_TRUE(session->output().isDown);
    auto& workspace = mac.application->workspace()->notificationCenter();
    // The click itself may bring another app forward, so a switch this soon after the pen went
    // down is ignored.
    workspace.post(Workspace::didActivateApplicationNotification);
    mac.dispatch.runUntilIdle();
    EXPECT_TRUE(*session->isOn());
    // Just over a second after the press, the same notification counts as a real switch and ends
    // drawing.
    mac.dispatch.fastForwardBy(1.01);
    workspace.post(Workspace::didActivateApplicationNotification);
    mac.dispatch.runUntilIdle();
    EXPECT_EQ(*session->lastExit(), Exit::appSwitched);
}

// The callback fails the test if it runs, so the refusal must come through the return value alone.
// An activity taken for the test and not given back would show in the list.
TEST_F(TabletDrawingSessionTest, AGrainTestThatCannotStartHoldsNoActivity) {
    // This Mac's MultitouchSupport offers no actuator here.
    EXPECT_FALSE(session->runGrainTest([](auto) { FAIL() << "no test ran"; }));
    EXPECT_TRUE(activities().empty());
}

TEST_F(TabletDrawingSessionTest, TrackpadMotionWithoutFramesIsAStall) {
    startByControl();
    // Leaves a second without frames before the motion events arrive.
    mac.dispatch.fastForwardBy(1.0);
    // Nineteen motions are tolerated and the twentieth ends drawing, so a few stray events don't
    // count as a stall.
    for (int i = 0; i < 19; ++i) session->handleTappedEvent({TabletTappedEvent::Kind::trackpadMotion});
    EXPECT_TRUE(*session->isOn());
    session->handleTappedEvent({TabletTappedEvent::Kind::trackpadMotion});
    EXPECT_FALSE(*session->isOn());
    EXPECT_EQ(*session->lastExit(), Exit::trackpadLost);
    EXPECT_EQ(*session->problem(), TabletDrawingSession::stalledText);
    // Unlike after a broken layout, the reader stays on, so drawing can be started again.
    EXPECT_TRUE(*session->isReadingTrackpad());
}

TEST_F(TabletDrawingSessionTest, DeactivateWhileDrawingLeavesNothingBehind) {
    startByControl();
    // Deactivating has to end drawing first, with its own exit, and then drop the Esc key and the
    // reader as well.
    session->deactivate();
    EXPECT_EQ(*session->lastExit(), Exit::utilityStopped);
    EXPECT_TRUE(activities().empty());
    EXPECT_FALSE(session->escapeKey());
    EXPECT_FALSE(session->multitouch().isRunning());
    EXPECT_TRUE(pointerAssociated());
    // Activated once more, so that TearDown's deactivate meets a running session.
    session->activate();
}

TEST_F(TabletDrawingSessionTest, AMovedFrameIsSavedForItsDisplay) {
    startByControl();
    const Rect2 before = session->frame()->rect;
    // Both fingers move right by 0.1 in total and stay 0.2 apart, so the gesture shifts the frame
    // without a pinch.
    touch({{1, 0.4f, 0.5f}, {2, 0.6f, 0.5f}});
    for (int i = 1; i <= 10; ++i)
        touch({{1, 0.4f + 0.01f * static_cast<float>(i), 0.5f}, {2, 0.6f + 0.01f * static_cast<float>(i), 0.5f}});
    EXPECT_GT(session->frame()->rect.origin.x, before.origin.x);
    // The saved frame is looked up after the fingers have lifted and while drawing is still on.
    lift();
    ASSERT_TRUE(session->displayID());
    auto saved = settings.savedFrame(*session->displayID());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->size(), 3u);
    const Rect2 moved = session->frame()->rect;
    session->end(Exit::control);
    // Puts the pointer somewhere else, so a frame placed by the pointer would not match the saved
    // one by chance.
    mac.ask({{"op", "input.pointer"}, {"x", 10}, {"y", 500}});
    session->start(Trigger::control);
    EXPECT_EQ(session->frame()->rect, moved) << "restored, not centred on the pointer";
    session->end(Exit::control);
    // The counter-check: with nothing saved, the same start puts the frame elsewhere, which shows
    // that the match above came from the saved frame.
    settings.forgetSavedFrames();
    session->start(Trigger::control);
    EXPECT_NE(session->frame()->rect, moved);
}

}  // namespace
}  // namespace kelvory
