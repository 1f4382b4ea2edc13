// The Displays utility in process, over a simulated docked laptop in virtual time.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/StatusItems.hpp"
#include "displays/utility/DisplayAudioOutputMonitor.hpp"
#include "displays/utility/DisplayKeyTapControl.hpp"
#include "displays/utility/DisplaysIndicatorWindow.hpp"
#include "displays/utility/DisplaysUtility.hpp"
#include "platform/appkit/Application.hpp"
#include "platform/appkit/StatusBar.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/testing/LocalSimmac.hpp"
#include "platform/testing/SimmacDisplays.hpp"
#include "platform/ui/ViewDump.hpp"

namespace kelvory {
namespace {

using nlohmann::json;

// Tests the Displays utility against a simulated Mac whose display device runs on the test
// dispatcher's clock, so waits of several seconds cost no real time. The fixture opens two
// connections to one machine: the app code works through one, and the tests use the other to
// change machine state and read it back as JSON. Many of the tests start the utility, let the
// queue go idle, act through a command or the model, then check what reached the machine or what a
// dumped view tree shows. A few build the sound monitor, the indicator window or a text helper
// directly, without the utility.
constexpr const char* executable = "/Applications/Kelvory.app/Contents/MacOS/Kelvory";

class DisplaysUtilityTest : public ::testing::Test {
protected:
    // The profile and the display device go in before either connection is made, so the
    // application never sees a machine without its displays. Defaults live in memory, so each test
    // starts from fresh settings.
    DisplaysUtilityTest() {
        local.with([&](simmac::Machine& m) {
            m.loadProfile(simmac::Machine::readProfile("laptop-docked"));
            simmac::installDisplayDevice(m, dispatch.clock());
        });
        tool = local.connect({.pid = 900, .executablePath = "/usr/bin/simmac", .name = "simmac"});
        access = local.connect({.pid = 4242, .executablePath = executable, .name = "Kelvory"});
        application = Application::connect(access, {.bundleIdentifier = "com.pomerind.kelvory",
                                                    .name = "Kelvory",
                                                    .bundlePath = "/Applications/Kelvory.app",
                                                    .executablePath = executable,
                                                    .activationPolicy = ActivationPolicy::accessory,
                                                    .arguments = {"Kelvory"}})
                          .value_or(nullptr);
        defaults = UserDefaults::inMemory();
        statusItems = std::make_shared<StatusItems>(std::make_shared<StatusBar>(application, defaults.get(), dispatch.mainQueue()), *defaults);
    }
    // The destructor body runs before any member is destroyed, so stop() still has the dispatcher,
    // the machine and the defaults to work with. Tests that never called utility() have nothing to
    // stop.
    ~DisplaysUtilityTest() override {
        if (utility_) utility_->stop();
        utility_.reset();
    }
    // Built on first use and the same object from then on. A test can therefore set machine state
    // such as the accessibility grant before the utility exists, and a test that never calls this
    // has no utility adding windows or listeners of its own.
    DisplaysUtility& utility() {
        if (!utility_)
            utility_ = DisplaysUtility::make({.machine = access,
                                              .application = application,
                                              .mainQueue = dispatch.mainQueue(),
                                              .dispatch = &dispatch,
                                              .defaults = defaults.get(),
                                              .statusItems = statusItems});
        return *utility_;
    }
    // A failed request becomes JSON null. Indexing null with [] gives another null, so prompts()
    // would read 0 after a failure, while value() on null throws.
    json ask(const json& request) {
        auto reply = tool->request(request);
        return reply ? *reply : json(nullptr);
    }
    // The grant is keyed by executable path, so it has to name the path the app's connection was
    // opened with, not the tool's.
    void trust(bool on) { ask({{"op", "permission.set"}, {"executable", executable}, {"name", "accessibility"}, {"value", on}}); }
    std::size_t prompts() { return ask({{"op", "permission.prompts"}})["prompts"].size(); }
    // Runs a command as a task on the main queue and moves virtual time on until it has a result.
    // The command must finish within 60 virtual seconds, because take() follows either way.
    // Nothing here starts the utility, so a command run before start() gets the answer for a
    // utility that is off.
    std::expected<ControlValue, ControlError> run(const std::string& command, ControlArguments values = {}) {
        auto result = std::make_shared<TaskResult<std::expected<ControlValue, ControlError>>>();
        spawn(dispatch.mainQueue(), utility().handleControl(command, std::move(values)), result);
        dispatch.fastForwardUntil([&] { return result->value.has_value(); }, 60);
        return result->take();
    }

