// The self-test runner in virtual time over a fake bar: the stop without Accessibility, the
// watchdog's abort of a stalled step (items removed, their keys gone, a running probe ended), and
// the report's pieces.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "app/StatusItems.hpp"
#include "app/lifecycle/AppDelegate.hpp"
#include "menubar-model/Placement.hpp"
#include "houses/HouseStartingPlan.hpp"
#include "menubar-page/diagnostics/ArrangeHost.hpp"
#include "menubar-page/diagnostics/Diagnostics.hpp"
#include "menubar-page/diagnostics/HouseArrangeDiagnostics.hpp"
#include "platform/appkit/StatusBarPort.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/foundation/UserDefaults.hpp"

namespace kelvory {
namespace {

// A bar that keeps items in a row from x = 1000 leftwards, each 30 points wide; its length
// alone decides nothing here.
class FakeBar : public StatusBarPort {
public:
    // Removal takes an item out of the bar's list, but the object itself lives on for as long as
    // someone still holds the shared pointer, so a handle kept by a test stays readable.
    struct Item : StatusItemHandle {
        std::optional<std::string> name;
        double itemLength = -1;
        double x = 0;
        bool visible = true;
        std::optional<std::string> autosaveName() const override { return name; }
        void setAutosaveName(const std::string& n) override { name = n; }
        void clearBehavior() override {}
        bool isVisible() const override { return visible; }
        void setVisible(bool v) override { visible = v; }
        std::string accessibilityLabel() const override { return {}; }
        // When set, the item stands where macOS's rule puts its preferred value: midX = 1512 − value − 17.
        std::function<std::optional<double>(const std::string&)> valueOf;
        // The rule gives a midpoint, so half of the fixed width of 30 comes off to get the left
        // edge. A value of 300 gives midX 1195 and left 1180. Without a rule, without a name, or
        // when the rule has no value for the name, the item stays at the x it was made with.
        std::optional<OwnWindow> buttonWindow() const override {
            double left = x;
            if (valueOf && name)
                if (const auto value = valueOf(*name)) left = 1512 - *value - 17 - 15;
            return OwnWindow{.number = 1, .className = "NSStatusBarWindow", .isVisible = true, .x = left, .y = 0, .width = 30, .height = 24};
        }
        double length() const override { return itemLength; }
        void setLength(double l) override { itemLength = l; }
    };
    // The slot comes from the number of live items: the first stands at 970, the second at 940.
    // After a removal the count drops, so a new item can get an x that is already taken. The
    // placement rule is copied here, so a test must set the bar's rule before the run makes its
    // items; items that already exist don't pick up a later change.
    std::shared_ptr<StatusItemHandle> newItem(double length) override {
        auto item = std::make_shared<Item>();
        item->itemLength = length;
        item->x = 1000 - 30.0 * static_cast<double>(live.size() + 1);
        item->valueOf = valueOf;
        live.push_back(item);
        return item;
    }
    // Compares addresses, not names, so two items with the same autosave name stay distinct. An
    // item that isn't in the list is ignored.
    void removeItem(StatusItemHandle& item) override {
        std::erase_if(live, [&](const auto& i) { return i.get() == &item; });
    }
    std::vector<std::shared_ptr<Item>> live;
    std::function<std::optional<double>(const std::string&)> valueOf;
};

// The pid is derived from x, so icons at different whole x positions count as different processes:
// x = 900 gives pid 1000. The width of 22 puts the midpoint at x + 11, a number the expected
// values further down rely on.
MenuBarIcon icon(std::string app, double x) {
    MenuBarIcon i;
    i.pid = 100 + static_cast<int>(x);
    i.bundleID = "com.example." + app;
    i.appName = app;
    i.label = app;
    i.frame = {{x, 0}, {22, 24}};
    return i;
}

// Shared by the tests that drive a whole run. The status items are built from the bar and the
// defaults, so both must be declared before them. The run's callbacks read these members at the
// time of the call, which lets a test change the bar's behaviour by setting a flag before it
// starts the run.
struct DiagnosticsTest : ::testing::Test {
    TestDispatch dispatch;
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::shared_ptr<FakeBar> bar = std::make_shared<FakeBar>();
    std::shared_ptr<StatusItems> statusItems = std::make_shared<StatusItems>(bar, *defaults);
    bool trusted = true;
    std::vector<MenuBarIcon> icons{icon("a", 900), icon("b", 930), icon("c", 960), icon("d", 990)};
    // Counts the calls of read() over the life of the fixture, so a test that runs several cases
    // has to set it back to 0 before it can name a reading by its index.
    int readings = 0;
    // The index counts from 0 and is compared for equality, so -1 stalls nothing and 1 stalls the
    // second reading only.
    int stallAtReading = -1;  // this reading never returns
    // The suspended readings are parked here and not resumed. A test can also look at whether the
    // list is empty to learn that the run has reached its stall.
    std::vector<Continuation<std::vector<MenuBarIcon>>> stalled;
    std::vector<std::string> printed;

