/*
 * Drives the keep-awake controller against a simulated Mac with a virtual clock. The fixture
 * connects to the machine twice: as a tool that changes and inspects it, and as the app being
 * tested. A typical test calls make and start, acts through the controller or the tool, settles
 * the queue, then compares the controller's state with the assertions the machine lists for the
 * app's process. The later tests put the menu, the settings page and the commands on top of the
 * same controller, and one test reads assertion reports without the fixture.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "app/StatusItems.hpp"
#include "keepawake/KeepAwakeAppPicker.hpp"
#include "keepawake/KeepAwakeAssertion.hpp"
#include "keepawake/KeepAwakeControl.hpp"
#include "keepawake/KeepAwakeController.hpp"
#include "keepawake/KeepAwakeMonitor.hpp"
#include "keepawake/KeepAwakeSettingsView.hpp"
#include "keepawake/KeepAwakeStatusItem.hpp"
#include "keepawake/KeepAwakeTexts.hpp"
#include "platform/appkit/Application.hpp"
#include "platform/appkit/StatusBar.hpp"
#include "platform/appkit/SystemClockNotifications.hpp"
#include "platform/appkit/Workspace.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/foundation/DistributedNotificationCenter.hpp"
#include "platform/foundation/NotificationCenter.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/iokit/IOPMAssertions.hpp"
#include "platform/iokit/IOPowerSources.hpp"
#include "platform/testing/LocalSimmac.hpp"
#include "platform/usernotifications/UserNotificationCenter.hpp"
#include "platform/ui/Renderer.hpp"
#include "platform/ui/ViewDump.hpp"

namespace kelvory {
namespace {

using nlohmann::json;
using namespace KeepAwake;

// Used for the app's connection, for the controller's parts and as the key in ours(); the three
// must agree or the app's assertions would not be found.
constexpr int kPid = 4242;

// The order of the members matters. The machine takes the dispatcher's clock, the connections come
// from the machine, and the controller gets plain pointers to the clock, the defaults and the
// notification centre. Members are destroyed in reverse, so the fixture lets go of the controller
// before any of these disappear.
struct KeepAwakeControllerTest : ::testing::Test {
    TestDispatch dispatch;
    simmac::LocalMachine machine{dispatch.clock()};
    // Made by a member initialiser, so it connects before the constructor body loads the profile.
    // Its pid differs from kPid, which keeps the tool and the app apart in the list by process.
    std::unique_ptr<simmac::MachineAccess> tool =
        machine.connect({.pid = 900, .executablePath = "/usr/bin/simmac", .name = "simmac"});
    std::shared_ptr<simmac::MachineAccess> access;
    std::shared_ptr<Application> app;
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    NotificationCenter local;
    std::shared_ptr<KeepAwakeController> controller;

    KeepAwakeControllerTest() {
        machine.with([](simmac::Machine& m) { m.loadProfile(simmac::Machine::readProfile("laptop-14")); });
        access = machine.connect({.pid = kPid, .executablePath = "/x/Kelvory", .name = "Kelvory"});
        // A failed connection leaves app null. Tests that need it begin with ASSERT_TRUE(app),
        // because gtest's fatal assertions return from the function and can't be used in a
        // constructor.
        app = Application::connect(access, {.bundleIdentifier = "com.pomerind.kelvory",
                                            .name = "Kelvory",
                                            .bundlePath = "/Applications/Kelvory.app",
                                            .executablePath = "/Applications/Kelvory.app/Contents/MacOS/Kelvory",
                                            .activationPolicy = ActivationPolicy::accessory,
                                            .arguments = {"Kelvory"}})
                  .value_or(nullptr);
    }

    // Builds the controller but doesn't activate it, so a test can look at an inactive controller.
    // Settings that should be found in the defaults have to be stored before this call.
    void make() {
        KeepAwakeController::Parts parts;
        parts.defaults = defaults.get();
        parts.mainQueue = dispatch.mainQueue();
        parts.clock = &dispatch.clock();
        // A named zone, so the controller's calendar doesn't depend on the zone of the computer
        // running the tests.
        parts.timeZone = "UTC";
        parts.power = std::make_shared<IOPMAssertions>(access);
        parts.pid = kPid;
        // The monitor listens on the fixture's own `local` centre. A test that makes a
        // SystemClockNotifications on the same centre thereby lets the monitor hear clock changes.
        parts.monitor = {.machine = access,
                         .mainQueue = dispatch.mainQueue(),
                         .workspace = app ? app->workspace() : nullptr,
                         .distributed = nullptr,
                         .local = &local,
                         .powerSources = std::make_shared<IOPowerSources>(access)};
        parts.notifications = std::make_shared<UserNotificationCenter>(access, dispatch.mainQueue());
        parts.carbon = std::make_shared<CarbonEventManager>(access, dispatch.mainQueue());
        parts.lid = {.mainQueue = dispatch.mainQueue(), .daemonStatus = [] { return std::int64_t{0}; }};
        controller = KeepAwakeController::make(parts);
    }
    // Needs make first, as it uses the controller unchecked. Activation leads because an inactive
    // controller refuses sessions, and evaluate comes last so that it sees the running monitor.
    void start() {
        controller->setActive(true);
        controller->monitor().start();
        controller->applyShortcut();
        controller->evaluate();
    }
    // Uses EXPECT because ASSERT needs a function returning void. A failed request is recorded as
    // a test failure and yields a null json.
    json ask(const json& request) {
        auto reply = tool->request(request);
        EXPECT_TRUE(reply.has_value()) << request.dump() << (reply ? "" : reply.error().message);
        return reply.value_or(json());
    }
    // JSON object keys are strings, hence to_string. A process without an entry gives an empty
    // array, so "nothing held" can be checked with empty().
    json ours() { return ask({{"op", "power.assertions.byProcess"}})["assertions"].value(std::to_string(kPid), json::array()); }
    // Runs queued work until none is left. News from the machine, such as a launched app or a
    // power change, reaches the controller through the queue, so it is needed between ask and the
    // checks.
    void settle() { dispatch.runUntilIdle(); }
};

TEST_F(KeepAwakeControllerTest, ASessionForThirtyMinutesHoldsOneAssertionUntilItsDeadlineEndsIt) {
    ASSERT_TRUE(app);
    // Permission is granted in advance, so that the notice at the end of the session can be
    // delivered.
    ask({{"op", "notifications.authorize"}, {"app", "com.pomerind.kelvory"}, {"status", "authorized"}});
    make();
    start();
    // Read just before the start so that the expected end time below is counted from the same
    // virtual moment.
    const auto started = controller->now();
    ASSERT_TRUE(controller->startSession(Length::duration(1800)));
    settle();
    auto held = ours();
    ASSERT_EQ(held.size(), 1u) << held.dump();
    EXPECT_EQ(held[0]["AssertName"], "Kelvory Keep Awake");
    EXPECT_EQ(held[0]["AssertType"], "PreventUserIdleDisplaySleep");
    EXPECT_EQ(held[0]["Details"], "Until " + standardTimeFormat()(started + std::chrono::minutes(30)));
    // The assertion gets two minutes more than the session: 1800 + 120 = 1920 seconds. The
    // controller's own deadline comes first, and the timeout releases the assertion if the
    // controller has not.
    EXPECT_EQ(held[0]["AssertTimeoutTimeLeft"], 1800 + 120);
    EXPECT_EQ(held[0]["AssertTimeoutAction"], "TimeoutActionRelease");

    dispatch.fastForwardBy(1799);
    EXPECT_TRUE(controller->session());
    // 1799 + 1.5 = 1800.5 seconds, so the session must still run one second before its end and be
    // over half a second after it.
    dispatch.fastForwardBy(1.5);
    EXPECT_FALSE(controller->session());
    ASSERT_TRUE(controller->lastEnd());
    EXPECT_EQ(controller->lastEnd()->reason, EndReason::timeUp());
    EXPECT_TRUE(ours().empty());
    settle();
    auto notices = ask({{"op", "notifications.delivered"}, {"app", "com.pomerind.kelvory"}})["notices"];
    ASSERT_EQ(notices.size(), 1u) << notices.dump();
    EXPECT_EQ(notices[0]["identifier"], "keepawake.session-ended");
    EXPECT_EQ(notices[0]["title"], "Keep Awake ended");
    EXPECT_EQ(notices[0]["body"], "The time you set is up. Your Mac can sleep again.");
}

TEST_F(KeepAwakeControllerTest, StartsAreRefusedAndStoppingPausesListedAppsUntilTheyQuit) {
    ASSERT_TRUE(app);
    Settings settings;
    settings.automaticApps = {{"com.example.notes", "Notes Deluxe", false}};
    settings.onlyOnPowerAdapter = true;
    make();
    EXPECT_FALSE(controller->startSession(Length::indefinitely())) << "inactive";
    // An inactive controller says no without leaving a text, unlike the refusals further down.
    EXPECT_FALSE(controller->startRefusal());
    controller->setSettings(settings);
    start();

    EXPECT_FALSE(controller->startSession(Length::untilAppQuits({"com.example.notes", "Notes Deluxe"})));
    EXPECT_EQ(controller->startRefusal(), "Notes Deluxe isn't running.");

    // onlyOnPowerAdapter is set, so running on battery must block new sessions. The queue has to
    // settle first, or the controller would still believe in the adapter.
    ask({{"op", "power.sources.set"}, {"adapter", false}});
    settle();
    EXPECT_FALSE(controller->startSession(Length::indefinitely()));
    EXPECT_EQ(controller->startRefusal(), "Keep Awake is set to work only on the power adapter.");
    ask({{"op", "power.sources.set"}, {"adapter", true}});
    settle();
    EXPECT_FALSE(controller->startRefusal()) << "a power change evaluates, which clears the refusal";

    ask({{"op", "app.launch"}, {"bundleIdentifier", "com.example.notes"}});
    settle();
    // The listed app has keepDisplayOn false, which gives a system hold even though the general
    // keepDisplayOn setting is true by default.
    EXPECT_EQ(controller->decision().hold, Hold::system);
    EXPECT_EQ(ours().size(), 1u);
    EXPECT_EQ(controller->statusLine(controller->now()), "While Notes Deluxe runs");

    // No session is running here, as every start above was refused. The stop acts on the automatic
    // hold instead and records who paused it.
    controller->stopSession();
    EXPECT_EQ(controller->decision().hold, Hold::none);
    EXPECT_EQ(controller->decision().automaticPause, AutomaticPause::stoppedByUser());
    EXPECT_TRUE(ours().empty());

    ask({{"op", "app.quit"}, {"bundleIdentifier", "com.example.notes"}});
    dispatch.fastForwardBy(2);
    EXPECT_FALSE(controller->decision().automaticPause);
    // A new launch holds again, so the pause belonged to the run that was stopped and not to the
    // app's entry in the settings.
    ask({{"op", "app.launch"}, {"bundleIdentifier", "com.example.notes"}});
    settle();
    EXPECT_EQ(controller->decision().hold, Hold::system);
}

TEST_F(KeepAwakeControllerTest, ARefusedAssertionKeepsTheOldOneAndSaysWhy) {
    ASSERT_TRUE(app);
    make();
    start();
    ASSERT_TRUE(controller->startSession(Length::indefinitely()));
    // Kept whole, so the later comparison shows that the very same assertion survived and not
    // merely one like it.
    const auto first = ours();
    ASSERT_EQ(first.size(), 1u);
    // The fault code is passed as a signed 32-bit number, in which 0xE00002BD is negative. The
    // problem text must show it as unsigned hex again.
    ask({{"op", "power.assertion.fault"}, {"createFails", static_cast<std::int32_t>(0xE00002BDu)}});
    auto settings = controller->settings();
    // Letting the display sleep needs an assertion of another type, so this change makes the
    // controller ask macOS for a new one while creation fails.
    settings.keepDisplayOn = false;
    controller->setSettings(settings);
    EXPECT_EQ(controller->assertionProblem(), "macOS refused to keep the Mac awake (error 0xE00002BD).");
    EXPECT_EQ(ours(), first) << "the assertion held before stays";
    ask({{"op", "power.assertion.fault"}, {"createFails", 0}});
    controller->evaluate();
    EXPECT_FALSE(controller->assertionProblem());
    // One assertion of the new type means the old one was released once its replacement was held;
    // two would mean it had been left behind.
    ASSERT_EQ(ours().size(), 1u);
    EXPECT_EQ(ours()[0]["AssertType"], "PreventUserIdleSystemSleep");

    // Deactivating releases the assertion and drops the session at once, with no settling, and
    // later starts are refused again.
    controller->deactivate();
    EXPECT_TRUE(ours().empty());
    EXPECT_FALSE(controller->session());
    EXPECT_FALSE(controller->startSession(Length::indefinitely()));
}

TEST_F(KeepAwakeControllerTest, SettingsAreStoredAndReadBackAndTheHotKeyFollowsThem) {
    ASSERT_TRUE(app);
    // [] is valid JSON but not an object, so decoding gives none and the controller must fall back
    // to the defaults. It is stored before make because the settings are already expected right
    // after it.
    defaults->set(UserDefaults::Value(UserDefaults::Data{'[', ']'}), KeepAwakeController::settingsKey);
    make();
    EXPECT_EQ(controller->settings(), Settings{});
    start();
    auto settings = controller->settings();
    settings.shortcut = Shortcut{40, {3}, "k"};
    settings.quickStartMinutes = 30;
    controller->setSettings(settings);
    EXPECT_FALSE(controller->shortcutProblem());
    EXPECT_TRUE(controller->hotKey().registered());
    const auto stored = defaults->dataForKey(KeepAwakeController::settingsKey);
    ASSERT_TRUE(stored);
    // Decodes the stored bytes and compares every field, so a setting lost in either direction
    // fails here.
    EXPECT_EQ(Settings::decoding(std::string(stored->begin(), stored->end())), settings);

    // The press is given as a key code and modifier bits. Both must describe the shortcut set
    // above, or the hot key would not answer.
    ask({{"op", "hotkey.press"}, {"keyCode", 40}, {"modifiers", 0x1000 | 0x0800}});
    settle();
    ASSERT_TRUE(controller->session());
    // The hot key runs the quick start, so the 30 minutes come from quickStartMinutes.
    EXPECT_EQ(controller->session()->endsAt, controller->session()->started + std::chrono::minutes(30));
    // With the hot key unregistered during recording, the current combination can be typed without
    // starting or stopping a session.
    controller->setRecordingShortcut(true);
    EXPECT_FALSE(controller->hotKey().registered());
    controller->setRecordingShortcut(false);
    EXPECT_TRUE(controller->hotKey().registered());

    // A combination the system holds is refused with the shortcut's text.
    ask({{"op", "hotkey.hold"}, {"keyCode", 2}, {"modifiers", 0x0100}});
    settings.shortcut = Shortcut{2, {8}, "d"};
    controller->setSettings(settings);
    EXPECT_EQ(controller->shortcutProblem(), "macOS refused ⌘D. Another app may already use it.");
    // Unlike a refused assertion, which leaves the old one in place, a refused shortcut leaves
    // nothing behind: with the handler gone the earlier combination doesn't answer either.
    EXPECT_FALSE(controller->hotKey().handlerInstalled());
}

TEST_F(KeepAwakeControllerTest, AHugeStoredQuickStartLengthStaysADuration) {
    ASSERT_TRUE(app);
    // This is the largest signed 64-bit number, and Settings::fromJSON lets it through. Turned
    // into seconds as an integer, times 60, it would overflow; the session must still have an end
    // and hold its assertion.
    const std::string stored = R"({"quickStartMinutes":9223372036854775807})";
    defaults->set(UserDefaults::Value(UserDefaults::Data(stored.begin(), stored.end())), KeepAwakeController::settingsKey);
    make();
    start();
    controller->toggleQuickStart();
    ASSERT_TRUE(controller->session());
    EXPECT_TRUE(controller->session()->endsAt);
    EXPECT_EQ(ours().size(), 1u);
    // With a session running, the same call stops it.
    controller->toggleQuickStart();
    EXPECT_FALSE(controller->session());
}

TEST_F(KeepAwakeControllerTest, SleepEndsASessionOnlyWhenAsked) {
    ASSERT_TRUE(app);
    make();
    start();
    ASSERT_TRUE(controller->startSession(Length::indefinitely()));
    ask({{"op", "power.sleep"}});
    settle();
    // endWhenMacSleeps is false by default, so the first sleep leaves the session alone.
    EXPECT_TRUE(controller->session());
    // The machine is woken so that the second power.sleep is a real change from awake to asleep.
    ask({{"op", "power.wake"}});
    auto settings = controller->settings();
    settings.endWhenMacSleeps = true;
    controller->setSettings(settings);
    ask({{"op", "power.sleep"}});
    settle();
    EXPECT_FALSE(controller->session());
    EXPECT_EQ(controller->lastEnd()->reason, EndReason::macSlept());
}

TEST_F(KeepAwakeControllerTest, SettingTheClockPastASessionsEndEndsItAtOnce) {
    ASSERT_TRUE(app);
    // Must exist for the whole test: it passes the machine's clock changes on to `local`, where
    // the monitor listens.
    SystemClockNotifications clockNotices(*access, local);
    make();
    start();
    ASSERT_TRUE(controller->startSession(Length::duration(1800)));
    settle();
    // The wall clock jumps 3600 seconds, which is 1800 past the session's end, but no timer fires
    // because of it. The session ends only after the clock notice below makes the controller
    // evaluate.
    dispatch.setWall(controller->now() + std::chrono::hours(1));
    settle();
    EXPECT_TRUE(controller->session()) << "nothing looks again before the system says the clock moved";
    ask({{"op", "clock.set"}, {"by", 3600}});
    settle();
    EXPECT_FALSE(controller->session());
    ASSERT_TRUE(controller->lastEnd());
    EXPECT_EQ(controller->lastEnd()->reason, EndReason::timeUp());
}

TEST_F(KeepAwakeControllerTest, TheMonitorHearsClockAndTimeZoneChangesOnlyWhileStarted) {
    SystemClockNotifications clockNotices(*access, local);
    // Gets just the machine, the queue and the notification centre. No workspace or power sources
    // are passed, so the count below is about clock and zone news.
    auto monitor = std::make_shared<KeepAwakeMonitor>(
        KeepAwakeMonitor::Environment{.machine = access, .mainQueue = dispatch.mainQueue(), .local = &local});
    int changes = 0;
    monitor->onChange = [&] { ++changes; };
    monitor->start();
    // The numbers are running totals, not counts per step. Setting the same time zone again is no
    // change, so the total stays at 1 until the clock is set.
    const std::pair<json, int> steps[] = {
        {{{"op", "clock.timeZone"}, {"timeZone", "Asia/Tokyo"}}, 1},
        {{{"op", "clock.timeZone"}, {"timeZone", "Asia/Tokyo"}}, 1},
        {{{"op", "clock.set"}, {"by", -90}}, 2},
    };
    for (const auto& [request, expected] : steps) {
        ask(request);
        settle();
        EXPECT_EQ(changes, expected) << request.dump();
    }
    monitor->stop();
    // The monitor has been stopped, so this change must leave the total at 2.
    ask({{"op", "clock.set"}, {"by", 1}});
    settle();
    EXPECT_EQ(changes, 2);
}

// Leaves separators out, so a position in this list can differ from the position in the menu
// itself.
std::vector<std::string> titles(const std::vector<StatusMenuItem>& items) {
    std::vector<std::string> result;
    for (const auto& item : items)
        if (!item.separator) result.push_back(item.title);
    return result;
}

TEST_F(KeepAwakeControllerTest, TheCupsMenuFollowsWhatIsHeld) {
    ASSERT_TRUE(app);
    make();
    start();
    auto cup = std::make_shared<KeepAwakeStatusItem>(
        controller, KeepAwakeStatusItem::Parts{.runningApps = [] { return std::vector<App>{}; }});
    EXPECT_EQ(titles(cup->buildItems()),
              (std::vector<std::string>{"Your Mac Sleeps as Usual", "Keep Awake Indefinitely", "Start Session",
                                        "Keep Display On", "Keep Awake with Lid Closed", "Keep Awake Settings…"}));
    // With 0 minutes, the default, the item reads "Keep Awake Indefinitely" as above. 90 is split
    // into 60 + 30.
    const std::pair<std::int64_t, const char*> quickStarts[] = {{45, "Keep Awake for 45 min"}, {90, "Keep Awake for 1 h 30 min"}};
    for (const auto& [minutes, title] : quickStarts) {
        auto settings = controller->settings();
        settings.quickStartMinutes = minutes;
        controller->setSettings(settings);
        // The quick start is at position 2 of the real menu but at 1 in titles(), because a
        // separator stands before it.
        EXPECT_EQ(cup->buildItems()[2].title, title);
    }
    const auto start = cup->buildItems()[3];
    EXPECT_EQ(titles(start.submenu), (std::vector<std::string>{"Indefinitely", "For 15 min", "For 30 min", "For 1 h",
                                                                "For 2 h", "For 4 h", "For 8 h", "No Apps Running"}));
    // With no running apps, this entry takes the place of the submenu for waiting on an app. It
    // informs the user and can't be chosen.
    EXPECT_FALSE(start.submenu.back().enabled);

    // Calls the item's own action, as a click would, so the path from the menu to the controller
    // is covered too.
    start.submenu[2].action();
    auto items = titles(cup->buildItems());
    EXPECT_EQ(items[0], "Keeping Your Mac Awake");
    // Compares positions 2 to 5; the line at position 1 is not checked here.
    EXPECT_EQ(std::vector<std::string>(items.begin() + 2, items.begin() + 6),
              (std::vector<std::string>{"Stop Keeping Awake", "Add 15 Minutes", "Add 1 Hour", "Start New Session"}));
    EXPECT_EQ(cup->menuItem().state, 1);
    // A start during a session replaces it. The new one has no end to move, so the items that add
    // time must disappear.
    controller->startSession(Length::indefinitely());
    items = titles(cup->buildItems());
    EXPECT_EQ(std::count(items.begin(), items.end(), "Add 1 Hour"), 0);
}

// The cup's first menu lists the apps to wait for without drawing their icons, as it appears
// while Kelvory starts; the menu made as it opens has them.
TEST_F(KeepAwakeControllerTest, TheAppsIconsAreDrawnAsTheMenuOpensNotAsTheCupAppears) {
    ASSERT_TRUE(app);
    make();
    start();
    ASSERT_TRUE(controller->startSession(Length::indefinitely()));
    auto items = std::make_shared<StatusItems>(std::make_shared<StatusBar>(app, defaults.get(), dispatch.mainQueue()),
                                               *defaults);
    int drawn = 0;
    auto cup = std::make_shared<KeepAwakeStatusItem>(
        controller, KeepAwakeStatusItem::Parts{.statusItems = items,
                                               .defaults = defaults.get(),
                                               .runningApps = [] { return std::vector<App>{{"com.example.notes", "Notes"}}; },
                                               .appIcon = [&drawn](const App&) -> std::optional<StatusItemImage> {
                                                   // The counter shows when the drawing happens; the
                                                   // image itself is a dummy byte that nobody decodes
                                                   // in this test.
                                                   ++drawn;
                                                   return StatusItemImage{.png = {1}, .width = 16, .isTemplate = false};
                                               }});
    cup->refresh();
    settle();
    ASSERT_TRUE(cup->item());
    // Refreshing and settling have put the cup in the menu bar without asking for a single icon.
    EXPECT_EQ(drawn, 0);
    // Called directly, as the menu does just before it opens. One app is listed, so exactly one
    // icon is drawn.
    cup->menuNeedsUpdate(*cup->item());
    EXPECT_EQ(drawn, 1);
}

TEST_F(KeepAwakeControllerTest, TheAppsToWaitForShowTheirIconsWhenTheWorkspaceFindsThem) {
    ASSERT_TRUE(app);
    make();
    start();
    auto workspace = app->workspace();
    auto cup = std::make_shared<KeepAwakeStatusItem>(
        controller, KeepAwakeStatusItem::Parts{.runningApps = [] {
                                                   // One app the workspace can find and one it can't.
                                                   // Both must be listed, and the second simply has no
                                                   // icon.
                                                   return std::vector<App>{{"com.example.notes", "Notes Deluxe"},
                                                                           {"com.example.nowhere", "Nowhere"}};
                                               },
                                               .appIcon = [workspace](const App& app) {
                                                   // The lambda holds its own shared pointer to the
                                                   // workspace, so the icon lookup doesn't depend on
                                                   // the local variable.
                                                   return KeepAwakeAppPicker::menuIcon(*workspace, app);
                                               }});
    const auto start = cup->buildItems()[3];
    ASSERT_FALSE(start.submenu.empty());
    // Refers into `start`, which is why the item is kept in a named variable: a reference into a
    // temporary menu would dangle.
    const auto& untilQuit = start.submenu.back();
    EXPECT_EQ(untilQuit.title, "Until an App Quits");
    ASSERT_EQ(titles(untilQuit.submenu), (std::vector<std::string>{"Notes Deluxe", "Nowhere"}));
    const auto& icon = untilQuit.submenu[0].icon;
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width, 16);
    EXPECT_FALSE(icon->isTemplate) << "an application's icon keeps its colours";
    auto bitmap = ui::decodePNG(icon->png);
    ASSERT_TRUE(bitmap) << bitmap.error();
    // icon->width is the size on the menu, while the PNG counts pixels: 16 × 2 = 32.
    EXPECT_EQ(bitmap->width, 32) << "drawn at twice its size";
    EXPECT_FALSE(untilQuit.submenu[1].icon) << "an app the workspace can't find has no image";
}

TEST_F(KeepAwakeControllerTest, WhileShownThePageCountsDownEverySecondAndReadsThePowerEveryTenSeconds) {
    ASSERT_TRUE(app);
    make();
    auto page = KeepAwakeSettingsView::make({.controller = controller, .mainQueue = dispatch.mainQueue()});
    std::string drawn;
    int redraws = 0;
    // Building the body also tells the page that it is still shown. The last part of this test
    // leaves this call out to end the page's timelines.
    auto draw = [&] { drawn = ui::dumpTree(page->body()); };
    // As the Settings window does: each change draws the page again, a moment later.
    page->onChange = [&] {
        ++redraws;
        dispatch.mainQueue()->async(draw);
    };
    auto shows = [&](const std::string& text) { return drawn.find(text) != std::string::npos; };
    draw();
    EXPECT_TRUE(shows("Power adapter · ")) << drawn;
    ask({{"op", "power.sources.set"}, {"adapter", false}});
    dispatch.fastForwardBy(9.5);
    // Ticks at seconds 1 to 9 give nine redraws in 9.5 seconds; the power change alone adds none,
    // since the monitor isn't started.
    EXPECT_EQ(redraws, 9);
    EXPECT_TRUE(shows("Power adapter · ")) << "the utility is off: the row's own reading waits for its ten-second tick";
    // Now 10.5 seconds have passed, so the ten-second tick has read the power sources again.
    dispatch.fastForwardBy(1);
    EXPECT_TRUE(shows("Battery · ")) << drawn;

    start();
    ASSERT_TRUE(controller->startSession(Length::duration(1800)));
    dispatch.fastForwardBy(1);
    // Asks the page for its text at the present moment. Finding it in the last drawing shows that
    // the one-second tick keeps the drawing current.
    const auto early = page->statusDetail(controller->now());
    EXPECT_TRUE(shows(early)) << drawn;
    dispatch.fastForwardBy(120);
    const auto later = page->statusDetail(controller->now());
    EXPECT_NE(later, early);
    EXPECT_TRUE(shows(later)) << "no controller event, yet the time left moved on: " << drawn;

    // Another page is shown: nothing draws this one any more, so one tick ends its timelines.
    page->onChange = [&] { ++redraws; };
    const int before = redraws;
    dispatch.fastForwardBy(30);
    // A page still counting would have added 30 redraws in 30 seconds. One more is allowed, since
    // the tick that finds nobody drawing has already announced itself.
    EXPECT_EQ(redraws, before + 1);
}

TEST_F(KeepAwakeControllerTest, TheCommandsReportAndRefuseWithTheirSentences) {
    ASSERT_TRUE(app);
    make();
    // The context refers to the controller rather than copying it, so changes made directly on the
    // controller show in the next command.
    KeepAwakeControl::Context context{.controller = *controller};
    auto run = [&](const std::string& command, std::map<std::string, std::string> arguments = {}) {
        return KeepAwakeControl::handle(context, command, {.arguments = std::move(arguments)});
    };
    auto off = run("start", {{"kind", "indefinitely"}});
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().text,
              "Keep Awake is off, so it can't start a session. Turn it on with: Kelvory --ctl utility keepawake on");
    auto idle = run("status");
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->objectValue()->at("running"), ControlValue(false));
    // Without problems the key is left out altogether, so readers must not expect an empty list.
    EXPECT_FALSE(idle->objectValue()->contains("problems"));
    // The battery floor is the word "off" while it is disabled and a number once it is enabled, as
    // the end of this test shows.
    EXPECT_EQ(idle->objectValue()->at("settings").objectValue()->at("batteryFloor"), ControlValue("off"));

    start();
    auto stopped = run("stop");
    ASSERT_TRUE(stopped);
    // Stopping when nothing runs is a success with stopped = false and a note, not an error.
    EXPECT_EQ(stopped->objectValue()->at("stopped"), ControlValue(false));
    EXPECT_EQ(stopped->objectValue()->at("note"), ControlValue("Nothing was keeping the Mac awake."));
    EXPECT_EQ(run("extend", {{"minutes", "15"}}).error().text,
              "Only a timed session (for, until) can be extended. No session is running.");
    // An indefinite session has no end to move, so the second refusal names that reason instead of
    // the missing session.
    ASSERT_TRUE(run("start", {{"kind", "indefinitely"}}));
    EXPECT_EQ(run("extend", {{"minutes", "15"}}).error().text,
              "Only a timed session (for, until) can be extended. The current session runs indefinitely, with no deadline.");
    auto started = run("start", {{"kind", "for"}, {"value", "30"}});
    ASSERT_TRUE(started);
    // Refers into `started`, which has to stay in scope while the session's fields are checked.
    const auto& session = *started->objectValue()->at("session").objectValue();
    EXPECT_EQ(session.at("kind"), ControlValue("for"));
    // 30 × 60 = 1800 exactly, because no virtual time passes between the start and the report.
    EXPECT_EQ(session.at("remainingSeconds"), ControlValue(1800));
    EXPECT_EQ(started->objectValue()->at("assertionsMatch"), ControlValue(true));
    EXPECT_EQ(run("frobnicate").error().text, "Keep Awake has no command 'frobnicate'.");

    auto settings = controller->settings();
    settings.batteryFloorEnabled = true;
    // 3 is below the lower limit of 5, so the status reports the limited value and not the number
    // that was set.
    settings.batteryFloor = 3;
    controller->setSettings(settings);
    EXPECT_EQ(run("status")->objectValue()->at("settings").objectValue()->at("batteryFloor"), ControlValue(5));
}

TEST_F(KeepAwakeControllerTest, AStartThatMacOSRefusesFailsWithTheProblemAndTheSessionKeepsAsking) {
    ASSERT_TRUE(app);
    make();
    start();
    // The fault is set before any session starts, so unlike in the earlier test there is no old
    // assertion to fall back on.
    ask({{"op", "power.assertion.fault"}, {"createFails", static_cast<std::int32_t>(0xE00002C2)}});
    KeepAwakeControl::Context context{.controller = *controller};
    auto refused = KeepAwakeControl::handle(context, "start", {.arguments = {{"kind", "indefinitely"}}});
    ASSERT_FALSE(refused) << "nothing is held, so the start did not succeed";
    EXPECT_EQ(refused.error(), ControlError::failed("macOS refused to keep the Mac awake (error 0xE00002C2)."));
    EXPECT_TRUE(ours().empty());
    // The command failed, yet the session stays. That is what lets a later evaluation ask for the
    // assertion again without a new start.
    EXPECT_TRUE(controller->session());

    ask({{"op", "power.assertion.fault"}, {"createFails", 0}});
    controller->evaluate();
    settle();
    EXPECT_EQ(ours().size(), 1u) << "the next evaluation asks again";
    // With the fault cleared the same command succeeds, so the earlier failure left nothing that
    // blocks a start.
    EXPECT_TRUE(KeepAwakeControl::handle(context, "start", {.arguments = {{"kind", "for"}, {"value", "30"}}}));
}

TEST(KeepAwakeAssertionReport, ReadsEachAssertionOfThisProcessWhateverKindOfNumberItsFieldsAre) {
    // Builds one row of the report. Without a global value the key is absent, not null, as the
    // third case needs.
    auto entry = [](PropertyList id, std::optional<PropertyList> global = std::nullopt) {
        PropertyList::Dictionary fields;
        fields.set("AssertName", "Kelvory Keep Awake");
        fields.set("AssertionId", std::move(id));
        fields.set("AssertType", "PreventUserIdleSystemSleep");
        if (global) fields.set("GlobalUniqueID", std::move(*global));
        return PropertyList(std::move(fields));
    };
    struct Case {
        const char* name;
        PropertyList id;
        std::optional<PropertyList> global;
        std::optional<std::uint32_t> reportedID;
        std::optional<std::string> globalID;
    };
    // 255 is 0xff, padded to 16 hex digits, and 4096 is 0x1000. 9.75 loses its fraction and
    // 0x100000005 keeps its low 32 bits, which are 5. Text and NaN can't be an identifier, so
    // those rows are dropped, while a missing global identifier leaves the row in place.
    const Case cases[] = {
        {"integer", PropertyList(std::int64_t{7}), PropertyList(std::int64_t{255}), 7u, "0x00000000000000ff"},
        {"real", PropertyList(42.0), PropertyList(4096.0), 42u, "0x0000000000001000"},
        {"real with a fraction", PropertyList(9.75), std::nullopt, 9u, std::nullopt},
        {"wider than 32 bits", PropertyList(std::int64_t{0x100000005}), std::nullopt, 5u, std::nullopt},
        {"text", PropertyList("7"), PropertyList("1"), std::nullopt, std::nullopt},
        {"not a number", PropertyList(std::nan("")), std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        PropertyList::Dictionary byProcess;
        // The report is keyed by the process id as decimal text, while the reader is given the
        // number.
        byProcess.set("4242", PropertyList(PropertyList::Array{entry(c.id, c.global)}));
        const auto reported = KeepAwakeAssertion::reportedFrom(PropertyList(byProcess), 4242);
        if (!c.reportedID) {
            // No expected identifier means that the entire row must be missing, not that it
            // appears with an id of 0.
            EXPECT_TRUE(reported.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(reported.size(), 1u) << c.name;
        EXPECT_EQ(reported[0].id, *c.reportedID) << c.name;
        EXPECT_EQ(reported[0].globalID, c.globalID) << c.name;
        EXPECT_EQ(reported[0].type, "PreventUserIdleSystemSleep") << c.name;
    }
}

// The first view of that kind and title in the tree, depth first.
const ui::View* findView(const ui::View& root, ui::ViewKind kind, const std::string& title) {
    // Both kind and title must match, as another kind of view may carry the same title. The result
    // points into the given tree.
    if (root.kind == kind && root.title == title) return &root;
    for (const auto& child : root.children)
        if (const auto* found = findView(child, kind, title)) return found;
    return nullptr;
}

TEST_F(KeepAwakeControllerTest, ThePageNamesEachRowOnceAndAnAppWithoutAnIconGetsThePlaceholder) {
    ASSERT_TRUE(app);
    make();
    auto settings = controller->settings();
    // Only two of the three fields are given, so keepDisplayOn keeps its default of false.
    settings.automaticApps = {{"com.example.gone", "Gone App"}, {"com.example.notes", "Notes Deluxe"}};
    controller->setSettings(settings);
    // hasIcon says yes only for the notes app. The other listed app then has to get the
    // placeholder.
    auto page = KeepAwakeSettingsView::make({.controller = controller,
                                             .runningApps = [] { return std::vector<App>{{"com.example.notes", "Notes Deluxe"}}; },
                                             .hasIcon = [](const std::string& id) { return id == "com.example.notes"; },
                                             .mainQueue = dispatch.mainQueue()});
    // Controls whose row already says what they are: their own label is not shown.
    struct Shown {
        KeepAwakeSettingsView::StartKind kind;
        ui::ViewKind control;
        const char* title;
    };
    using Kind = KeepAwakeSettingsView::StartKind;
    // Each entry names the start kind to select before looking, because controls such as the
    // duration or the time belong to one kind.
    for (const auto& c : {Shown{Kind::indefinitely, ui::ViewKind::picker, "Length"},
                          Shown{Kind::indefinitely, ui::ViewKind::picker, "Quick start length"},
                          Shown{Kind::indefinitely, ui::ViewKind::picker, "Menu bar icon"},
                          Shown{Kind::indefinitely, ui::ViewKind::stepper, "Battery level"},
                          Shown{Kind::duration, ui::ViewKind::picker, "Duration"},
                          Shown{Kind::untilTime, ui::ViewKind::timePicker, "Time"},
                          Shown{Kind::untilApp, ui::ViewKind::picker, "App"}}) {
        page->setStartKind(c.kind);
        // Kept in a variable because findView returns a pointer into it.
        const auto body = page->body();
        const auto* control = findView(body, c.control, c.title);
        ASSERT_TRUE(control) << c.title;
        EXPECT_TRUE(control->labelHidden) << c.title << " shows a label its row already shows";
    }
    const auto drawn = ui::dumpTree(page->body());
    EXPECT_NE(drawn.find("AppIcon \"Notes Deluxe\" bundle=com.example.notes"), std::string::npos) << drawn;
    EXPECT_NE(drawn.find("Image symbol=app.dashed"), std::string::npos) << drawn;
    // An AppIcon view would print the bundle identifier, so its absence shows that the missing app
    // got the dashed symbol instead.
    EXPECT_EQ(drawn.find("bundle=com.example.gone"), std::string::npos) << drawn;
}

}  // namespace
}  // namespace kelvory
