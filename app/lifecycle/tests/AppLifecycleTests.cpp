/*
 * Runs AppLifecycle and AppDelegate on a virtual clock, with fakes for the Dock presence, control
 * service, updater, windows and process exit. The fakes and closures append to one shared list of
 * calls, so a test can compare the exact order of steps, while window showings, terminations and
 * exits are kept apart. Queued work waits until a test pumps the dispatch, so a typical test
 * starts a lifecycle, runs the queue until idle, clears the list and then triggers the step it is
 * about. Tests that go through AppDelegate put a single-instance guard or a diagnostics run in
 * front of the lifecycle.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/lifecycle/AppDelegate.hpp"
#include "app/lifecycle/AppLifecycle.hpp"
#include "app/lifecycle/tests/LifecycleFakes.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/foundation/ProcessTermination.hpp"
#include "platform/foundation/DistributedNotificationCenter.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/oslog/LogCapture.hpp"

namespace kelvory {
namespace {

using testing::Calls;
using testing::CountingWindow;
using testing::QuietApplication;
using testing::RecordingUtility;

// Registering and unregistering succeed without changing anything, so the status stays
// notRegistered whatever the lifecycle asks for.
struct NoLoginItems : LoginItemService {
    LoginItemStatus status() const override { return LoginItemStatus::notRegistered; }
    std::expected<void, LoginItemError> registerItem() override { return {}; }
    std::expected<void, LoginItemError> unregisterItem() override { return {}; }
};

// Records when the Dock presence starts following the windows.
struct ObservedApplication : QuietApplication {
    // A reference to the fixture's list. The fixture declares that list before the application, so
    // it is built first and destroyed last.
    Calls& calls;
    explicit ObservedApplication(Calls& c) : calls(c) {}
    // The handler is dropped and the subscription is empty: only the moment of subscribing
    // matters, and no notification reaches the lifecycle through this fake.
    Subscription observeNotifications(std::function<void()>) override {
        calls.push_back("presence observe");
        return {};
    }
};

// Puts the control service's start and stop into the same list as the utilities' own, so that
// their relative order can be checked.
struct RecordingControl : ControlServiceLink {
    Calls& calls;
    std::function<bool()> underWay;
    RecordingControl(Calls& c, std::function<bool()> u) : calls(c), underWay(std::move(u)) {}
    void start() override { calls.push_back("control start"); }
    void stop() override { calls.push_back("control stop"); }
    // An empty function counts as no request under way, so a test that doesn't care needs to set
    // nothing.
    bool requestUnderWay() const override { return underWay && underWay(); }
};

// Holds what a lifecycle is given and what it leaves behind. The closures in make() capture the
// fixture, so a lifecycle must be gone before it. The members are public because NormalRun, which
// doesn't derive from the fixture, works on them too.
class AppLifecycleTest : public ::testing::Test {
public:
    LogCapture log;
    TestDispatch dispatch;
    // The lifecycle gets this as a raw pointer. Replace it only when no lifecycle is alive, as the
    // loops below do at the top of each pass, after the previous pass has destroyed its own.
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    Calls calls;
    // Goes up as windows are shown. Tests compare it only with zero, so they don't depend on how
    // often one opening shows the window.
    int shown = 0;
    int terminations = 0;
    // Looked up anew at each question, so a test can change the answer while the lifecycle runs.
    std::function<bool()> controlRequestUnderWay;
    std::vector<int> exits;
    // One object for the whole test: a test that makes several lifecycles hands each of them the
    // same application, with the state the last one left in it.
    std::shared_ptr<ObservedApplication> application = std::make_shared<ObservedApplication>(calls);

    using UtilityMaker = std::function<std::vector<std::shared_ptr<KelvoryUtility>>(std::weak_ptr<SettingsPresenting>)>;
    // Without a maker the lifecycle gets the four utilities below; with one it gets an empty list,
    // so the registry holds only what the maker returns.
    std::unique_ptr<AppLifecycle> make(std::vector<std::string> arguments = {"Kelvory"}, UtilityMaker makeUtilities = nullptr) {
        std::vector<std::shared_ptr<KelvoryUtility>> utilities;
        // The flag is the state a utility has while the defaults say nothing about it; a stored
        // value under its enabled key overrides it. With untouched defaults three of the four
        // start, and autoraise stays off.
        for (auto [id, on] : std::vector<std::pair<std::string, bool>>{{"menubar", true}, {"fans", true}, {"autoraise", false}, {"servers", true}})
            utilities.push_back(std::make_shared<RecordingUtility>(id, on, calls));
        // Members of a braced list are initialised in order, so makeUtilities is tested for
        // .utilities before it is moved from. Both terminate and exitProcess only record and then
        // return, which lets a test look at what happens after a quit. Signals aren't taken over,
        // so tests call onSignal themselves.
        return std::make_unique<AppLifecycle>(AppLifecycle::Environment{
            .mainQueue = dispatch.mainQueue(),
            .watchdogQueue = dispatch.makeSerialQueue("watchdog"),
            .defaults = defaults.get(),
            .utilities = makeUtilities ? std::vector<std::shared_ptr<KelvoryUtility>>{} : utilities,
            .makeUtilities = std::move(makeUtilities),
            .application = application,
            .settings = {.makeWindow = [this](const SettingsWindowSpec&) { return std::make_unique<CountingWindow>(shown); },
                         .activate = [] {}},
            .loginItems = std::make_shared<NoLoginItems>(),
            .eligibility = LaunchAtLoginEligibility::notInApplications("~/Downloads"),
            .isDevelopmentBuild = false,
            .control = std::make_shared<RecordingControl>(
                calls, [this] { return controlRequestUnderWay && controlRequestUnderWay(); }),
            .arguments = std::move(arguments),
            .terminate = [this] { ++terminations; },
            .exitProcess = [this](int status) { exits.push_back(status); },
            .takeOverSignals = false,
            .startUpdater = [this] { calls.push_back("updater start"); },
            .relaunch = [this] { calls.push_back("relaunch"); },
            .observeActivation =
                [this](std::function<void()>) {
                    // Records the subscription and drops the handler, so becoming active has no
                    // effect in these tests.
                    calls.push_back("activation observer");
                    return Subscription();
                },
            .installMainMenu =
                [this](const KelvoryMainMenu&) {
                    calls.push_back("main menu");
                    return Subscription();
                }});
    }
};

// The order is the contract here: observers and menu first, then the updater and control service,
// and the utilities last, in registry order. The switched-off autoraise must not appear.
TEST_F(AppLifecycleTest, StartRunsTheStepsInOrderAndStartsSwitchedOnUtilities) {
    auto lifecycle = make();
    // The list of reasons belongs to the process, not to this lifecycle, so the test counts from
    // what is already there. Taking the count after make() also shows that start() adds the
    // reason, not the constructor.
    const auto reasons = ProcessTermination::automaticTerminationReasons().size();
    // The first argument says whether this copy replaced another one, the second whether it was
    // launched at login.
    lifecycle->start(false, false);
    // First of all the system may no longer end the process on its own.
    EXPECT_FALSE(ProcessTermination::suddenTerminationEnabled());
    ASSERT_EQ(ProcessTermination::automaticTerminationReasons().size(), reasons + 1);
    EXPECT_EQ(ProcessTermination::automaticTerminationReasons().back(), "Kelvory's utilities undo their changes when it quits");
    // The termination checks above come before this on purpose: the protection has to be in place
    // when start() returns, not once the queue has run.
    dispatch.runUntilIdle();
    EXPECT_EQ(calls, (Calls{"activation observer", "main menu", "presence observe", "updater start", "control start",
                            "start menubar", "start fans", "start servers"}));
    EXPECT_EQ(shown, 0);  // Menu Bar on, not asked: no Settings
}

TEST_F(AppLifecycleTest, SettingsOpenedForControlBringsTheDockIconBackAtThatPage) {
    auto lifecycle = make();
    lifecycle->start(false, false);
    dispatch.runUntilIdle();
    // The icon must be hidden at this point, or the check for regular below would pass without
    // showing anything.
    ASSERT_FALSE(application->regular);
    lifecycle->showSettingsForControl("servers");
    dispatch.runUntilIdle();
    EXPECT_TRUE(application->regular);
    EXPECT_GT(shown, 0);
    EXPECT_EQ(lifecycle->settings().model().selection(), "servers");
}

TEST_F(AppLifecycleTest, UtilitiesAreMadeWithTheSettingsPresenterHeldWeakly) {
    // Declared outside the maker so that it outlives the lifecycle and can tell at the end whether
    // the presenter is gone.
    std::weak_ptr<SettingsPresenting> handed;
    auto lifecycle = make({"Kelvory"}, [&](std::weak_ptr<SettingsPresenting> presenter) {
        handed = presenter;
        return std::vector<std::shared_ptr<KelvoryUtility>>{std::make_shared<RecordingUtility>("servers", true, calls)};
    });
    // The maker has already run at this point: utilities are made with the lifecycle, before
    // start().
    ASSERT_EQ(lifecycle->registry().utilities().size(), 1u);
    lifecycle->start(false, false);
    dispatch.runUntilIdle();
    // A utility opens its page through what it was handed.
    auto presenter = handed.lock();
    ASSERT_NE(presenter, nullptr);
    presenter->show("servers", std::nullopt);
    dispatch.runUntilIdle();
    EXPECT_GT(shown, 0);
    EXPECT_EQ(lifecycle->settings().model().selection(), "servers");
    // The locked pointer is a strong one. Kept any longer, it would hold the presenter alive
    // itself and the expired() check would fail whatever the utilities did.
    presenter.reset();
    lifecycle.reset();
    EXPECT_TRUE(handed.expired()) << "a utility does not keep the Settings window alive";
}

// A utility that opens its Settings page as it starts, as Menu Bar's welcome does, and has
// something queued on the main queue meanwhile, as a control request that came during the start.
class ShowingUtility : public RecordingUtility {
public:
    ShowingUtility(std::string id, Calls& calls, std::function<void()> meanwhile)
        : RecordingUtility(std::move(id), true, calls), meanwhile_(std::move(meanwhile)) {}
    // The page is asked for before anything is queued. What meanwhile_ queues therefore comes
    // later than the request, and a test can see that Settings still opens after it.
    void start() override {
        RecordingUtility::start();
        if (auto presenter = presenter_.lock()) presenter->show(id(), "Welcome");
        if (meanwhile_) meanwhile_();
    }
    // Set by the test once the utility exists; while it is empty, start() asks for no page.
    std::weak_ptr<SettingsPresenting> presenter_;

private:
    std::function<void()> meanwhile_;
};

// The queued block records what it finds and then acts. In the last case the utility has asked for
// servers and the block asks for fans: Settings opens at fans, so the earlier request must not
// come through afterwards. In the quit case the pending request is dropped and nothing opens.
TEST_F(AppLifecycleTest, SettingsOpenedWhileStartingOpensAfterWhatCameMeanwhile) {
    enum class Meanwhile { nothing, quit, controlOpensAnotherPage };
    const struct {
        const char* name;
        Meanwhile meanwhile;
        bool opens;
        const char* page;
    } cases[] = {
        {"as asked", Meanwhile::nothing, true, "servers"},
        {"a quit came first", Meanwhile::quit, false, ""},
        {"a control request opens another page: it wins", Meanwhile::controlOpensAnotherPage, true, "fans"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        defaults = UserDefaults::inMemory();
        shown = 0;
        // The maker runs inside make(), when there is no lifecycle to point at yet. The pointer is
        // filled in before start(), and the block that uses it runs later still.
        AppLifecycle* started = nullptr;
        // Optional, so that a block that never ran differs from one that saw false; otherwise the
        // check that Settings wasn't open yet could pass without the block.
        std::optional<bool> openWhenServed, runningWhenServed;
        std::shared_ptr<ShowingUtility> showing;
        auto lifecycle = make({"Kelvory"}, [&](std::weak_ptr<SettingsPresenting> presenter) {
            showing = std::make_shared<ShowingUtility>("servers", calls, [&] {
                // The block captures this pass's locals by reference. They are still alive when it
                // runs, because runUntilIdle() drains the queue before the pass ends.
                dispatch.mainQueue()->async([&] {
                    openWhenServed = shown > 0;
                    runningWhenServed = started->registry().running().contains("servers");
                    if (c.meanwhile == Meanwhile::quit) started->quit();
                    if (c.meanwhile == Meanwhile::controlOpensAnotherPage) started->showSettingsForControl("fans");
                });
            });
            showing->presenter_ = presenter;
            // Menu Bar on: nothing opens Settings at start but the utility.
            return std::vector<std::shared_ptr<KelvoryUtility>>{std::make_shared<RecordingUtility>("menubar", true, calls),
                                                                std::make_shared<RecordingUtility>("fans", true, calls),
                                                                showing};
        });
        started = lifecycle.get();
        lifecycle->start(false, false);
        EXPECT_EQ(shown, 0) << "nothing is laid out or drawn within the start";
        dispatch.runUntilIdle();
        // What came meanwhile found every switched-on utility running and Settings not yet open.
        EXPECT_EQ(runningWhenServed, std::optional<bool>(true));
        EXPECT_EQ(openWhenServed, std::optional<bool>(false));
        EXPECT_EQ(shown > 0, c.opens);
        // After a quit no page was opened, so the selection isn't checked.
        if (c.opens) {
            EXPECT_EQ(lifecycle->settings().model().selection(), c.page);
        }
    }
}

// A control request whose sender is still being checked came during the start as well: Settings
// that a utility opened as it started waits for it, a moment at most.
TEST_F(AppLifecycleTest, SettingsOpenedWhileStartingWaitsAMomentForAControlRequestBeingChecked) {
    // Both times count from the start. With 5 looks the answers are yes for looked 0 to 4 and no
    // from the sixth on: Settings is still closed after 4 ms and open by 10 ms. A request that
    // never ends keeps it closed at 40 ms but no longer at 60 ms.
    const struct {
        const char* name;
        int looksUnderWay;  // how many times the control service says so; -1: always
        double stillHeldAfter, openAfter;  // seconds after the start
    } cases[] = {
        {"none under way", 0, 0, 0},
        {"one answered in a few milliseconds", 5, 0.004, 0.01},
        {"one that never ends holds it no longer than a moment", -1, 0.04, 0.06},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        defaults = UserDefaults::inMemory();
        shown = 0;
        int looked = 0;
        // A negative count short-circuits to yes without counting; otherwise looked grows by one
        // at each question.
        controlRequestUnderWay = [&] { return c.looksUnderWay < 0 || looked++ < c.looksUnderWay; };
        std::shared_ptr<ShowingUtility> showing;
        auto lifecycle = make({"Kelvory"}, [&](std::weak_ptr<SettingsPresenting> presenter) {
            showing = std::make_shared<ShowingUtility>("servers", calls, nullptr);
            showing->presenter_ = presenter;
            return std::vector<std::shared_ptr<KelvoryUtility>>{std::make_shared<RecordingUtility>("menubar", true, calls),
                                                                showing};
        });
        lifecycle->start(false, false);
        dispatch.runUntilIdle();
        // With no request under way Settings may open as soon as the queue runs, so there is no
        // held period to check.
        if (c.stillHeldAfter > 0) {
            dispatch.fastForwardBy(c.stillHeldAfter);
            EXPECT_EQ(shown, 0) << "held while the request is under way";
        }
        // Moves on by the difference, because the clock has already advanced: 0.06 - 0.04 leaves
        // 0.02 s, which ends at 60 ms after the start.
        dispatch.fastForwardBy(c.openAfter - c.stillHeldAfter);
        EXPECT_GT(shown, 0);
        EXPECT_EQ(lifecycle->settings().model().selection(), "servers");
        // The function refers to this pass's looked and c. The fixture outlives both, so it is
        // cleared before they go out of scope; the lifecycle then goes and the queue is drained,
        // so nothing carries over into the next pass.
        controlRequestUnderWay = nullptr;
        lifecycle.reset();
        dispatch.runUntilIdle();
    }
}

// The first four flags are the situation at start, and shows is what must come of it.
struct SettingsCase {
    const char* name;
    bool menuBarOn;
    bool atLogin;
    bool replaced;
    bool asked;
    bool shows;
    const char* page;  // the selected page afterwards; "" for the stored one
};

// Read together, the rows give the rules: the argument opens Settings even at login, replacing
// another copy opens it, and Menu Bar being off opens it at the menubar page, except at login,
// when it stays closed.
TEST_F(AppLifecycleTest, SettingsAtStartFollowsMenuBarLoginReplacementAndTheArgument) {
    const SettingsCase cases[] = {
        {"plain", true, false, false, false, false, ""},
        {"asked", true, false, false, true, true, ""},
        {"replaced", true, false, true, false, true, ""},
        {"menu bar off", false, false, false, false, true, "menubar"},
        {"menu bar off at login", false, true, false, false, false, ""},
        {"asked at login", true, true, false, true, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        defaults = UserDefaults::inMemory();
        // Written in every case, so the row decides the state and not the utility's own default.
        defaults->set(c.menuBarOn, UtilityRegistry::enabledKey("menubar"));
        shown = 0;
        auto lifecycle = make(c.asked ? std::vector<std::string>{"Kelvory", "--show-settings"} : std::vector<std::string>{"Kelvory"});
        lifecycle->start(c.replaced, c.atLogin);
        dispatch.runUntilIdle();
        EXPECT_EQ(shown > 0, c.shows);
        // An empty page means the row makes no claim about the selection.
        if (*c.page) {
            EXPECT_EQ(lifecycle->settings().model().selection(), c.page);
        }
    }
}

// Utilities stop in the reverse of their start order. The control service isn't in the list: a
// quit leaves it running, and it stops at applicationWillTerminate.
TEST_F(AppLifecycleTest, QuitStopsInReverseOrderTerminatesOnceAndArmsOneWatchdog) {
    auto lifecycle = make();
    lifecycle->start(false, false);
    dispatch.runUntilIdle();
    calls.clear();

    // The signal is handled within the call: the stops and the termination are checked without
    // running the queue.
    lifecycle->onSignal(15);
    EXPECT_EQ(calls, (Calls{"stop servers", "stop fans", "stop menubar"}));
    EXPECT_EQ(terminations, 1);
    EXPECT_TRUE(lifecycle->quitting());
    lifecycle->quit();
    EXPECT_EQ(terminations, 1);

    // The watchdog is due at 2 s, so nothing may have exited at 1.9 s, and at 2.1 s there must be
    // one exit with status 0. A second entry would mean that the repeated quit had armed another
    // watchdog.
    dispatch.fastForwardBy(1.9);
    EXPECT_TRUE(exits.empty());
    dispatch.fastForwardBy(0.2);
    EXPECT_EQ(exits, (std::vector<int>{0}));
    EXPECT_TRUE(log.contains("Received signal 15"));
    EXPECT_TRUE(log.contains("Quit didn't complete in 2 s; exiting"));
}

TEST_F(AppLifecycleTest, ResetRelaunchesWithoutAWatchdogAndKeepsOnlyAFlagThatWasSet) {
    for (const bool flagWasSet : {false, true}) {
        SCOPED_TRACE(flagWasSet);
        defaults = UserDefaults::inMemory();
        // Switches fans off, which leaves it out of the stops below, and gives the reset a stored
        // setting to remove.
        defaults->set(UserDefaults::Value(false), UtilityRegistry::enabledKey("fans"));
        // Stored as false on purpose: a key that is present with the value false must be told
        // apart from one that is absent.
        if (flagWasSet) defaults->set(UserDefaults::Value(false), LaunchAtLogin::defaultAppliedKey);
        terminations = 0;
        exits.clear();
        auto lifecycle = make();
        lifecycle->start(false, false);
        dispatch.runUntilIdle();
        calls.clear();

        lifecycle->reset();
        // Unlike a quit, a reset stops the control service as well, and does so first. The
        // relaunch comes only after the utilities have stopped.
        EXPECT_EQ(calls, (Calls{"control stop", "stop servers", "stop menubar", "relaunch"}));
        EXPECT_EQ(terminations, 1);
        EXPECT_TRUE(lifecycle->quitting());
        // The stored value was false, but an optional holding false still counts as set, so this
        // passes only if the key itself is gone.
        EXPECT_FALSE(defaults->objectForKey(UtilityRegistry::enabledKey("fans")));
        // The flag survives as it was (here false); a flag never set isn't invented.
        EXPECT_EQ(defaults->objectForKey(LaunchAtLogin::defaultAppliedKey).has_value(), flagWasSet);
        // Well past the 2 s after which a quit's watchdog would have exited.
        dispatch.fastForwardBy(5);
        EXPECT_TRUE(exits.empty());
        // A quit after the reset stops again but neither terminates again nor arms a watchdog.
        lifecycle->quit();
        dispatch.fastForwardBy(5);
        EXPECT_EQ(terminations, 1);
        EXPECT_TRUE(exits.empty());
    }
}

TEST_F(AppLifecycleTest, TerminationStopsTheControlServiceFirst) {
    auto lifecycle = make();
    lifecycle->start(false, false);
    calls.clear();
    lifecycle->applicationWillTerminate();
    ASSERT_FALSE(calls.empty());
    // Only the first entry is checked; what stops after the control service isn't this test's
    // concern.
    EXPECT_EQ(calls.front(), "control stop");
}

// An empty report means that the arguments make no diagnostics request at all, and the other two
// fields then go unread.
struct DiagnosticsCase {
    std::vector<std::string> arguments;
    std::optional<std::string> report;
    std::optional<std::string> probe;
    int watchdog;
};

// The word after an option is its value even when it looks like an option. In the fourth case
// --arrange becomes the report path and still raises the watchdog to 120 s; in the fifth
// --diagnose is the probe path and still asks for the run. An option at the end has no value: the
// report falls back to the temporary directory, and the probe stays empty.
TEST(DiagnosticsRequestTest, ReadsTheReportProbeAndWatchdogFromTheCommandLine) {
    const DiagnosticsCase cases[] = {
        {{"Kelvory"}, std::nullopt, std::nullopt, 0},
        {{"Kelvory", "--diagnose"}, "/tmp/x/kelvory-diagnostics.txt", std::nullopt, 60},
        {{"Kelvory", "--diagnose", "/r.txt", "--probe", "/p"}, "/r.txt", "/p", 60},
        {{"Kelvory", "--diagnose", "--arrange"}, "--arrange", std::nullopt, 120},
        {{"Kelvory", "--probe", "--diagnose"}, "/tmp/x/kelvory-diagnostics.txt", "--diagnose", 60},
        {{"Kelvory", "--diagnose", "/r", "--probe"}, "/r", std::nullopt, 60},
    };
    for (const auto& c : cases) {
        auto request = DiagnosticsRequest::from(c.arguments, "/tmp/x/");
        ASSERT_EQ(request.has_value(), c.report.has_value());
        // The assertion above makes both sides agree, so past this line c.report holds a value and
        // can be dereferenced.
        if (!request) continue;
        EXPECT_EQ(request->reportPath, *c.report);
        EXPECT_EQ(request->probePath, c.probe);
        EXPECT_EQ(request->watchdogSeconds, c.watchdog);
    }
}

TEST(DiagnosticsRequestTest, MenuItemsWithAnOptionalPressName) {
    using Press = std::optional<std::optional<std::string>>;
    // The outer optional says whether --menu-items was given, the inner one whether a name to
    // press came with it. A name alone counts for nothing, the first of two names wins even when
    // it precedes --menu-items, and the spelling with an equals sign isn't recognised.
    const std::pair<std::vector<std::string>, Press> cases[] = {
        {{"Kelvory", "--diagnose", "/r", "--press", "Wi-Fi"}, std::nullopt},
        {{"Kelvory", "--diagnose", "/r", "--menu-items"}, std::optional<std::string>()},
        {{"Kelvory", "--diagnose", "/r", "--menu-items", "--press"}, std::optional<std::string>()},
        {{"Kelvory", "--diagnose", "/r", "--press", "a", "--menu-items", "--press", "b"}, std::optional<std::string>("a")},
        {{"Kelvory", "--diagnose", "/r", "--menu-items=1"}, std::nullopt},
    };
    for (const auto& [arguments, want] : cases) {
        EXPECT_EQ(DiagnosticsRequest::menuItemsArgument(arguments), want);
        // Each case contains --diagnose, so from() returns a request here, which must agree with
        // the separate parser.
        EXPECT_EQ(DiagnosticsRequest::from(arguments, "/tmp/")->menuItems, want);
    }
}

// The delegate of a normal run over a guard that sees the given copies.
struct NormalRun {
    AppLifecycleTest& test;
    // A fresh folder for each run, so the lock file and the notifications of tests running at the
    // same time don't meet.
    std::filesystem::path folder;
    std::vector<RunningApplication> copies;
    std::unique_ptr<DistributedNotificationCenter> center;
    int lifecyclesMade = 0;
    std::unique_ptr<AppDelegate> delegate;

    struct Applications : RunningApplications {
        std::vector<RunningApplication> list;
        // Returns the same list for any identifier at each call, so another copy given to the run
        // never goes away.
        std::vector<RunningApplication> withBundleIdentifier(const std::string&) override { return list; }
    };

    // Building the object already launches the delegate; the caller then runs the queue. The
    // closures capture this, so the object has to stay where it was built, and its destructor and
    // unique_ptr members rule out copying and moving.
    NormalRun(AppLifecycleTest& t, std::vector<RunningApplication> others) : test(t), copies(std::move(others)) {
        // mkdtemp replaces the X's in place, so it needs a writable array and not a string
        // literal.
        char pattern[] = "/tmp/kelvory-delegate-XXXXXX";
        folder = ::mkdtemp(pattern);
        center = std::make_unique<DistributedNotificationCenter>(test.dispatch.mainQueue(), folder / "notify");
        delegate = std::make_unique<AppDelegate>(AppDelegate::Environment{
            .arguments = {"Kelvory"},
            .temporaryDirectory = folder.string() + "/",
            .makeInstance =
                [this](std::function<void()> onQuitRequest) {
                    auto applications = std::make_shared<Applications>();
                    applications->list = copies;
                    SingleInstance::Environment environment;
                    environment.mainQueue = test.dispatch.mainQueue();
                    environment.notifications = center.get();
                    environment.applications = applications;
                    environment.bundleIdentifier = "com.pomerind.kelvory";
                    environment.lockPath = (folder / "instance.lock").string();
                    environment.ownPid = 500;
                    const WallTime now = test.dispatch.clock().now();
                    // This copy, pid 500, started 1 s ago and any other 60 s ago, which makes the
                    // other the older one. The time is captured once, so the start times stay put
                    // while the virtual clock moves.
                    environment.startTime = [now](std::int32_t pid) -> std::optional<WallTime> {
                        return now - std::chrono::seconds(pid == 500 ? 1 : 60);
                    };
                    environment.arguments = [](std::int32_t) { return std::optional<std::vector<std::string>>(); };
                    // Sends nothing and reports failure, so a real process that happens to have
                    // the fake's pid is left alone.
                    environment.sendSignal = [](const RunningInstance&, int) { return false; };
                    // The guard, the delegate and the lifecycle all count into the same number, so
                    // a total of 1 means that just one of them terminated.
                    environment.terminate = [this] { ++test.terminations; };
                    return SingleInstance::make(std::move(environment), std::move(onQuitRequest));
                },
            .makeLifecycle =
                [this] {
                    ++lifecyclesMade;
                    return test.make();
                },
            .launchedAsLoginItem = [] { return false; },
            .terminate = [this] { ++test.terminations; },
            .mainQueue = test.dispatch.mainQueue()});
        delegate->applicationDidFinishLaunching();
    }
    // The guard holds a raw pointer to the center, and the center works in the folder, so they go
    // in this order.
    ~NormalRun() {
        delegate.reset();
        center.reset();
        std::filesystem::remove_all(folder);
    }

    // A newer copy asks this one to quit.
    void requestQuit() {
        // The request names the pid it is meant for, here this copy's 500. A failed assertion
        // leaves only this helper, and the calling test goes on.
        ASSERT_TRUE(center->post(SingleInstance::quitRequestNotification, std::string("500")));
        const int before = test.terminations;
        ASSERT_TRUE(test.dispatch.runUntil([&] { return test.terminations > before; }));
    }
};

// With no other copy the guard lets the run start, and from then on the delegate passes events on
// to the lifecycle.
TEST_F(AppLifecycleTest, NormalRunStartsOnceTheGuardLetsItAndForwardsReopenQuitAndTermination) {
    NormalRun run(*this, {});
    dispatch.runUntilIdle();
    ASSERT_EQ(run.lifecyclesMade, 1);
    ASSERT_NE(run.delegate->lifecycle(), nullptr);
    EXPECT_EQ(AppLifecycle::shared, run.delegate->lifecycle());
    EXPECT_EQ(shown, 0);

    // Returns false and yet opens Settings: the reopen has been dealt with by the lifecycle.
    EXPECT_FALSE(run.delegate->applicationShouldHandleReopen(false));
    EXPECT_GT(shown, 0);
    EXPECT_TRUE(application->regular);

    calls.clear();
    run.requestQuit();  // the orderly quit
    EXPECT_EQ(calls, (Calls{"stop servers", "stop fans", "stop menubar"}));
    EXPECT_EQ(terminations, 1);
    calls.clear();
    run.delegate->applicationWillTerminate();
    EXPECT_EQ(calls, (Calls{"control stop"}));  // nothing still runs
}

// The older copy, pid 400, stays in the list, so the guard keeps waiting and no lifecycle is made.
TEST_F(AppLifecycleTest, QuitRequestWhileWaitingForAnOlderCopyEndsWithoutStarting) {
    NormalRun run(*this, {{400, false}});
    dispatch.fastForwardBy(1.0);
    ASSERT_EQ(run.lifecyclesMade, 0);
    run.requestQuit();
    // If the guard still went round after the quit, these 20 s would let it start a lifecycle or
    // terminate a second time.
    dispatch.fastForwardBy(20.0);  // no further pass of the guard
    EXPECT_EQ(run.lifecyclesMade, 0);
    EXPECT_EQ(terminations, 1);
    EXPECT_TRUE(calls.empty());
    // Nothing to forward while nothing runs.
    EXPECT_FALSE(run.delegate->applicationShouldHandleReopen(false));
    run.delegate->applicationWillTerminate();
    EXPECT_EQ(shown, 0);
    EXPECT_TRUE(calls.empty());
}

// A run that never finishes by itself.
struct HangingDiagnostics : DiagnosticsRun {
    std::vector<std::string>& aborts;
    explicit HangingDiagnostics(std::vector<std::string>& a) : aborts(a) {}
    // Drops the completion callback, so the delegate never hears that the run has ended and only
    // the watchdog can end it.
    void run(std::function<void()>) override {}
    void abort(const std::string& reason) override { aborts.push_back(reason); }
};

TEST(AppDelegateTest, HungDiagnosticsRunIsAbortedByItsWatchdog) {
    struct Case {
        std::vector<std::string> arguments;
        // When the watchdog is due: 60 s, or 120 s as soon as --arrange is among the arguments,
        // wherever it stands.
        double seconds;
        const char* reason;
    };
    const Case cases[] = {
        {{"Kelvory", "--diagnose"}, 60, "watchdog fired after 60 s"},
        {{"Kelvory", "--diagnose", "--arrange"}, 120, "watchdog fired after 120 s"},
        {{"Kelvory", "--diagnose", "/r", "--arrange", "1,2"}, 120, "watchdog fired after 120 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        TestDispatch dispatch;
        std::vector<std::string> aborts;
        std::optional<std::string> reportPath;
        int terminations = 0;
        // The makers of the guard and the lifecycle are empty functions, and calling one would
        // throw, so the test also shows that a diagnostics run needs neither.
        AppDelegate delegate({.arguments = c.arguments,
                              .temporaryDirectory = "/tmp/",
                              .makeInstance = nullptr,
                              .makeLifecycle = nullptr,
                              .launchedAsLoginItem = nullptr,
                              .terminate = [&] { ++terminations; },
                              .mainQueue = dispatch.mainQueue(),
                              .makeDiagnostics =
                                  [&](const DiagnosticsRequest& request) {
                                      const std::string& report = request.reportPath;
                                      // Copied, because the request is only lent for the call.
                                      reportPath = report;
                                      return std::make_unique<HangingDiagnostics>(aborts);
                                  }});
        delegate.applicationDidFinishLaunching();
        ASSERT_TRUE(reportPath);
        // Half a second short of the limit, such as 59.5 s of 60, nothing may have happened; the
        // other half second reaches it exactly.
        dispatch.fastForwardBy(c.seconds - 0.5);
        EXPECT_TRUE(aborts.empty());
        EXPECT_EQ(terminations, 0);
        dispatch.fastForwardBy(0.5);
        EXPECT_EQ(aborts, std::vector<std::string>{c.reason});
        EXPECT_EQ(terminations, 1);
    }
}

TEST(AppDelegateTest, DiagnosticsRunWritesAnHonestReportAndTerminatesWithoutAGuard) {
    const auto folder = std::filesystem::temp_directory_path() / ("kelvory-delegate-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto report = (folder / "report.txt").string();
    int terminations = 0;
    bool guardMade = false;
    TestDispatch dispatch;
    // No makeDiagnostics is given, so the delegate writes its fixed text to the report and
    // finishes at once.
    AppDelegate delegate({.arguments = {"Kelvory", "--diagnose", report},
                          .temporaryDirectory = folder.string() + "/",
                          .makeInstance = [&](std::function<void()>) { guardMade = true; return std::shared_ptr<SingleInstance>(); },
                          .makeLifecycle = nullptr,
                          .launchedAsLoginItem = nullptr,
                          .terminate = [&] { ++terminations; },
                          .mainQueue = dispatch.mainQueue()});
    delegate.applicationDidFinishLaunching();
    EXPECT_FALSE(guardMade);
    EXPECT_EQ(terminations, 1);
    std::ifstream file(report);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(AppDelegate::diagnosticsNotBuiltText), std::string::npos);
    EXPECT_FALSE(delegate.applicationShouldHandleReopen(false));
    // A run that finished first keeps its report when the watchdog fires.
    dispatch.fastForwardBy(61);
    // The watchdog still fires after a finished run and terminates a second time, but it must
    // leave the report as it was read before.
    EXPECT_EQ(terminations, 2);
    std::ifstream again(report);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), text);
    EXPECT_EQ(text.find("ABORT"), std::string::npos);
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kelvory