    Task<std::vector<MenuBarIcon>> read() {
        // The counter goes up even for the reading that stalls, so the index moves on and the same
        // reading isn't stalled twice.
        if (readings++ == stallAtReading)
            co_return co_await suspendUntil<std::vector<MenuBarIcon>>(
                [this](Continuation<std::vector<MenuBarIcon>> c) { stalled.push_back(std::move(c)); });
        // On a bar without a placement rule the icons stay put whatever the run adds, so order
        // checks see the same frames before and after.
        if (!bar->valueOf) co_return icons;
        // A shown divider stretched across the bar pushes every icon on its left off screen.
        auto shown = icons;
        for (const auto& item : bar->live) {
            const auto window = item->buttonWindow();
            // Only a visible divider of at least the stretched length pushes. With a value of 530
            // its left edge is 1512 - 530 - 32 = 950, so the icons at 900 and 930 go off screen
            // while those at 960 and 990 stay.
            if (!item->visible || item->itemLength < ArrangeHost::stretchedLength || !window) continue;
            for (auto& i : shown)
                if (i.frame.origin.x < window->minX()) i.frame.origin.x = -10000;
        }
        co_return shown;
    }

    // Every application saved the value the placement rule gives for where its icon stands.
    Task<MenuBarSavedPositions::Found> saved(std::vector<MenuBarIcon> read) {
        MenuBarSavedPositions::Found found;
        for (const auto& icon : read) {
            // This is the inverse of the rule in FakeBar::Item::buttonWindow: the icon at 900 has
            // midX 911 and so the value 584, and an item given 584 would be centred on 911 again.
            // Both places must use the same 1512 and 17, or dividers would miss the gaps computed
            // from these values.
            const double midX = icon.frame.origin.x + icon.frame.size.width / 2;
            found.readings.push_back({.midX = midX, .value = 1512 - midX - 17, .app = icon.pid});
        }
        found.skipped = skipped;
        co_return found;
    }
    // Names of applications whose saved values couldn't be read. They are handed on with each
    // result of saved() and end up in the report's "not read" line.
    std::vector<std::string> skipped;
    std::vector<Continuation<void>> stalledProbes;
    // A bar that never holds still: the settle wait never returns.
    std::vector<Continuation<MenuBarLiveLayout::Settled>> stalledSettles;
    // The continuation is kept and not resumed, so a run that waits here can only be ended from
    // outside, by the watchdog.
    Task<MenuBarLiveLayout::Settled> neverSettles() {
        co_return co_await suspendUntil<MenuBarLiveLayout::Settled>(
            [this](Continuation<MenuBarLiveLayout::Settled> c) { stalledSettles.push_back(std::move(c)); });
    }
    // A bar that holds still: every reading is the bar as the fake shows it now.
    bool holdsStill = false;
    // The icons go in at their fixed frames; unlike read(), this doesn't push them aside for a
    // stretched divider. A null host stands for a bar without items of our own: no own items and
    // no dividers expected.
    Task<MenuBarLiveLayout> layoutNow(std::shared_ptr<HouseDividerHost> host) {
        const auto found = co_await saved(icons);
        auto own = host ? host->readOwnItems() : std::vector<MenuBarOwnItem>{};
        auto layout = MenuBarLiveLayout::assemble(icons, found.readings, {.maxX = 1512, .visibleMinX = 856}, std::move(own),
                                                  host ? host->dividerCount() : 0);
        co_return layout;
    }
    double readingSeconds = 0;  // how long a single reading of the bar takes
    // The delay passes on the virtual clock, so a reading of 70 s uses up the run's time limits
    // without slowing the test.
    Task<MenuBarLiveLayout> slowLayout(std::shared_ptr<HouseDividerHost> host) {
        co_await sleep(readingSeconds, TimeBase::continuous);
        auto layout = co_await layoutNow(std::move(host));
        co_return layout;
    }
    // Each settle wait costs half a virtual second, so waiting isn't free for the run's time
    // limits even on a bar that holds still.
    Task<MenuBarLiveLayout::Settled> settleNow(std::shared_ptr<HouseDividerHost> host) {
        co_await sleep(0.5, TimeBase::continuous);
        auto layout = co_await layoutNow(std::move(host));
        co_return MenuBarLiveLayout::Settled{std::move(layout), true};
    }
    Task<void> stall() {
        co_await suspendUntil<void>([this](Continuation<void> c) { stalledProbes.push_back(std::move(c)); });
    }

