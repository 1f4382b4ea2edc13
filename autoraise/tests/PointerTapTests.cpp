// The pointer tap over an in-process simulated Mac: which closure hears which movement, how it
// keeps listening when the system switches its tap off or refuses it, and the screens' strips.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/TabletEventMarker.hpp"
#include "autoraise/AutoRaisePointerTap.hpp"
#include "platform/appkit/Application.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/testing/LocalSimmac.hpp"

namespace kelvory {
namespace {

using nlohmann::json;

// The tap listens as kOwn and marked moves are posted as kTablet, so they reach the tap from
// another process.
constexpr int kOwn = 7100, kTablet = 7101, kOther = 4800003;
constexpr const char* kKelvory = "/opt/Kelvory.app/Contents/MacOS/Kelvory";
constexpr const char* kPoster = "/opt/Poster";

// One 1440 × 900 screen (AppKit coordinates, y up) and an application that is not Kelvory.
json oneScreen() {
    return json::parse(R"({
      "name": "tap-test",
      "screens": [{"name": "Built-in", "frame": [0, 0, 1440, 900], "menuBarHeight": 24}],
      "applications": [{"pid": 4800003, "bundleIdentifier": "com.example.other", "name": "Other",
                        "windows": [{"title": "Other window", "frame": [100, 100, 400, 300], "style": ["titled"]}]}],
      "frontmost": "com.example.other"
    })");
}

// What the tap's two closures received, kept apart so that a test can show a move went to one and
// not to the other.
struct Heard {
    std::vector<CGPoint> moves;
    std::vector<CGPoint> tablet;
};

// Builds the tap on a simulated Mac with three connections: a tool that sets permissions and makes
// input, Kelvory's own process, and a second process that posts events. Tests act through the tool
// or the poster, run the dispatch idle, then read heard_.
class PointerTapTest : public ::testing::Test {
protected:
    void SetUp() override { load(oneScreen()); }

    // Replaces the whole setup, so a test can call it again with its own screens. The profile goes
    // in first, because the connections and the application are made on the machine it describes.
    void load(const json& profile) {
        local_.with([&](simmac::Machine& m) { m.loadProfile(profile); });
        tool_ = local_.connect({.pid = 900, .executablePath = "/usr/bin/simmac", .name = "simmac"});
        // Permissions go by executable path, not by pid: Kelvory's lets it listen to events,
        // Poster's gives it the trust macOS wants from a process that posts them.
        ask({{"op", "permission.set"}, {"executable", kKelvory}, {"name", "listenEvent"}, {"value", true}});
        ask({{"op", "permission.set"}, {"executable", kPoster}, {"name", "accessibility"}, {"value", true}});
        own_ = local_.connect({.pid = kOwn, .executablePath = kKelvory, .name = "Kelvory"});
        application_ = Application::connect(own_, {.bundleIdentifier = "com.pomerind.kelvory", .name = "Kelvory",
                                                   .executablePath = kKelvory, .activationPolicy = ActivationPolicy::accessory})
                           .value_or(nullptr);
        ASSERT_TRUE(application_);
        events_ = std::make_shared<QuartzEventServices>(own_, kOwn);
        monitors_ = std::make_shared<NSEventMonitors>(own_, dispatch_.mainQueue());
        // The first closure takes ordinary moves and the second those with the tablet's marker;
        // both write to the fixture, which therefore has to outlive the tap's callbacks.
        tap_ = std::make_shared<AutoRaisePointerTap>(
            events_, monitors_, application_, dispatch_, [this](double x, double y) { heard_.moves.push_back({x, y}); },
            [this](double x, double y) { heard_.tablet.push_back({x, y}); });
        poster_ = local_.connect({.pid = kTablet, .executablePath = kPoster, .name = "Poster"});
        posterEvents_ = std::make_shared<QuartzEventServices>(poster_, kTablet);
    }
    void TearDown() override {
        // The tap is null if load stopped at its assertion, and TearDown runs even then. Stopping
        // before the queue is drained lets leftover work finish while the fixture still exists.
        if (tap_) tap_->stop();
        dispatch_.runUntilIdle();
    }

