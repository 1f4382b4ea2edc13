/*
 * Drives the whole AutoRaiseEngine on a simulated machine in virtual time: pointer movements go
 * in, and the frontmost app, the recorded decisions and the status come out. Two clients share the
 * machine: tool_ changes and questions the world from outside, while own_ is the app the engine
 * runs as. A test usually picks its settings, calls make() and start(), drains the dispatcher,
 * then uses restAt() to move the pointer and let enough time pass for a decision. The pointer
 * source is a fake that reports a tracking mode; the tests pass movements to the engine directly.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/InputBlock.hpp"
#include "autoraise/AutoRaiseEngine.hpp"
#include "platform/appkit/Workspace.hpp"
#include "platform/ax/AXContext.hpp"
#include "platform/cg/QuartzEventServices.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/foundation/NotificationCenter.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/oslog/LogCapture.hpp"
#include "platform/private/DynamicLoader.hpp"
#include "platform/testing/LocalSimmac.hpp"

namespace kelvory {
namespace {

using nlohmann::json;

constexpr int kFront = 4700001, kBack = 4700002, kOwn = 7000;
constexpr const char* kKelvory = "/opt/Kelvory.app/Contents/MacOS/Kelvory";

// The windows overlap from x 300 to 500, so the tests rest at x 600, where only the back window
// reaches. Frames count up from the bottom of the screen and pointer positions down from the top:
// a frame from 100 to 400 on a screen 800 high covers pointer y 400 to 700, which is why y 500
// hits the window.
json profile() {
    return json::parse(R"({
      "name": "engine-test",
      "screens": [{"name": "Display", "frame": [0, 0, 1000, 800], "menuBarHeight": 24}],
      "applications": [
        {"pid": 4700002, "bundleIdentifier": "com.example.back", "name": "Back",
         "windows": [{"title": "Back window", "frame": [300, 100, 400, 300], "style": ["titled"]}]},
        {"pid": 4700001, "bundleIdentifier": "com.example.front", "name": "Front",
         "windows": [{"title": "Front window", "frame": [100, 100, 400, 300], "style": ["titled"]}]}
      ],
      "frontmost": "com.example.front"
    })");
}

struct FakeSource final : AutoRaisePointerSource {
    // An empty mode plays the system refusing to deliver pointer events.
    std::optional<AutoRaisePointerTap::Mode> mode = AutoRaisePointerTap::Mode::eventTap;
    int starts = 0, stops = 0;
    // The comma operator counts the call first and then returns the mode, so refused starts are
    // counted as well.
    std::optional<AutoRaisePointerTap::Mode> start() override { return ++starts, mode; }
    void stop() override { ++stops; }
};

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        local_.with([&](simmac::Machine& m) { m.loadProfile(profile()); });
        tool_ = local_.connect({.pid = 900, .executablePath = "/usr/bin/simmac", .name = "simmac"});
        own_ = local_.connect({.pid = kOwn, .executablePath = kKelvory, .name = "Kelvory"});
        trust(true);
        dispatch_.fastForwardBy(100);  // no key or click for a while
        // This flag outlives the fixture, so it is reset before and after a test to keep one test
        // from blocking the next.
        inputBlockActive = false;
    }
    void TearDown() override {
        // The engine is stopped before the queue is drained, so leftover work runs while the
        // members its callbacks reach through this still exist.
        if (engine_) engine_->stop();
        dispatch_.runUntilIdle();
        inputBlockActive = false;
    }
    std::shared_ptr<AutoRaiseEngine> make() {
        // Kept as a member declared before engine_, so it is destroyed after the engine that uses
        // the focuser built from it.
        loader_ = std::make_unique<DynamicLoader>(own_);
        AutoRaiseEngineEnvironment env;
        env.system = {own_, std::make_shared<AXContext>(own_, dispatch_), Workspace::make(own_),
                      std::make_shared<QuartzEventServices>(own_, kOwn), &dispatch_, kOwn};
        // The nullopt leaves the focuser without its helper agent, so focus requests take the
        // in-process route.
        env.focuser = AutoRaiseFocuser::make(*loader_, dispatch_, std::nullopt, kOwn);
        // These callbacks read the members when called, so a test can change source_, pointer_ or
        // active_ after make() and the engine sees the new value.
        env.pointerSource = [this](auto, auto) { return source_; };
        env.currentLocation = [this] { return pointer_; };
        env.menuBarZones = [] { return std::vector<MenuBarZone>{{{0, 0, 1000, 800}, 24}}; };
        env.isActive = [this] { return active_; };
        env.keyWindowIsTitledNonPanel = [] { return true; };
        env.inProcessCenter = &center_;
        engine_ = AutoRaiseEngine::make(settings_, std::move(env));
        return engine_;
    }
    json ask(const json& request) {
        auto reply = tool_->request(request);
        EXPECT_TRUE(reply.has_value()) << request.dump();
        return reply.value_or(json(nullptr));
    }
    // Permission is granted by executable path, which has to match the one own_ connected with.
    // The engine is not told; a test that changes trust later calls accessibilityChanged() itself.
    void trust(bool granted) { ask({{"op", "permission.set"}, {"executable", kKelvory}, {"name", "accessibility"}, {"value", granted}}); }
    // The pointer comes to (x, y) from further away and rests there.
    void restAt(double x, double y) {
        // The first point is 40 away, so the second counts as real movement even if the pointer
        // already rested at (x, y). The wait of 1.2 is longer than the largest delay the detector
        // accepts, 1.0, so a rest is complete whatever delay is set.
        engine_->pointerMoved(x - 40, y);
        engine_->pointerMoved(x, y);
        pointer_ = {x, y};
        dispatch_.fastForwardBy(1.2);
    }
    int frontmost() {
        const auto apps = ask({{"op", "apps"}});
        // Gives 0 when no app is in front, which matches none of the process IDs used here.
        return apps["frontmost"].is_number_integer() ? apps["frontmost"].get<int>() : 0;
    }
    std::vector<std::string> outcomes() {
        std::vector<std::string> list;
        for (const auto& e : engine_->recentDecisions()) list.push_back(e.outcome + (e.reason ? ": " + *e.reason : ""));
        return list;
    }

    TestDispatch dispatch_;
    // Shares the dispatcher's virtual clock, so moving the dispatcher forward also moves the
    // machine. It has to be declared after dispatch_.
    simmac::LocalMachine local_{dispatch_.virtualClock()};
    std::unique_ptr<simmac::MachineAccess> tool_;
    std::shared_ptr<simmac::MachineAccess> own_;
    std::unique_ptr<DynamicLoader> loader_;
    std::unique_ptr<UserDefaults> defaults_ = UserDefaults::inMemory();
    AutoRaiseSettings settings_{*defaults_};
    std::shared_ptr<FakeSource> source_ = std::make_shared<FakeSource>();
    NotificationCenter center_;
    CGPoint pointer_{10, 300};
    bool active_ = false;
    std::shared_ptr<AutoRaiseEngine> engine_;
    LogCapture log_;
};

TEST_F(EngineTest, ARestInRaiseModeRaisesTheWindowAndRecordsIt) {
    settings_.setMode(RaiseMode::raise);
    make()->start();
    // Starting leaves work in the queue, so the status is read only after it has run.
    dispatch_.runUntilIdle();
    EXPECT_EQ(engine_->status(), AutoRaiseStatus::active());
    EXPECT_EQ(engine_->trackingMode(), AutoRaisePointerTap::Mode::eventTap);
    EXPECT_TRUE(log_.contains("following the pointer with a listen-only event tap"));

    restAt(600, 500);
    EXPECT_EQ(frontmost(), kBack);
    ASSERT_TRUE(engine_->lastDecision());
    EXPECT_EQ(engine_->lastDecision()->detail, "Raised Back “Back window”.");
    EXPECT_TRUE(engine_->lastDecision()->acted);
    EXPECT_EQ(outcomes(), std::vector<std::string>{"raised"});

    // Resting on within the jitter starts nothing more.
    engine_->pointerMoved(603, 502);
    dispatch_.fastForwardBy(1.2);
    EXPECT_EQ(engine_->recentDecisions().size(), 1u);
}

TEST_F(EngineTest, FocusOnlyWithoutTheAgentPostsFromTheAppAndKeepsTheWindowBehind) {
    make()->start();
    dispatch_.runUntilIdle();
    EXPECT_EQ(engine_->focusRoute(), FocusRoute::inProcess);
    EXPECT_EQ(engine_->focusHelperFallback(), FocusAgentFallback::missing);
    restAt(600, 500);
    EXPECT_EQ(outcomes(), std::vector<std::string>{"focus requested"});
    // The back app is now frontmost although its window was not raised: the focus moved and the
    // window order did not, as the check below confirms.
    EXPECT_EQ(frontmost(), kBack);
    // The focuser verifies the result some time after the request, so its report is read after a
    // further wait.
    dispatch_.fastForwardBy(1);
    const auto checks = engine_->inspector().focuser().report().recentChecks;
    ASSERT_FALSE(checks.empty());
    EXPECT_EQ(checks.front().outcome, "verified: has the focus, kept behind (posted from Kelvory)");
}

TEST_F(EngineTest, DelaysAreClampedForTheDetectorAndGiveTheTimerItsTolerance) {
    struct Case {
        double stored, delay, tolerance;
    };
    // Delays are held between 0.05 and 1.0, and NaN becomes 0.1. The tolerance is a fifth of the
    // limited delay, at most 0.02: 0.08 gives 0.016, 0.03 is first lifted to 0.05 and gives 0.01,
    // and 0.5 would give 0.1 but is cut to 0.02.
    const Case cases[] = {{5, 1.0, 0.02}, {0.03, 0.05, 0.01}, {0.05, 0.05, 0.01}, {0.5, 0.5, 0.02}, {0.08, 0.08, 0.016},
                          {std::nan(""), 0.1, 0.02}};
    make();
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(AutoRaiseEngine::detectorDelay(c.stored), c.delay) << c.stored;
        EXPECT_DOUBLE_EQ(AutoRaiseEngine::timerTolerance(c.stored), c.tolerance) << c.stored;
        // The engine has not been started, yet its detector must follow a change of setting at
        // once.
        settings_.setDelay(c.stored);
        EXPECT_DOUBLE_EQ(engine_->detector().delay, c.delay) << c.stored;
    }
}

TEST_F(EngineTest, KelvoryActiveInRaiseModeRecordsOnePauseAndRaisesNothing) {
    settings_.setMode(RaiseMode::raise);
    make()->start();
    dispatch_.runUntilIdle();
    active_ = true;
    restAt(600, 500);
    // A second rest during the same pause adds no entry, so the list does not fill up while
    // Kelvory stays in front.
    restAt(650, 550);
    EXPECT_EQ(outcomes(), std::vector<std::string>{"nothing done: " + SkipReason(SkipReason::Kind::kelvoryInFront).description()});
    EXPECT_EQ(engine_->lastDecision()->detail, "Nothing done: Kelvory's own window is in front.");
    EXPECT_TRUE(engine_->pausedBecauseKelvoryIsActive());
    EXPECT_EQ(frontmost(), kFront);

    active_ = false;
    // False means the pause is over. Ending it must not act on the old rest, so the front app
    // stays in front while time passes.
    EXPECT_FALSE(engine_->updateOwnAppPause(std::nullopt));
    EXPECT_TRUE(log_.contains("resumed: Kelvory's own window is no longer in front"));
    dispatch_.fastForwardBy(2);
    EXPECT_EQ(frontmost(), kFront) << "the pointer has to move again first";
}

TEST_F(EngineTest, NothingHappensWhileTheInputBlockIsOn) {
    settings_.setMode(RaiseMode::raise);
    make()->start();
    dispatch_.runUntilIdle();
    // The flag and the notification are set together, as the engine is told of the start as well
    // as being able to read the state. Unlike the pause for Kelvory's own window, this leaves no
    // entry in the decision list.
    inputBlockActive = true;
    center_.post(inputBlockStartedNotification);
    restAt(600, 500);
    EXPECT_TRUE(engine_->recentDecisions().empty());
    EXPECT_EQ(frontmost(), kFront);
    inputBlockActive = false;
    center_.post(inputBlockEndedNotification);
    dispatch_.runUntilIdle();
    restAt(600, 500);
    EXPECT_EQ(frontmost(), kBack);
}

TEST_F(EngineTest, APenBurstMakesOneRecordAtItsStart) {
    make()->start();
    dispatch_.runUntilIdle();
    // Events 0.2 apart belong to one burst and leave one entry. The last of them is followed by
    // 0.2 and then 0.6 of silence, and that gap of 0.8 is long enough for the next event to start
    // a new burst with its own entry.
    for (int i = 0; i < 5; ++i) {
        engine_->tabletActivity(600, 500 + i);
        dispatch_.fastForwardBy(0.2);
    }
    const auto drawing = "nothing done: " + SkipReason(SkipReason::Kind::tabletDrawing).description();
    EXPECT_EQ(outcomes(), std::vector<std::string>{drawing});
    dispatch_.fastForwardBy(0.6);
    engine_->tabletActivity(600, 500);
    EXPECT_EQ(outcomes(), (std::vector<std::string>{drawing, drawing}));
}

TEST_F(EngineTest, ASpaceChangeHoldsRestsBackForAMoment) {
    settings_.setMode(RaiseMode::raise);
    make()->start();
    dispatch_.runUntilIdle();
    engine_->activeSpaceChanged();
    // The moves are made by hand because restAt() would wait 1.2 and run past the hold. After 0.3
    // the default delay of 0.1 is long over, so only the space change can be keeping the front app
    // in place. A new rest 0.5 after the change works again.
    engine_->pointerMoved(560, 500);
    engine_->pointerMoved(600, 500);
    pointer_ = {600, 500};
    dispatch_.fastForwardBy(0.3);
    EXPECT_EQ(frontmost(), kFront);
    dispatch_.fastForwardBy(0.2);
    restAt(600, 500);
    EXPECT_EQ(frontmost(), kBack);
}

TEST_F(EngineTest, HoldingThePauseKeyOrRestingInTheMenuBarGiveTheirReasons) {
    settings_.setMode(RaiseMode::raise);
    make()->start();
    dispatch_.runUntilIdle();
    // Control is the default modifier and pausing its default effect, so no setting is needed. It
    // is released before the second rest so that the menu bar is the one reason left: y 10 lies
    // within the 24 high bar.
    ask({{"op", "input.key"}, {"key", "ctrl"}, {"phase", "down"}});
    restAt(600, 500);
    ask({{"op", "input.key"}, {"key", "ctrl"}, {"phase", "up"}});
    restAt(600, 10);
    EXPECT_EQ(outcomes(), (std::vector<std::string>{"nothing done: " + SkipReason(SkipReason::Kind::modifierHeld).description(),
                                                    "nothing done: " + SkipReason(SkipReason::Kind::menuBar).description()}));
    EXPECT_EQ(frontmost(), kFront);
}

TEST_F(EngineTest, TrustAndPointerSourceDecideTheStatus) {
    trust(false);
    make()->start();
    dispatch_.runUntilIdle();
    EXPECT_EQ(engine_->status(), AutoRaiseStatus::needsAccessibility());
    // Without trust the pointer source is not even asked to start.
    EXPECT_EQ(source_->starts, 0);

    source_->mode = std::nullopt;
    trust(true);
    engine_->accessibilityChanged();
    EXPECT_EQ(engine_->status(), AutoRaiseStatus::trackingUnavailable());
    EXPECT_TRUE(log_.contains("macOS refused both the event tap and the event monitors"));

    source_->mode = AutoRaisePointerTap::Mode::eventMonitors;
    // A refused start is not final: refresh() tries the source again and takes whichever mode it
    // now offers.
    engine_->refresh();
    EXPECT_EQ(engine_->status(), AutoRaiseStatus::active());
    EXPECT_EQ(engine_->trackingMode(), AutoRaisePointerTap::Mode::eventMonitors);

    trust(false);
    engine_->accessibilityChanged();
    EXPECT_EQ(engine_->status(), AutoRaiseStatus::needsAccessibility());
    EXPECT_EQ(engine_->trackingMode(), std::nullopt);
    // Losing trust stops the source that was running. The count is 1 because the earlier refused
    // start had nothing to stop.
    EXPECT_EQ(source_->stops, 1);

    engine_->stop();
    EXPECT_EQ(engine_->status(), AutoRaiseStatus::off());
}

}  // namespace
}  // namespace kelvory