    // Builds the run's whole environment from the fixture. The callbacks capture the fixture by
    // pointer, so the run must not outlive it. The report is collected through print into printed,
    // which is what the tests examine; they don't read the report path.
    DiagnosticsSystem system(std::vector<std::string> arguments, std::optional<std::string> probe = std::nullopt) {
        DiagnosticsSystem s;
        s.arguments = std::move(arguments);
        s.reportPath = "/nonexistent-folder/report.txt";
        s.probePath = std::move(probe);
        // maxX has to be the same 1512 that the placement rule in the fake bar and in saved()
        // uses.
        s.screen = {.maxX = 1512, .visibleMinX = 856};
        s.isTrusted = [this] { return trusted; };
        s.readIcons = [this](TimeInterval) { return read(); };
        s.loadSavedPositions = [this](std::vector<MenuBarIcon> read) { return saved(std::move(read)); };
        s.statusItems = statusItems;
        s.defaults = defaults.get();
        s.clock = &dispatch.clock();
        s.mainQueue = dispatch.mainQueue();
        s.bundleID = "com.pomerind.kelvory";
        s.pid = 42;
        s.osVersion = "Version 15.2";
        s.dateAndTime = [] { return std::string("12/17/26, 3:45 AM"); };
        s.print = [this](const std::string& entry) { printed.push_back(entry); };
        // Ignores its arguments and stalls every time, so a run that chooses the menu-item probe
        // ends by the watchdog.
        s.runMenuItems = [this](std::optional<std::string>, std::function<void(const std::string&)>) { return stall(); };
        // The flag is looked at on each call, and the three numbers passed by the run are ignored:
        // the fake either settles after half a second or not at all.
        s.waitUntilSettled = [this](std::shared_ptr<HouseDividerHost> host, double, double, double) {
            return holdsStill ? settleNow(std::move(host)) : neverSettles();
        };
        s.readLayout = [this](std::shared_ptr<HouseDividerHost> host) { return slowLayout(std::move(host)); };
        return s;
    }

    // Runs as the shell does: under its watchdog, until the shell would terminate.
    std::vector<std::string> runUnderWatchdog(std::vector<std::string> arguments, Diagnostics** made = nullptr,
                                              std::optional<std::string> probe = std::nullopt,
                                              TimeInterval forward = 3600) {
        bool terminated = false;
        // The program name, the flag and the report path go in front, so callers pass only what
        // would follow them on the command line.
        arguments.insert(arguments.begin(), {"Kelvory", "--diagnose", "/nonexistent-folder/report.txt"});
        AppDelegate delegate({.arguments = arguments,
                              .temporaryDirectory = "/tmp/",
                              .makeInstance = nullptr,
                              .makeLifecycle = nullptr,
                              .launchedAsLoginItem = nullptr,
                              .terminate = [&] { terminated = true; },
                              .mainQueue = dispatch.mainQueue(),
                              .makeDiagnostics = [&](const DiagnosticsRequest& request) -> std::unique_ptr<DiagnosticsRun> {
                                  auto run = std::make_unique<Diagnostics>(system(request.arguments, probe));
                                  if (made) *made = run.get();
                                  return run;
                              }});
        delegate.applicationDidFinishLaunching();
        // An hour of virtual time is far beyond both watchdogs, 60 s and 120 s. A run that doesn't
        // terminate therefore fails the check below instead of hanging the test.
        dispatch.fastForwardUntil([&] { return terminated; }, forward);
        EXPECT_TRUE(terminated);
        return printed;
    }