    // A failed request becomes JSON null, so a wrong operation shows up in a test's later
    // expectations rather than here.
    json ask(const json& request) { return tool_->request(request).value_or(json(nullptr)); }
    json taps() { return ask({{"op", "taps"}})["taps"]; }
    json monitors() { return ask({{"op", "taps"}})["monitors"]; }
    // A pointer move posted by another process, with `marker` in field 42 when given.
    void post(CGPoint at, std::optional<std::int64_t> marker) {
        auto source = posterEvents_->sourceCreate(kCGEventSourceStatePrivate);
        ASSERT_TRUE(source);
        // Quartz can hold back local input for an interval after a post. Zero rules that out for a
        // move() that follows a post in the same test.
        source->localEventsSuppressionInterval = 0;
        auto event = posterEvents_->createMouseEvent(source, simmac::cgtype::mouseMoved, at, kCGMouseButtonLeft);
        ASSERT_TRUE(event);
        // Without a marker the field is left untouched, which is not the same request as writing 0
        // into it.
        if (marker) event->setIntegerValueField(kCGEventSourceUserData, *marker);
        ASSERT_TRUE(posterEvents_->post(kCGHIDEventTap, event));
    }
    // Moves the pointer as the user's hand would, through the machine's input and not as a posted
    // event, so there is no marker.
    void move(double x, double y) { ask({{"op", "input.pointer"}, {"x", x}, {"y", y}}); }