    // Declaration order matters, as members are destroyed in reverse. The machine borrows the
    // dispatcher's clock, and the status items and the utility are handed plain pointers or
    // references to the defaults, so each owner stands above its users.
    TestDispatch dispatch;
    simmac::LocalMachine local{dispatch.clock()};
    std::unique_ptr<simmac::MachineAccess> tool;
    std::shared_ptr<simmac::MachineAccess> access;
    std::shared_ptr<Application> application;
    std::unique_ptr<UserDefaults> defaults;
    std::shared_ptr<StatusItems> statusItems;
    std::shared_ptr<DisplaysUtility> utility_;
};

// No command declares any options, yet an undeclared option and flag are accepted and leave the
// result of list unchanged. An unknown command name, by contrast, is a usage error.
TEST_F(DisplaysUtilityTest, DeclaresItsSixCommandsAlikeEachTimeAndIgnoresOptions) {
    const auto commands = utility().controlCommands();
    EXPECT_EQ(commands, utility().controlCommands());
    ASSERT_EQ(commands.size(), 6u);
    for (const auto& c : commands) {
        EXPECT_FALSE(c.summary.ends_with(".")) << c.name;
        EXPECT_TRUE(c.options.empty()) << c.name;
    }
    utility().start();
    dispatch.runUntilIdle();
    const auto plain = run("list");
    const auto decorated = run("list", {.arguments = {}, .options = {{"json", "yes"}}, .flags = {"verbose"}});
    ASSERT_TRUE(plain && decorated);
    EXPECT_EQ(*plain, *decorated);
    EXPECT_EQ(run("dim").error(), ControlError::usage("Displays has no command 'dim'."));
}

// The same arguments carry a bad display and a bad percent, so the error that comes back tells
// which check ran first. While the utility is off, neither argument is reported.
TEST_F(DisplaysUtilityTest, CommandsCheckRunningThenTheDisplayThenThePercent) {
    const ControlArguments bad{.arguments = {{"display", "nothing"}, {"percent", "abc"}}};
    EXPECT_EQ(run("brightness", bad).error(), ControlError::failed("Displays is off. Turn it on with: Kelvory --ctl utility displays on"));
    utility().start();
    dispatch.runUntilIdle();
    EXPECT_EQ(run("brightness", bad).error(), ControlError::usage("No display matches 'nothing'. See: Kelvory --ctl displays list"));
    // Display 2 is found despite the spaces, so the error moves on to the percent.
    EXPECT_EQ(run("brightness", {.arguments = {{"display", " 2 "}, {"percent", "abc"}}}).error(),
              ControlError::usage("<percent> must be a number from 0 to 100, not 'abc'."));
    // A leading plus on the display number and a trailing percent sign are both accepted: "+2"
    // picks display 2, and "50%" comes back as the number 50, not the fraction 0.5.
    const auto set = run("brightness", {.arguments = {{"display", "+2"}, {"percent", "50%"}}});
    ASSERT_TRUE(set) << set.error().text;
    EXPECT_EQ(set->member("brightness")->numberValue(), 50);
    EXPECT_EQ(set->member("valuesRead")->boolValue(), true);
}

// Only the act of switching the keys on may prompt. Polling and a later start() check the
// permission silently, so the prompt count stays at 1 through the whole test.
TEST_F(DisplaysUtilityTest, SwitchingTheKeysOnWithoutAccessibilityPromptsOnceAndPollsUntilGranted) {
    trust(false);
    utility().start();
    dispatch.runUntilIdle();
    EXPECT_EQ(utility().keyStatus(), DisplaysUtility::KeyStatus::off);
    // The status is checked with no queue run in between, so the setting must take effect, prompt
    // included, before this call returns.
    utility().model().settings().setKeysEnabled(true);
    EXPECT_EQ(utility().keyStatus(), DisplaysUtility::KeyStatus::needsPermission);
    EXPECT_EQ(prompts(), 1u);
    dispatch.fastForwardBy(4.1);
    EXPECT_EQ(utility().keyStatus(), DisplaysUtility::KeyStatus::needsPermission);
    EXPECT_EQ(prompts(), 1u) << "the polling never prompts";
    trust(true);
    // The grant sends no signal in this test. A poll has to notice it within these 2 seconds and
    // bring up the key tap.
    dispatch.fastForwardBy(2.0);
    EXPECT_EQ(utility().keyStatus(), DisplaysUtility::KeyStatus::active);
    ASSERT_TRUE(utility().keyTap());
    EXPECT_TRUE(utility().keyTap()->isRunning());

    // Starting again with the keys already on never prompts.
    trust(false);
    // stop() turns the status off but leaves the setting on, which is why the next start() goes
    // straight to needsPermission without setKeysEnabled being called again.
    utility().stop();
    EXPECT_EQ(utility().keyStatus(), DisplaysUtility::KeyStatus::off);
    utility().start();
    EXPECT_EQ(utility().keyStatus(), DisplaysUtility::KeyStatus::needsPermission);
    EXPECT_EQ(prompts(), 1u);
    utility().model().settings().setKeysEnabled(false);
    EXPECT_EQ(utility().keyStatus(), DisplaysUtility::KeyStatus::off);
    EXPECT_FALSE(utility().keyTap());
}

// The view is fetched anew for each dump, once before start() and once after, and the hint to turn
// the utility on must give way to the displays.
TEST_F(DisplaysUtilityTest, ThePageFollowsTheModel) {
    EXPECT_NE(ui::dumpTree(utility().settingsView()).find("Turn on Displays to find your displays."), std::string::npos);
    utility().start();
    dispatch.runUntilIdle();
    const auto page = ui::dumpTree(utility().settingsView());
    // Searches for the shorter start of the hint, so a reworded ending would still be caught.
    EXPECT_EQ(page.find("Turn on Displays"), std::string::npos);
    for (const char* text : {"Built-in display, controlled by macOS", "External display · The Mac's HDMI port", "Brightness control",
                             "Copy Display Report", "Slower DDC timing"})
        EXPECT_NE(page.find(text), std::string::npos) << text << "\n" << page;
}

// The docked laptop has a built-in screen and two external monitors. macOS controls the built-in
// one, so the popover leaves it out, and before start() there is nothing to list at all.
TEST_F(DisplaysUtilityTest, ThePopoverListsOnlyTheDisplaysKelvoryControls) {
    const auto context = [&] {
        return DisplaysViewContext{.model = &utility().model(), .keyStatus = "off", .accessibilityTrusted = false, .withModel = {}, .requestAccessibility = {}, .copyReport = {}};
    };
    EXPECT_NE(ui::dumpTree(DisplaysPopoverView{context()}.body()).find("No external displays to control."), std::string::npos);
    utility().start();
    dispatch.runUntilIdle();
    const auto popover = ui::dumpTree(DisplaysPopoverView{context()}.body());
    EXPECT_EQ(popover.find("No external displays"), std::string::npos);
    EXPECT_EQ(popover.find("Built-in Liquid Retina XDR Display"), std::string::npos) << popover;
    EXPECT_NE(popover.find("DELL U2723QE"), std::string::npos) << popover;
    EXPECT_NE(popover.find("LG HDR 4K"), std::string::npos) << popover;
}

TEST_F(DisplaysUtilityTest, LevelRowsCarryTheirSymbols) {
    utility().start();
    // Reads are only begun here; the 10 virtual seconds that follow give the replies time to
    // arrive before the trees are dumped.
    for (const auto& d : *utility().model().displays) utility().model().readValues(d, true);
    dispatch.fastForwardBy(10);
    const auto context = DisplaysViewContext{.model = &utility().model(), .keyStatus = "off", .accessibilityTrusted = false, .withModel = {}, .requestAccessibility = {}, .copyReport = {}};
    struct Row {
        std::string title;
        std::vector<std::string> symbols;  // any of them
        // When false, the row may be missing from the tree, but one that does appear must still
        // carry its symbol.
        bool required;
    };
    // The page shows a muted monitor's volume, or a volume it can't set, with the slashed speaker.
    const std::vector<Row> page{{"Brightness", {"sun.max"}, true},
                                {"Contrast", {"circle.lefthalf.filled"}, false},
                                {"Volume", {"speaker.wave.2", "speaker.slash"}, true}};
    // Unlike the page, the popover accepts no slashed speaker.
    const std::vector<Row> popover{{"Brightness", {"sun.max"}, true}, {"Volume", {"speaker.wave.2"}, true}};
    const auto check = [](const std::string& tree, const std::vector<Row>& rows) {
        for (const auto& row : rows) {
            const std::string label = "LabeledContent \"" + row.title + "\"";
            std::size_t seen = 0;
            // Checks each row with this title, not just the first, as there can be one per
            // display. The symbol must sit on the label's own line of the dump. On a last line
            // without a newline, find() gives npos and substr() cuts the huge length down to the
            // end of the text. The symbol matches as a prefix, so "sun.max" also accepts
            // "sun.max.fill".
            for (auto at = tree.find(label); at != std::string::npos; at = tree.find(label, at + 1), ++seen) {
                const auto line = tree.substr(at, tree.find('\n', at) - at);
                EXPECT_TRUE(std::ranges::any_of(row.symbols, [&](const auto& symbol) { return line.find(" symbol=" + symbol) != std::string::npos; })) << line;
            }
            if (row.required) {
                EXPECT_GT(seen, 0u) << row.title << "\n" << tree;
            }
        }
    };
    check(ui::dumpTree(utility().settingsView()), page);
    check(ui::dumpTree(DisplaysPopoverView{context}.body()), popover);
}

// Start and stop can each be repeated: two starts leave one listener and one stop is enough to
// remove it. The utility is never built here, so the machine's listener count belongs to this
// monitor alone.
TEST_F(DisplaysUtilityTest, TheSoundOutputMonitorKeepsOneListenerAndHearsEachChangeOnce) {
    DisplayAudioOutputMonitor monitor(std::make_shared<AudioHardware>(access), dispatch.mainQueue());
    int changes = 0;
    monitor.onChange = [&] { ++changes; };
    monitor.start();
    monitor.start();
    EXPECT_EQ(ask({{"op", "audio.show"}})["listeners"], 1);
    monitor.stop();
    monitor.stop();
    EXPECT_EQ(ask({{"op", "audio.show"}})["listeners"], 0);
    monitor.start();
    ask({{"op", "audio.add"}, {"name", "LG HDR 4K"}, {"transport", "hdmi"}, {"volumeSettable", false}});
    ask({{"op", "audio.default"}, {"name", "LG HDR 4K"}});
    ASSERT_TRUE(dispatch.fastForwardUntil([&] { return changes > 0; }, 10));
    // The wait above ends at the first change. Draining the queue lets a duplicate arrive before
    // the count is checked, and a total of 1 also shows that adding the device did not count as a
    // change.
    dispatch.runUntilIdle();
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(monitor.currentOutput(), (DisplayVolumeTargeting::Output{"LG HDR 4K", DisplayVolumeTargeting::Transport::hdmi, false}));
    // Device ID 0 leaves no default output, which reads as nullopt rather than as an output with
    // an empty name.
    ask({{"op", "audio.default"}, {"deviceID", 0}});
    EXPECT_EQ(monitor.currentOutput(), std::nullopt);
    // A refused registration leaves it not watching.
    monitor.stop();
    ask({{"op", "audio.fault"}, {"fault", "refuseListener"}});
    monitor.start();
    EXPECT_FALSE(monitor.isWatching());
}

TEST_F(DisplaysUtilityTest, CopyDisplayReportReplacesThePasteboard) {
    // Puts other text on the pasteboard first, so that a report beginning at the first character
    // proves replacement rather than appending.
    ask({{"op", "pasteboard.write"}, {"string", "something else"}});
    utility().start();
    dispatch.runUntilIdle();
    utility().copyReport();
    const auto copied = ask({{"op", "pasteboard.read"}}).value("string", "");
    EXPECT_TRUE(copied.starts_with("Kelvory Displays report\nmacOS ")) << copied;
    EXPECT_NE(copied.find("\nDisplay 2: DELL U2723QE [external]\n"), std::string::npos) << copied;
}

TEST_F(DisplaysUtilityTest, WritesWaitWhileTheScreensSleepAndGoOut3SecondsAfterTheyWake) {
    // Reads the level held by the simulated monitor, not the model's idea of it, so it changes
    // only when a write has really gone out.
    const auto brightness = [&] { return ask({{"op", "ddc.show"}})["monitors"]["dell"]["controls"]["0x10"]["current"].get<int>(); };
    utility().start();
    dispatch.runUntilIdle();
    ASSERT_TRUE(run("retry-ddc", {.arguments = {{"display", "2"}}}));
    ask({{"op", "screens.sleep"}});
    ASSERT_TRUE(dispatch.fastForwardUntil([&] { return utility().model().asleep(); }, 10));
    // The command succeeds even though the screens are asleep: it reports the level as accepted,
    // and the write itself is held back until after the wake.
    ASSERT_TRUE(run("brightness", {.arguments = {{"display", "2"}, {"percent", "30"}}}));
    dispatch.fastForwardBy(10);
    EXPECT_EQ(brightness(), 70) << "nothing goes out while the screens sleep";
    ask({{"op", "screens.wake"}});
    // Stops just short of the 3 seconds. The check after it only needs the write to land within
    // the next 30, so the wait is tested as a lower bound.
    dispatch.fastForwardBy(2.9);
    EXPECT_EQ(brightness(), 70) << "the channels wait 3 s after the wake";
    ASSERT_TRUE(dispatch.fastForwardUntil([&] { return brightness() == 30; }, 30));
    EXPECT_FALSE(utility().model().asleep());
}

TEST_F(DisplaysUtilityTest, OverlayDimmingCoversTheDisplayWithAClickThroughWindowAndGammaScalesItsTable) {
    // Asks for on-screen windows only, so a dimming window that exists but is hidden counts as
    // gone.
    const auto dimmingWindows = [&] {
        std::vector<json> found;
        for (const auto& w : ask({{"op", "windows.list"}, {"onScreenOnly", true}}))
            if (w.value("kCGWindowName", "") == "Displays dimming") found.push_back(w);
        return found;
    };
    utility().start();
    dispatch.runUntilIdle();
    auto& model = utility().model();
    auto lg = model.display(3);
    ASSERT_TRUE(lg);
    model.setDimming(*lg, DisplayDimmingChoice::overlay);
    model.setBrightness(*lg, 0.5);
    dispatch.runUntilIdle();
    auto windows = dimmingWindows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0]["kCGWindowLayer"], 102);
    // Both dimming methods share one factor. An overlay at alpha 1 − f lets f of the picture
    // through, and gamma scales the table's peak to f; with a factor of 0.6, the overlay would
    // have alpha 0.4 and the table a peak of 0.6.
    EXPECT_NEAR(windows[0]["kCGWindowAlpha"].get<double>(), 1 - dimmingFactor(0.5), 1e-9);