    // Looks for the backup key as well as the preferred one, because a leftover of either would
    // survive into the next run. It covers the names Diagnostics::itemNames() lists.
    bool anyDiagnosticsKeyLeft() const {
        for (const auto& [report, name] : Diagnostics::itemNames())
            if (defaults->objectForKey(StatusItems::preferredKey(name)) || defaults->objectForKey(StatusItems::backupKey(name)))
                return true;
        return false;
    }
};

// Three header lines and the stop make four. The untouched reading counter and the empty bar show
// that the stop comes before the first reading and before the first item is made.
TEST_F(DiagnosticsTest, WithoutAccessibilityTheReportIsTheHeaderAndTheStopAndNothingIsMade) {
    trusted = false;
    const auto report = runUnderWatchdog({});
    // An assertion, not an expectation, because the lines below index into the report.
    ASSERT_EQ(report.size(), 4u);
    EXPECT_EQ(report[0], "Kelvory diagnostics \u2014 12/17/26, 3:45 AM \u2014 Version 15.2");
    EXPECT_EQ(report[1], "bundle com.pomerind.kelvory, pid 42, Accessibility trusted: false");
    EXPECT_EQ(report[2], "screen maxX 1512, icons visible from x 856 (notch edge)");
    EXPECT_EQ(report[3], "STOP: this process has no Accessibility access, so it can't read the menu bar.");
    EXPECT_EQ(readings, 0);
    EXPECT_TRUE(bar->live.empty());
}

TEST_F(DiagnosticsTest, AStalledStepIsAbortedByTheWatchdogAndLeavesNothingBehind) {
    struct Case {
        std::vector<std::string> arguments;
        double seconds;
        // True only for the last case. The placement rule it sets on the bar isn't cleared again,
        // so a case added after it would run with the rule still in place.
        bool barFollows = false;
    };
    // The placement steps stall in their first order check and the arrange test in its first
    // settle wait, both with their items in the bar; the menu-item probe, chosen over "--arrange",
    // stalls too and has the longer watchdog of "--arrange". On a bar that follows the written
    // values the arrange test gets as far as closing its houses and stalls in that reading.
    for (const auto& c : {Case{{}, 60}, Case{{"--arrange", "1,3"}, 120}, Case{{"--arrange", "1,3", "--menu-items"}, 120},
                          Case{{"--arrange", "1,3"}, 120, true}}) {
        SCOPED_TRACE(c.seconds);
        // All cases share one fixture, so the output and the reading counter of the case before
        // must go first; otherwise the stall index would already be passed.
        printed.clear();
        readings = 0;
        holdsStill = c.barFollows;
        // The rule asks for the currently preferred position, so an item moves as soon as the run
        // writes a new value for its name.
        if (c.barFollows) bar->valueOf = [this](const std::string& name) { return statusItems->preferredPosition(name); };
        stallAtReading = 1;
        // The virtual clock runs on from case to case, so the duration is measured from here and
        // not from zero.
        const auto started = dispatch.clock().continuous();
        bool itemsShown = false;
        // Looks at the bar one second before the watchdog is due, at 59 s or 119 s. Without this,
        // the empty bar at the end could also mean that no item was ever made.
        dispatch.mainQueue()->asyncAfter(c.seconds - 1, [&] { itemsShown = !bar->live.empty(); });
        const auto report = runUnderWatchdog(c.arguments);
        ASSERT_FALSE(report.empty());
        // Three arguments occur only in the menu-item case, which is stalled in its probe and has
        // put nothing in the bar.
        EXPECT_EQ(itemsShown, c.arguments.size() != 3);
        // The cast to int is needed because std::to_string of a double would print 60.000000.
        EXPECT_EQ(report.back(), "ABORT: watchdog fired after " + std::to_string(static_cast<int>(c.seconds)) + " s");
        EXPECT_NEAR(toSeconds(dispatch.clock().continuous() - started), c.seconds, 0.01);
        if (c.barFollows) {
            // The request counts icons to the right of each divider, the report counts those to
            // the left: with four icons, 1 and 3 become 4 - 1 = 3 and 4 - 3 = 1.
            EXPECT_EQ(report[report.size() - 2], "\n[A4] Closing and opening, cuts [3, 1]");
        }
        EXPECT_TRUE(bar->live.empty());
        EXPECT_FALSE(anyDiagnosticsKeyLeft());
    }
}

TEST_F(DiagnosticsTest, AnAbortEndsAProbeThatIsStillRunning) {
    // The probe stands still for 4 s of real time while its icon is looked for; every reading
    // from the probe step on stalls, so the watchdog fires with the probe running.
    Diagnostics* run = nullptr;
    icons.push_back(icon("e", 1020));
    // Readings: [0], [1]'s order check, [2]'s four levels, [3], its order check, [4]: then [5].
    stallAtReading = 1 + 1 + 4 + 1 + 1 + 1;
    std::optional<pid_t> probe;
    bool terminated = false;
    // The delegate is set up here by hand, not through runUnderWatchdog, because the test has to
    // stop the clock between the start of the probe and the abort to note the pid.
    AppDelegate delegate({.arguments = {"Kelvory", "--diagnose", "/nonexistent-folder/r.txt", "--probe", "/bin/sleep"},
                          .temporaryDirectory = "/tmp/",
                          .makeInstance = nullptr,
                          .makeLifecycle = nullptr,
                          .launchedAsLoginItem = nullptr,
                          .terminate = [&] { terminated = true; },
                          .mainQueue = dispatch.mainQueue(),
                          .makeDiagnostics = [&](const DiagnosticsRequest& request) -> std::unique_ptr<DiagnosticsRun> {
                              // The delegate takes ownership of the run. The raw pointer kept
                              // beside it is used below while the delegate is still in scope.
                              auto made = std::make_unique<Diagnostics>(system(request.arguments, request.probePath));
                              run = made.get();
                              return made;
                          }});
    delegate.applicationDidFinishLaunching();
    // The sum above is 9, counted from 0, so this waits for the tenth reading to stall. The limit
    // of 59 s keeps the clock short of the 60 s watchdog, which would end the probe before its pid
    // is read.
    ASSERT_TRUE(dispatch.fastForwardUntil([&] { return !stalled.empty(); }, 59));
    // Has to be read before the abort, since the run no longer reports a pid afterwards, as the
    // last check expects.
    probe = run->probePID();
    ASSERT_TRUE(probe);
    dispatch.fastForwardUntil([&] { return terminated; }, 60);
    ASSERT_TRUE(terminated);
    EXPECT_EQ(printed.back(), "ABORT: watchdog fired after 60 s");
    // Ended and reaped: the pid no longer names a process of ours.
    EXPECT_EQ(::kill(*probe, 0), -1);
    // errno belongs to the kill just above; another call in between could overwrite it.
    EXPECT_EQ(errno, ESRCH);
    EXPECT_FALSE(run->probePID());
}

TEST_F(DiagnosticsTest, TheRightmostFourCandidatesAreTestedAndTheSummaryFollowsTheOrderChecks) {
    // Apple's Control Center never takes part; the icons left of the four are left out.
    auto controlCenter = icon("cc", 1040);
    controlCenter.bundleID = "com.apple.controlcenter";
    // With z in front, the list is z, a, b, c, d and Control Center. That is why c and d are found
    // at the indices 3 and 4 below.
    icons.insert(icons.begin(), icon("z", 870));
    icons.push_back(controlCenter);
    const auto report = runUnderWatchdog({});
    // Matches only the start of an entry, so the parts that depend on the run, such as numbers and
    // timings, needn't be spelled out.
    const auto has = [&](const std::string& start) {
        return std::ranges::any_of(report, [&](const std::string& line) { return line.starts_with(start); });
    };
    EXPECT_TRUE(has("\n[1] Placing |1 at "));
    const auto& c = icons[3];
    const auto& d = icons[4];
    // 971 and 1001 are the midpoints of c at 960 and d at 990. The first divider aims at the mean
    // of their two values, which puts it in the gap with one candidate on its right.
    EXPECT_TRUE(has("\n[1] Placing |1 at " + Diagnostics::oneDecimal((Placement::value(971, 1512) + Placement::value(1001, 1512)) / 2) +
                    " (between " + c.appAndLabel() + " and " + d.appAndLabel() + ")"))
        << report[4];
    EXPECT_TRUE(has("\nSUMMARY: placement "));
    // No probe path is passed to runUnderWatchdog here, so the probe step has to say that it was
    // skipped.
    EXPECT_TRUE(has("    SKIP: no --probe helper given"));
    EXPECT_TRUE(has("\n[end] Removed temporary items. Icon order restored: YES"));
    EXPECT_TRUE(bar->live.empty());
    EXPECT_FALSE(anyDiagnosticsKeyLeft());
}

TEST_F(DiagnosticsTest, AnArrangeRunReadsTheBarAndItsSavedValuesAndWarnsOfAnotherCopy) {
    // Carries the bundle ID of the running program but the pid 970 from icon(), not 42. The same
    // bundle under a different pid is what makes it another copy.
    auto other = icon("kelvory", 870);
    other.bundleID = "com.pomerind.kelvory";
    icons.insert(icons.begin(), other);
    skipped = {"Sandboxed App"};
    const auto report = runUnderWatchdog({"--arrange", "1,3"});
    std::vector<std::string> expected{
        "\n=== Arranging (Settings flow), 2 dividers, icons right of each: [1, 3]",
        "WARNING: another Kelvory is running and has menu bar items. Quit it first for clean results; continuing.",
        "[A0] Icons before (5): " + HouseArrangeDiagnostics::iconList(icons),
    };
    std::string values = "    saved value / estimate: ";
    for (const auto& i : icons) {
        // The saved value and the estimate come out equal because saved() uses the same rule. The
        // copy at 870 has its midpoint at 881, so both read 614.0.
        const double estimate = 1512 - (i.frame.origin.x + 11) - 17;
        values += (&i == &icons.front() ? "" : "  ") + i.name() + " " + Diagnostics::oneDecimal(estimate) + " / " +
                  Diagnostics::oneDecimal(estimate);
    }
    expected.push_back(values);
    expected.push_back("    not read: Sandboxed App (sandboxed or unchecked)");
    // The first three entries are the header that the first test checks. The size has to be
    // certain before the iterators below are formed.
    ASSERT_GE(report.size(), 3 + expected.size());
    EXPECT_EQ(std::vector<std::string>(report.begin() + 3, report.begin() + 3 + static_cast<long>(expected.size())), expected);
    // The bar here never settles, so the first attempt waits until the watchdog ends the run.
    EXPECT_TRUE(report[3 + expected.size()].starts_with("\n[A1] Attempt 1: buttons at ")) << report[3 + expected.size()];
    EXPECT_EQ(report.back(), "ABORT: watchdog fired after 120 s");
    EXPECT_TRUE(bar->live.empty());
}

TEST_F(DiagnosticsTest, AnArrangeRunOnABarThatFollowsTheValuesPlacesMovesAndRestores) {
    holdsStill = true;
    // Set before the run starts, because each item takes its copy of the rule when it is made.
    bar->valueOf = [this](const std::string& name) { return statusItems->preferredPosition(name); };
    const auto report = runUnderWatchdog({"--arrange", "1,3"});
    std::string all;
    // Many entries begin with a line break. Ending each with another lets the search strings below
    // match whole lines, from break to break.
    for (const auto& entry : report) all += entry + "\n";
    for (const auto* line : {"\n[A2] Placing at cuts [3, 1] (icons left of each divider, of 4)\n", "    2 s later, still placed: YES\n",
                             "\n[A4] Closing and opening, cuts [3, 1]\n", "\n[A6] A Kelvory icon", "\n[A3] Moving |2 one icon left, then back\n"})
        EXPECT_NE(all.find(line), std::string::npos) << line << "\n" << all;
    const auto& summary = report.back();
    ASSERT_TRUE(summary.starts_with("\nARRANGE SUMMARY (")) << all;
    // The steps must appear exactly once, which a plain search in the joined text wouldn't tell.
    for (const auto* step : {"\n[A6] ", "\n[A3] "})
        EXPECT_EQ(std::ranges::count_if(report, [&](const std::string& entry) { return entry.starts_with(step); }), 1) << step;
    // The checks are matched as runs of the summary, so their order counts as well as their
    // results. The levels go 0, 1, 2 and back to 0.
    for (const auto* check : {"starting spots PASS, place PASS, still placed 2 s later PASS, level 0 PASS, level 1 PASS, "
                              "level 2 PASS, level 0 PASS, ",
                              "positions survive hide/show PASS",
                              // The fake stacks the test icon on the buttons instead of pushing them aside.
                              "positions survive hide/show PASS, icon appears FAIL, move left PASS, move back PASS, "
                              "order restored PASS"})
        EXPECT_NE(summary.find(check), std::string::npos) << check << "\n" << all;
    EXPECT_TRUE(bar->live.empty());
    EXPECT_FALSE(anyDiagnosticsKeyLeft());
}

TEST_F(DiagnosticsTest, ASlowBarCutsTheLaterStepsWithTheirOutOfTimeLinesAndStillSummarises) {
    // The bar is read twice when the closing step runs, so 40 s costs 80 s in all and 45 s costs
    // 90 s, enough to cut one later step or two. At 70 s the closing step is itself skipped after
    // the first reading. That saves the second one, and [A6] and [A3] still fit; two such readings
    // would pass the 120 s watchdog.
    struct Case {
        double readingSeconds;
        std::vector<std::string> skipped;
        std::vector<std::string> ran;
    };
    // Each single reading of the bar (after the placement, and before closing the houses) takes
    // that long, so the time limits of the later steps are reached one after the other.
    for (const auto& c : {Case{40, {"\n[A6] SKIP: out of time ("}, {"\n[A4] Closing", "\n[A3] Moving |2"}},
                          Case{45, {"\n[A6] SKIP: out of time (", "\n[A3] SKIP: out of time ("}, {"\n[A4] Closing"}},
                          Case{70, {"\n[A4] SKIP: out of time ("}, {"\n[A6] A Kelvory icon", "\n[A3] Moving |2"}}}) {
        SCOPED_TRACE(c.readingSeconds);
        printed.clear();
        holdsStill = true;
        readingSeconds = c.readingSeconds;
        bar->valueOf = [this](const std::string& name) { return statusItems->preferredPosition(name); };
        const auto report = runUnderWatchdog({"--arrange", "1,3"});
        const auto has = [&](const std::string& prefix) {
            return std::ranges::any_of(report, [&](const std::string& entry) { return entry.starts_with(prefix); });
        };
        for (const auto& line : c.skipped) EXPECT_TRUE(has(line)) << line;
        for (const auto& line : c.ran) EXPECT_TRUE(has(line)) << line;
        ASSERT_FALSE(report.empty());
        EXPECT_TRUE(report.back().starts_with("\nARRANGE SUMMARY (")) << report.back();
        // The order check closes the summary even when steps were cut, so running out of time must
        // not skip the clean-up.
        EXPECT_TRUE(report.back().ends_with("order restored PASS")) << report.back();
        EXPECT_TRUE(bar->live.empty());
    }
}

TEST_F(DiagnosticsTest, AFailedPlacementSkipsTheLaterStepsAndTheSummaryHasThreeChecks) {
    // The items stay where they were made, whatever is written: the starting spots miss, yet the
    // dividers can be read, so the placement is still tried.
    holdsStill = true;
    const auto report = runUnderWatchdog({"--arrange", "1,3"});
    std::string all;
    for (const auto& entry : report) all += entry + "\n";
    EXPECT_NE(all.find("\n[A2] Placing at cuts "), std::string::npos) << all;
    EXPECT_NE(all.find("    \u2192 FAIL in 3 round(s), "), std::string::npos) << all;
    // Searches for the bare tags in the whole text, so a line that only says the step was skipped
    // would fail as well.
    for (const auto* step : {"[A4]", "[A6]", "[A3]"}) EXPECT_EQ(all.find(step), std::string::npos) << step;
    EXPECT_TRUE(report.back().starts_with("\nARRANGE SUMMARY (")) << report.back();
    // The text starts at the bracket that closes the summary's heading and runs to the end, so a
    // fourth check anywhere would break the match.
    EXPECT_TRUE(report.back().ends_with(" s): starting spots FAIL, place FAIL, order restored PASS")) << report.back();
    EXPECT_TRUE(bar->live.empty());
}

// Drives the host directly, without a dispatcher or a clock: what these tests call takes effect
// before it returns.
struct ArrangeHostTest : ::testing::Test {
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::shared_ptr<FakeBar> bar = std::make_shared<FakeBar>();
    std::shared_ptr<StatusItems> statusItems = std::make_shared<StatusItems>(bar, *defaults);
    std::vector<std::string> notes;