    TestDispatch dispatch_;
    // Built on the dispatch's virtual clock, so dispatch_ has to be declared before it.
    simmac::LocalMachine local_{dispatch_.virtualClock()};
    std::unique_ptr<simmac::MachineAccess> tool_;
    std::shared_ptr<simmac::MachineAccess> own_, poster_;
    std::shared_ptr<Application> application_;
    std::shared_ptr<QuartzEventServices> events_, posterEvents_;
    std::shared_ptr<NSEventMonitors> monitors_;
    std::shared_ptr<AutoRaisePointerTap> tap_;
    Heard heard_;
};

// Counts one process's entries, since the list covers the whole machine. An entry without a pid
// reads as 0 and matches none of the pids used here.
std::size_t tapsOf(const json& list, int pid) {
    std::size_t n = 0;
    for (const auto& t : list) n += t.value("pid", 0) == pid;
    return n;
}

TEST_F(PointerTapTest, OnlyMovesThatCarryTheTabletsMarkerReachTheTabletClosure) {
    ASSERT_EQ(tap_->start(), AutoRaisePointerTap::Mode::eventTap);
    // A second start must report the mode already in use; the count below shows that it put no
    // second tap beside the first.
    EXPECT_EQ(tap_->start(), AutoRaisePointerTap::Mode::eventTap);
    const auto installed = taps();
    ASSERT_EQ(tapsOf(installed, kOwn), 1u) << "a second start installs nothing new: " << installed.dump();
    for (const auto& t : installed)
        if (t.value("pid", 0) == kOwn) {
            // A listen-only tap can watch events but not change or drop them, so following the
            // pointer can't interfere with the user's input.
            EXPECT_EQ(t["options"], "listenOnly");
            EXPECT_EQ(t["placement"], "tail");
            EXPECT_EQ(t["location"], "session");
        }

    struct Case {
        const char* what;
        std::optional<std::int64_t> marker;  // none: the user's own hand on the pointer
        bool tablet;
    };
    const Case cases[] = {
        {"the user's move", std::nullopt, false},
        {"a posted move with the marker", static_cast<std::int64_t>(tabletEventMarker), true},
        {"a posted move with 0", 0, false},
        {"a posted move with another value", static_cast<std::int64_t>(tabletEventMarker) + 1, false},
    };
    // The x goes up by 10 for each case, to 210, 220, 230 and 240. Every case is thus a real
    // movement, and the place heard proves which one it was.
    double x = 200;
    for (const auto& c : cases) {
        // Emptied for each case so that a size of 1 means this move was heard exactly once, by the
        // closure the case names.
        heard_ = {};
        x += 10;
        if (c.marker) post({x, 300}, c.marker);
        else move(x, 300);
        dispatch_.runUntilIdle();
        const auto& expected = c.tablet ? heard_.tablet : heard_.moves;
        const auto& other = c.tablet ? heard_.moves : heard_.tablet;
        ASSERT_EQ(expected.size(), 1u) << c.what;
        EXPECT_EQ(expected.front(), (CGPoint{x, 300})) << c.what;
        EXPECT_TRUE(other.empty()) << c.what;
    }

    // Only plain moves: no drags, clicks or scrolls.
    heard_ = {};
    ask({{"op", "input.click"}, {"x", 260}, {"y", 300}, {"phase", "down"}});
    // The button is still down here, so this movement is a drag and must not be counted.
    move(270, 310);
    ask({{"op", "input.click"}, {"phase", "up"}});
    ask({{"op", "input.scroll"}, {"dy", 3}});
    dispatch_.runUntilIdle();
    EXPECT_EQ(heard_.moves.size(), 1u) << "only the move to the click's place, which the simulated Mac makes first";
    EXPECT_TRUE(heard_.tablet.empty());
}

TEST_F(PointerTapTest, ATapTheSystemSwitchesOffIsOnAgainAtOnceWithoutACallToEitherClosure) {
    ASSERT_EQ(tap_->start(), AutoRaisePointerTap::Mode::eventTap);
    int id = 0;
    // Picks out Kelvory's tap by pid; the check below stops the test if none was found and id is
    // still 0.
    for (const auto& t : taps())
        if (t.value("pid", 0) == kOwn) id = t["tap"];
    ASSERT_NE(id, 0);
    // The system tells a tap of either switch-off through the tap's own callback. That notice has
    // to turn the tap on again and must not be taken for a movement.
    for (const char* reason : {"timeout", "userInput"}) {
        ask({{"op", "tap.disable"}, {"tap", id}, {"reason", reason}});
        dispatch_.runUntilIdle();
        // Asked with the same id, so the tap was switched on again and not replaced by a new one.
        EXPECT_TRUE(ask({{"op", "tap.isEnabled"}, {"tap", id}}).value("enabled", false)) << reason;
        EXPECT_TRUE(heard_.moves.empty() && heard_.tablet.empty()) << reason;
    }
    move(500, 500);
    dispatch_.runUntilIdle();
    EXPECT_EQ(heard_.moves, (std::vector<CGPoint>{{500, 500}})) << "it listens again";

    // Stopped, the notice no longer turns it on; a stop on an idle tap does nothing.
    tap_->stop();
    tap_->stop();
    EXPECT_EQ(tapsOf(taps(), kOwn), 0u);
    move(600, 500);
    dispatch_.runUntilIdle();
    // Still only the move to (500, 500) from before the stop; the one to (600, 500) went unheard.
    EXPECT_EQ(heard_.moves.size(), 1u);
    ASSERT_EQ(tap_->start(), AutoRaisePointerTap::Mode::eventTap) << "a start after a stop installs a fresh tap";
    EXPECT_EQ(tapsOf(taps(), kOwn), 1u);
}

TEST_F(PointerTapTest, RefusedTheTapItListensThroughMonitorsAndReportsWhereThePointerIs) {
    // Set before the first start, which tries the tap and falls back to the monitors only when it
    // is refused.
    ask({{"op", "input.configure"}, {"refuseTaps", true}});
    ASSERT_EQ(tap_->start(), AutoRaisePointerTap::Mode::eventMonitors);
    EXPECT_EQ(tap_->start(), AutoRaisePointerTap::Mode::eventMonitors);
    EXPECT_EQ(tapsOf(taps(), kOwn), 0u);
    auto installed = monitors();
    // One monitor of each kind, and the second start added no more. AppKit's global monitors see
    // events bound for other applications and its local ones see the application's own, so neither
    // covers both.
    ASSERT_EQ(installed.size(), 2u) << installed.dump();
    EXPECT_EQ(installed[0]["kind"], "global");
    EXPECT_EQ(installed[1]["kind"], "local");

    // Another application in front: the global monitor. Its handlers report where the pointer
    // is when they run.
    move(300, 400);
    // Drained before the next move because the handlers read the pointer's place late. Left in the
    // queue, this move could be reported at (320, 410) instead of (300, 400).
    dispatch_.runUntilIdle();
    post({320, 410}, static_cast<std::int64_t>(tabletEventMarker));
    dispatch_.runUntilIdle();
    EXPECT_EQ(heard_.moves, (std::vector<CGPoint>{{300, 400}}));
    EXPECT_EQ(heard_.tablet, (std::vector<CGPoint>{{320, 410}}));

    // Kelvory in front: the local monitor.
    ASSERT_TRUE(application_->activate());
    heard_ = {};
    move(700, 450);
    dispatch_.runUntilIdle();
    // A single entry also shows that the two monitors don't both report the same move.
    EXPECT_EQ(heard_.moves, (std::vector<CGPoint>{{700, 450}}));

    // A stop removes both monitors; with neither mechanism there is nothing to report.
    tap_->stop();
    EXPECT_TRUE(monitors().empty());
    // Taps are still refused from the top of the test, so with the monitors failing too, start has
    // nothing left and returns no mode.
    ask({{"op", "input.configure"}, {"failMonitors", true}});
    EXPECT_EQ(tap_->start(), std::nullopt);
    EXPECT_TRUE(monitors().empty());
    EXPECT_EQ(tapsOf(taps(), kOwn), 0u);
    heard_ = {};
    move(710, 460);
    dispatch_.runUntilIdle();
    EXPECT_TRUE(heard_.moves.empty());

    // The monitors are still set to fail, so this start succeeds through the tap alone. It also
    // shows that a start that failed doesn't block a later one.
    ask({{"op", "input.configure"}, {"refuseTaps", false}});
    EXPECT_EQ(tap_->start(), AutoRaisePointerTap::Mode::eventTap) << "the tap comes back once the system allows it";
}

TEST_F(PointerTapTest, ThePointersPlaceIsMeasuredFromTheTopOfTheFirstScreen) {
    // The second screen sits above and to the left, so the first screen's top is not the highest.
    load(json::parse(R"({
      "name": "two-screens",
      "screens": [{"name": "Built-in", "frame": [0, 0, 1440, 900]},
                  {"name": "Above", "displayID": 2, "frame": [-400, 900, 1920, 1080]}]
    })"));
    // The middle point is on the upper screen, 500 above the first screen's top edge, and so has a
    // negative y. Measured from the highest edge, at 1080 above, it would come out as 580. The
    // last point is the far corner of the first screen.
    for (const auto& [x, y] : {std::pair{100.0, 200.0}, {-300.0, -500.0}, {1439.0, 899.0}}) {
        move(x, y);
        EXPECT_EQ(AutoRaisePointerTap::currentLocation(*application_), (CGPoint{x, y})) << x << ", " << y;
    }
}

TEST_F(PointerTapTest, EachScreenThatShowsAMenuBarGivesItsStrip) {
    // AppKit frames (y up). The built-in screen has a 32-pt notch strip; "Side" a 24-pt bar to
    // the right and lower; "Bare" no bar of its own height.
    const json screens = json::parse(R"([
      {"name": "Built-in", "frame": [0, 0, 1512, 982], "menuBarHeight": 32, "notchWidth": 200},
      {"name": "Side", "displayID": 2, "frame": [1512, -200, 1920, 1080], "menuBarHeight": 24},
      {"name": "Bare", "displayID": 3, "frame": [-1280, 0, 1280, 800], "menuBarHeight": 0}
    ])");
    struct Case {
        bool separateSpaces;
        std::vector<MenuBarZone> zones;
    };
    // The expected frames have y down from the first screen's top. Side's top edge is at −200 +
    // 1080 = 880 in AppKit terms, which gives 982 − 880 = 102; Bare's is at 800, which gives 182.
    // Bare states a height of 0 and is still expected to have a 24-point strip.
    const MenuBarZone builtIn{{0, 0, 1512, 982}, 32}, side{{1512, 102, 1920, 1080}, 24}, bare{{-1280, 182, 1280, 800}, 24};
    // With separate Spaces each screen shows a menu bar and gives a zone. Without them only the
    // first screen does, so the list shrinks to one.
    for (const auto& c : {Case{true, {builtIn, side, bare}}, Case{false, {builtIn}}}) {
        load({{"name", "zones"}, {"screens", screens}, {"screensHaveSeparateSpaces", c.separateSpaces}});
        const auto zones = AutoRaisePointerTap::menuBarZones(*application_);
        // Has to stop the test on a mismatch, since the loop below indexes both lists with the
        // same i.
        ASSERT_EQ(zones.size(), c.zones.size()) << "separate Spaces " << c.separateSpaces;
        for (std::size_t i = 0; i < zones.size(); ++i) {
            EXPECT_EQ(zones[i].screenFrame, c.zones[i].screenFrame) << i;
            EXPECT_EQ(zones[i].menuBarHeight, c.zones[i].menuBarHeight) << i;
        }
    }
}

}  // namespace
}  // namespace kelvory