    // Brightness is not set again, so the switch itself must remove the overlay and carry the 0.5
    // over to the gamma table.
    model.setDimming(*lg, DisplayDimmingChoice::gamma);
    dispatch.runUntilIdle();
    EXPECT_TRUE(dimmingWindows().empty());
    const auto gamma = ask({{"op", "gamma.show"}})["displays"]["3"];
    EXPECT_EQ(gamma["custom"], true);
    EXPECT_NEAR(gamma["peak"].get<double>(), dimmingFactor(0.5), 1e-6);

    // Stopping puts every table back.
    utility().stop();
    // No queue run separates this from stop(), so the table must be restored before stop()
    // returns.
    EXPECT_EQ(ask({{"op", "gamma.show"}})["displays"]["3"]["custom"], false);
}

TEST_F(DisplaysUtilityTest, TheLevelIndicatorIsAClearShadowlessTransientPanelWithSymbolTitleAndBar) {
    utility().start();
    auto& model = utility().model();
    // The queue has not run yet, so start() must have filled the display list before returning.
    ASSERT_TRUE(model.display(2));
    model.readValues(model.display(2), true);
    dispatch.fastForwardBy(10);
    const DisplayMediaKeyPress press{DisplayMediaKey::brightnessUp, true, false, DisplayMediaKeyPress::Source::systemDefined};
    // Hands the model a finished decision, a step up on display 2, so neither a key tap nor the
    // accessibility permission is involved.
    model.handleKey({DisplayKeyDecision::Kind::brightness, {2}, {DisplayKeyAction::Kind::step, DisplayStepDirection::up, false}}, press, {2000, 300});
    dispatch.runUntilIdle();
    std::optional<WindowInfo> panel;
    for (const auto& w : application->windows())
        if (w.title == DisplaysIndicatorWindow::title) panel = w;
    ASSERT_TRUE(panel);
    // The sum of the AppKit flags named in the message, in order: 1 + 8 + 16 + 64 + 256 = 345.
    EXPECT_EQ(panel->collectionBehavior, 345u) << "all spaces, transient, stationary, ignores cycle, full-screen auxiliary";
    json record;
    // Matches by window number, which ties the machine's record to the very panel found through
    // the application.
    for (const auto& w : ask({{"op", "windows.detail"}}))
        if (w.value("number", 0) == panel->number) record = w;
    ASSERT_TRUE(record.is_object());
    EXPECT_EQ(record["hasShadow"], false);
    EXPECT_EQ(record["opaque"], false);
    EXPECT_EQ(record["ignoresMouseEvents"], true);
    EXPECT_EQ(record["visible"], true);
    EXPECT_EQ(panel->frame.width, 260);
    EXPECT_EQ(panel->frame.height, 64);

    // What the window shows: the symbol, the display's name over a bar, and no percentage.
    DisplayIndicatorContent content;
    content.symbol = "sun.max.fill";
    content.title = "DELL U2723QE";
    content.level = 0.44;
    const auto view = DisplaysIndicatorWindow::view(content);
    std::vector<std::string> texts, symbols;
    int bars = 0;
    // A std::function rather than auto, since the lambda calls itself by name. Parents come before
    // their children, so the texts are collected in tree order.
    const std::function<void(const ui::View&)> walk = [&](const ui::View& v) {
        if (v.kind == ui::ViewKind::text) texts.push_back(v.title);
        if (v.kind == ui::ViewKind::image) symbols.push_back(v.symbol);
        if (v.kind == ui::ViewKind::progress) ++bars;
        for (const auto& child : v.children) walk(child);
    };
    walk(view);
    EXPECT_EQ(texts, std::vector<std::string>{"DELL U2723QE"}) << "no percentage";
    EXPECT_EQ(symbols, std::vector<std::string>{"sun.max.fill"});
    EXPECT_EQ(bars, 1);
    // The level is still in the dump, with 0.44 spoken of as "44 percent" beside the title, though
    // no text view shows it.
    EXPECT_NE(ui::dumpTree(view).find("DELL U2723QE 44 percent"), std::string::npos) << ui::dumpTree(view);
}