    std::unique_ptr<ArrangeHost> host(int dividers) {
        // The host and the status items share one defaults store, so a test can change a key
        // behind the host's back and see what it makes of that.
        auto made = std::make_unique<ArrangeHost>(dividers, statusItems, *defaults);
        made->note = [this](const std::string& text) { notes.push_back(text); };
        return made;
    }
    // Each divider's length while shown, or "hidden".
    static std::vector<std::string> shown(const ArrangeHost& host) {
        std::vector<std::string> out;
        for (const auto& divider : host.dividers())
            out.push_back(divider->isVisible() ? std::to_string(static_cast<int>(divider->length())) : "hidden");
        return out;
    }
};

// A request for no dividers still gives one name. The number of items made is the smaller of names
// and values: three names with two values and two names with three values both give two dividers.
TEST_F(ArrangeHostTest, NamesDividersAndCreatesNoMoreThanNamesAndValuesAllow) {
    EXPECT_EQ(host(0)->names(), std::vector<std::string>{"kelvory.diag.arrange.d1"});
    EXPECT_EQ(host(1)->names(), std::vector<std::string>{"kelvory.diag.arrange.d1"});
    EXPECT_EQ(host(3)->names().back(), "kelvory.diag.arrange.d3");
    auto three = host(3);
    three->createItems({300, 330}, 250);
    EXPECT_EQ(three->dividers().size(), 2u);
    auto two = host(2);
    two->createItems({300, 330, 360}, 250);
    EXPECT_EQ(two->dividers().size(), 2u);
}

// Level n stretches the divider at index n and hides the others; level 3, one past the last index,
// hides all three. Showing everything gives each the short length 5, even the one that the level
// would stretch. One host goes through all the cases, so each level is also reached from the one
// before.
TEST_F(ArrangeHostTest, LevelsShowOnlyTheDividerThatClosesTheRest) {
    auto h = host(3);
    h->createItems({300, 330, 360}, 250);
    struct Case {
        int level;
        bool showAll;
        std::vector<std::string> shown;
    };
    for (const auto& c : std::vector<Case>{{0, false, {"10000", "hidden", "hidden"}},
                                           {2, false, {"hidden", "hidden", "10000"}},
                                           {3, false, {"hidden", "hidden", "hidden"}},
                                           {1, true, {"5", "5", "5"}}}) {
        h->setLevel(c.level, c.showAll);
        EXPECT_EQ(shown(*h), c.shown) << c.level;
    }
}

TEST_F(ArrangeHostTest, ARewrittenKeyIsNotedAndTheRememberedValueKept) {
    auto h = host(2);
    h->createItems({300, 330}, 250);
    h->setLevel(0, true);
    defaults->set(330.005, StatusItems::preferredKey("kelvory.diag.arrange.d2"));  // within the tolerance
    h->setLevel(1, false);                                                        // hides house 1's: unchanged
    EXPECT_TRUE(notes.empty());
    // Shows both dividers again, so that the next change of level has |2 to hide.
    h->setLevel(0, true);
    defaults->set(312.0, StatusItems::preferredKey("kelvory.diag.arrange.d2"));
    // Level 0 keeps |1 and hides |2, whose key now differs by 18 from the remembered 330. This
    // gives exactly one note, where the difference of 0.005 above gave none.
    h->setLevel(0, false);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], "    note: macOS rewrote |2's key to 312.0; Kelvory keeps 330.0");
    EXPECT_EQ(h->remembered().at("kelvory.diag.arrange.d2"), 330);
}

TEST_F(ArrangeHostTest, RemovingEverythingLeavesNoKeyAndNewValuesRecreateOnlyTheirDivider) {
    auto h = host(2);
    h->createItems({300, 330}, 250);
    h->makeTestIcon(240);
    const auto first = h->dividers()[0];
    // The keys are divider numbers counted from 1. Number 2 gets its new value, number 9 doesn't
    // exist and is passed over, and |1 isn't mentioned, so its handle must be the same one as
    // before.
    h->applyDividerValues({{2, 400}, {9, 100}});
    EXPECT_EQ(h->dividers()[0], first);
    EXPECT_EQ(h->remembered().at("kelvory.diag.arrange.d2"), 400);
    h->removeAll();
    EXPECT_TRUE(bar->live.empty());
    // The buttons and the test icon are in the list too, since removing everything must also clear
    // the keys of items that aren't dividers.
    for (const std::string name : {"kelvory.diag.arrange.d1", "kelvory.diag.arrange.d2", "kelvory.diag.arrange.buttons",
                                   "kelvory.diag.arrange.icon"}) {
        EXPECT_FALSE(defaults->objectForKey(StatusItems::preferredKey(name))) << name;
        EXPECT_FALSE(defaults->objectForKey(StatusItems::backupKey(name))) << name;
    }
}