TEST_F(DisplaysUtilityTest, TheIndicatorFadesOnceADisplayFrameAndANewAlphaStopsTheFade) {
    DisplaysIndicatorWindow window(application, dispatch.mainQueue(), 100);
    window.setFrame({{100, 100}, {260, 64}});
    window.setContent({.symbol = "sun.max.fill", .level = 0.5, .title = "DELL U2723QE"});
    window.orderFrontRegardless();
    // Finds the window by title through the application, then reads its alpha from the machine, so
    // it reports what the screen has rather than what the window object remembers. No match gives
    // -1, which equals none of the expected values.
    auto windowAlpha = [&] {
        std::optional<int> number;
        for (const auto& w : application->windows())
            if (w.title == DisplaysIndicatorWindow::title) number = w.number;
        for (const auto& w : ask({{"op", "windows.detail"}}))
            if (number && w.value("number", 0) == *number) return w.value("alpha", -1.0);
        return -1.0;
    };
    ASSERT_EQ(windowAlpha(), 1.0);

    int completions = 0;
    window.animateAlphaToZero(0.25, [&] { ++completions; });
    std::vector<double> seen;
    // Samples after each frame interval, for longer than the fade lasts, so the last sample must
    // be exactly 0. At 60 frames a second, for example, a quarter second holds 15 steps, which
    // leaves some room above the 12 partial values required.
    for (int frame = 0; frame < 20; ++frame) {
        dispatch.fastForwardBy(DisplaysIndicatorWindow::fadeFrameInterval);
        seen.push_back(windowAlpha());
    }
    EXPECT_EQ(seen.back(), 0.0);
    EXPECT_EQ(completions, 1);
    // Sorted when read backwards means never rising forwards; equal neighbours still pass.
    EXPECT_TRUE(std::is_sorted(seen.rbegin(), seen.rend())) << "the alpha only falls";
    EXPECT_GE(std::count_if(seen.begin(), seen.end(), [](double a) { return a > 0 && a < 1; }), 12)
        << "a step each display frame over a quarter second";

    // Shown again mid-fade: the fade stops where it is and its completion still follows.
    window.setAlpha(1);
    window.animateAlphaToZero(0.25, [&] { ++completions; });
    dispatch.fastForwardBy(0.1);
    window.setAlpha(1);
    // Well past the 0.15 seconds the fade had left, so a fade still running would have pulled the
    // alpha down by now.
    dispatch.fastForwardBy(0.5);
    EXPECT_EQ(windowAlpha(), 1.0);
    EXPECT_EQ(window.alpha(), 1.0);
    // An interrupted fade runs its completion exactly once too, so a caller can't take the
    // completion to mean that the window has become invisible.
    EXPECT_EQ(completions, 2);
}

// Rounds to the nearest whole percent with halves going up: 0.005 is 0.5 percent and reads as 1,
// while 0.004 is 0.4 and reads as 0. An unknown level still gets a dash, but an unknown connection
// gets no text at all.
TEST(DisplaysViewTexts, LevelsReadAsWholePercentsAndUnknownOnesAsADash) {
    EXPECT_EQ(displayLevelText(0.005), "1 %");
    EXPECT_EQ(displayLevelText(0.004), "0 %");
    EXPECT_EQ(displayLevelText(0.5), "50 %");
    EXPECT_EQ(displayLevelText(std::nullopt), "–");
    EXPECT_EQ(displayConnectionText(DisplayConnection::unknown), std::nullopt);
    EXPECT_EQ(displayKindText(DisplayKind::virtualDisplay), "AirPlay, Sidecar or DisplayLink screen");
}

}  // namespace
}  // namespace kelvory