TEST_F(ArrangeHostTest, StartingSpotProblemsInTheirOrder) {
    // Only the status items and the defaults are filled in. That is enough because the test calls
    // the check directly and starts no run.
    HouseArrangeDiagnostics test({1, 3}, [](const std::string&) {},
                                 {.statusItems = statusItems, .defaults = defaults.get()});
    HouseStartingPlan plan;
    plan.left = icon("left", 800);  // right edge 822: items must start at 818 or later
    using Role = MenuBarOwnItem::Role;
    const auto item = [](Role role, double minX) { return MenuBarOwnItem{role, {minX, minX + 5}, std::nullopt}; };
    struct Case {
        std::vector<MenuBarOwnItem> own;
        std::optional<std::string> problem;
    };
    // Each case shows which problem wins. Missing buttons come first; when both dividers are
    // missing, |2 is named before |1. Then follow the order of the dividers and the edge of the
    // left icon: 810 lies below 818 and fails, 830 passes.
    for (const auto& c : std::vector<Case>{
             {{item(Role::divider(2), 830), item(Role::divider(1), 840)}, "the house buttons aren't on screen"},
             {{item(Role::divider(2), 830), item(Role::buttons(), 850)}, "|1 isn't on screen"},
             {{item(Role::buttons(), 850)}, "|2 isn't on screen"},
             {{item(Role::divider(1), 830), item(Role::divider(2), 840), item(Role::buttons(), 850)}, "|2 isn't left of |1"},
             {{item(Role::divider(2), 810), item(Role::divider(1), 840), item(Role::buttons(), 850)},
              "|2 landed left of " + plan.left.name()},
             {{item(Role::divider(2), 830), item(Role::divider(1), 840), item(Role::buttons(), 850)}, std::nullopt},
         }) {
        MenuBarLiveLayout layout;
        layout.icons.push_back({.icon = plan.left, .key = "left"});
        layout.own = c.own;
        // Matches the two cuts given to the constructor above; a divider that is absent from the
        // own items then counts as missing.
        layout.expectedDividers = 2;
        EXPECT_EQ(test.startingSpotsProblem(layout, plan), c.problem) << c.problem.value_or("none");
    }
}

TEST(DiagnosticsPieces, IconStatesAtTheirEdges) {
    const MenuBarScreen screen{.maxX = 1512, .visibleMinX = 856};
    struct Case {
        double x, width;
        Diagnostics::IconState state;
    };
    // The left edge may lie up to 2 points before 856, so 854 is visible and 853.5 isn't. An icon
    // is off screen once its right edge is at 0 or its left edge at 1512; at -19 one point is
    // still on the screen, so it counts as behind the notch.
    for (const auto& c : {Case{854, 20, Diagnostics::IconState::visible}, Case{853.5, 20, Diagnostics::IconState::behindNotch},
                          Case{-20, 20, Diagnostics::IconState::offScreen}, Case{1512, 20, Diagnostics::IconState::offScreen},
                          Case{-19, 20, Diagnostics::IconState::behindNotch}}) {
        EXPECT_EQ(Diagnostics::state({{c.x, 0}, {c.width, 24}}, screen), c.state) << c.x;
    }
}

TEST(DiagnosticsPieces, TheOrderCheckWantsOneUnbrokenRun) {
    const std::vector<std::string> expected{"b", "|2", "c", "|1", "\u2302", "d"};
    struct Case {
        std::vector<std::string> keys;
        bool pass;
    };
    // Neighbours on either side of the run are fine. A stranger inside it, two swapped entries or
    // an empty list are not.
    for (const auto& c : {Case{{"a", "b", "|2", "c", "|1", "\u2302", "d", "e"}, true},
                          Case{{"b", "|2", "c", "|1", "x", "\u2302", "d"}, false},
                          Case{{"b", "|2", "c", "\u2302", "|1", "d"}, false}, Case{{}, false}}) {
        EXPECT_EQ(Diagnostics::containsRun(c.keys, expected), c.pass) << c.keys.size();
    }
}

TEST(ArrangeCuts, ReadsTheListAfterArrange) {
    struct Case {
        std::vector<std::string> arguments;
        // No value means that the flag is absent; an empty list means that it is there without a
        // usable number.
        std::optional<std::vector<std::int64_t>> cuts;
    };
    using V = std::vector<std::int64_t>;
    // In the long list, spaces and tabs around a number are dropped and a single sign is accepted,
    // which leaves 1, 3, 2 and -4. The empty entry, the letter, the fraction and the number too
    // large for 64 bits are left out without spoiling the rest. A following flag isn't taken for a
    // list.
    for (const auto& c : {Case{{"K", "--diagnose", "a.txt"}, std::nullopt}, Case{{"K", "--arrange", "1,3"}, V{1, 3}},
                          Case{{"K", "--arrange", " 1,\t3 ,,x,+2,-4,1.5,99999999999999999999"}, V{1, 3, 2, -4}},
                          Case{{"K", "--arrange"}, V{}}, Case{{"K", "--arrange", "--probe", "p"}, V{}},
                          Case{{"K", "--arrange", "none"}, V{}}, Case{{"K", "--arrange", "+-1,+"}, V{}}}) {
        EXPECT_EQ(HouseArrangeDiagnostics::parseCuts(c.arguments), c.cuts) << c.arguments.back();
    }
    // An empty list of cuts falls back to 0 and 2.
    EXPECT_EQ(HouseArrangeDiagnostics({}, nullptr, HouseArrangeDiagnostics::System{}).requested(), (V{0, 2}));
}

}  // namespace
}  // namespace kelvory
