/*
 * Runs the core control commands against fakes and checks each reply, error and side effect
 * exactly. A test calls run(), which builds a runner from the fixture's host, wraps the call in a
 * coroutine and drives it to its end on the test dispatcher's virtual clock, so waits cost no real
 * time. The host ties together a registry, a fake application and, for the log tests, a reader the
 * test supplies. Changes to the host or the fake must therefore come before the call they are
 * meant to affect. Static helpers such as windowKind and positiveOption are called directly.
 */
#include "control/service/ControlCoreCommandRunner.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "control/service/tests/ControlServiceFakes.hpp"
#include "platform/dispatch/TestDispatch.hpp"

namespace kelvory {
namespace {

using testing::FakeApplication;

// Members are initialised in declaration order, whatever the initialiser list says: defaults_ must
// stay above registry_, which is built from it. Destruction runs the other way, so registry_ goes
// before the defaults it was given, and dispatch_ goes last of all.
class ControlCoreCommandRunnerTest : public ::testing::Test {
protected:
    ControlCoreCommandRunnerTest()
        : defaults_(UserDefaults::inMemory()), registry_(testing::registryUtilities(), *defaults_) {
        app_ = std::make_shared<FakeApplication>();
        // A plain pointer to a member: the host does not own the registry, and a test may point it
        // at another one before calling run().
        host_.registry = &registry_;
        host_.application = app_;
        host_.mainQueue = dispatch_.mainQueue();
    }

    // Builds a new runner on each call, so a test that changes host_ between two commands has the
    // second one see the change. The catalogue holds core commands only, and the socket path is
    // the text that `status` must give back.
    ControlCoreCommandRunner runner() const {
        ControlCatalog catalog;
        catalog.core = ControlCoreCommandRunner::coreCommands();
        return ControlCoreCommandRunner(host_, catalog, "/tmp/x/kelvory.sock");
    }

    // Runs one command to completion and returns its reply or error. In `values` the first group
    // holds arguments by name and the second holds options by name, so {{{"id", "fans"}}, {}, {}}
    // is `utility fans`. `attachment` says whether the caller can take a file; when it is false, a
    // screenshot is refused for want of --out.
    ControlCoreCommandRunner::Result run(std::string name, ControlArguments values = {}, bool attachment = false) {
        // The lambda captures nothing and takes all it needs by value, so the runner, name and
        // values live in the coroutine's own frame for as long as the awaited command uses them.
        auto task = [](ControlCoreCommandRunner r, std::string n, ControlArguments v,
                       bool a) -> Task<ControlCoreCommandRunner::Result> { co_return co_await r.run(n, v, a); };
        return dispatch_.run(task(runner(), std::move(name), std::move(values), attachment));
    }

    TestDispatch dispatch_;
    std::unique_ptr<UserDefaults> defaults_;
    UtilityRegistry registry_;
    std::shared_ptr<FakeApplication> app_;
    ControlHost host_;
};

// The order is part of what is checked, and the help test below relies on it when it takes index 3
// as `utility`.
TEST_F(ControlCoreCommandRunnerTest, DeclaresTheEightCommandsInOrder) {
    std::vector<std::string> names;
    for (const auto& spec : ControlCoreCommandRunner::coreCommands()) names.push_back(spec.name);
    EXPECT_EQ(names, (std::vector<std::string>{"help", "status", "windows", "utility", "settings", "screenshot", "log",
                                               "quit"}));
}

// What `help` shows, word for word, plain apostrophes included.
TEST_F(ControlCoreCommandRunnerTest, HelpTextsReadExactlyAsWritten) {
    const std::map<std::string, std::string> summaries{
        {"help", "List every command, or describe one"},
        {"status", "Version, pid, location, utilities, permissions, launch at login, Dock presence and windows"},
        {"windows", "Kelvory's own windows, menu bar items included, with the numbers screenshot uses"},
        {"utility", "Show a utility, or switch it on or off as its Settings switch does"},
        {"settings", "Open Settings (on a page) or close it"},
        {"screenshot", "Save a PNG of Settings (on a page) or of one of Kelvory's own windows"},
        {"log", "Kelvory's recent log lines"},
        {"quit", "Quit Kelvory the normal way: every utility stops first"},
    };
    std::map<std::string, std::string> texts;
    // at() throws for a command with no entry in the map, so a newly added command fails here
    // until its summary is written down. Arguments and options share one map under keys such as
    // "screenshot target" and "screenshot --appearance".
    for (const auto& spec : ControlCoreCommandRunner::coreCommands()) {
        EXPECT_EQ(spec.summary, summaries.at(spec.name));
        for (const auto& argument : spec.arguments) texts[spec.name + " " + argument.name] = argument.summary;
        for (const auto& option : spec.options) texts[spec.name + " --" + option.name] = option.summary;
    }
    // operator[] gives an empty string for a missing key, so a renamed argument shows up as a text
    // mismatch and not as a crash.
    EXPECT_EQ(texts["help subcommand"], "a utility's command");
    EXPECT_EQ(texts["utility id"], "the utility's id (see status)");
    EXPECT_EQ(texts["screenshot target"], "settings: a page id; window: its number from 'windows'");
    EXPECT_EQ(texts["screenshot --appearance"], "light or dark (Settings only; the window flips while it's captured)");
}

// The whole error is compared, so both its kind (usage, not failed) and the order of the ids
// count.
TEST_F(ControlCoreCommandRunnerTest, UnknownUtilityNamesEveryIdInRegistryOrder) {
    auto result = run("utility", {{{"id", "nonsense"}}, {}, {}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ControlError::usage("No utility 'nonsense'. One of: menubar, fans, keepawake, autoraise, "
                                                  "displays, tablet, cleaning, servers."));
}

TEST_F(ControlCoreCommandRunnerTest, UtilitySwitchesLikeItsSettingsSwitch) {
    auto status = run("utility", {{{"id", "fans"}}, {}, {}});
    ASSERT_TRUE(status);
    EXPECT_EQ(*status->result->member("enabled"), ControlValue(true));  // placeholders default on

    // With an action the command writes as well as reads. The change is looked for in three
    // places: the reply, the registry's live state and the stored default that outlasts the
    // process.
    auto off = run("utility", {{{"id", "fans"}, {"action", "off"}}, {}, {}});
    ASSERT_TRUE(off);
    EXPECT_EQ(*off->result->member("enabled"), ControlValue(false));
    EXPECT_FALSE(registry_.enabled().at("fans"));
    EXPECT_FALSE(defaults_->boolForKey(UtilityRegistry::enabledKey("fans")));
    EXPECT_EQ(*off->result->member("status"), ControlValue("off"));
}

// Starts only once allowed to.
class RefusingUtility : public FailableUtility {
public:
    std::string id() const override { return "autoraise"; }
    std::string title() const override { return "AutoRaise"; }
    std::string symbol() const override { return "circle"; }
    // Off by default, so the start is first attempted when the test switches it on.
    bool enabledByDefault() const override { return false; }
    ui::View settingsView() override { return ui::Empty(); }
    // Reads `refuse` on each attempt, so one object can fail first and start later. The reason has
    // no full stop: the expected message puts the title and "couldn't start." before it and a stop
    // after it.
    std::expected<void, UtilityError> tryStart() override {
        if (refuse) return std::unexpected(UtilityError{"Pointer tracking was refused"});
        return {};
    }
    std::expected<void, UtilityError> tryStop() override { return {}; }
    bool refuse = true;
};

TEST_F(ControlCoreCommandRunnerTest, SwitchingOnAUtilityThatCannotStartFails) {
    auto refusing = std::make_shared<RefusingUtility>();
    UtilityRegistry registry({refusing}, *defaults_);
    // Replaces the fixture's registry with one that holds only the refusing utility; the runner
    // built by the next run() picks it up.
    host_.registry = &registry;
    auto on = run("utility", {{{"id", "autoraise"}, {"action", "on"}}, {}, {}});
    ASSERT_FALSE(on);
    EXPECT_EQ(on.error(), ControlError::failed("AutoRaise couldn't start. Pointer tracking was refused."));
    // Reading the status is not a switch: it answers, whatever the state.
    auto status = run("utility", {{{"id", "autoraise"}}, {}, {}});
    ASSERT_TRUE(status);
    EXPECT_EQ(*status->result->member("status"), ControlValue("failed: AutoRaise couldn't start. Pointer tracking was refused."));

    // The same request on the same object must attempt the start again and not repeat the earlier
    // failure.
    refusing->refuse = false;
    on = run("utility", {{{"id", "autoraise"}, {"action", "on"}}, {}, {}});
    ASSERT_TRUE(on);
    EXPECT_EQ(*on->result->member("status"), ControlValue("running"));
}

TEST_F(ControlCoreCommandRunnerTest, UtilityDescriptionHasSevenMembers) {
    // Comparing the whole object also catches an extra member. A missing summary is null and stays
    // in the reply, while a utility without commands, such as fans, gives an empty array and not
    // null.
    auto tablet = runner().utilityInfo("tablet");
    EXPECT_EQ(tablet, ControlValue::object({{"id", "tablet"},
                                            {"title", "Ping"},
                                            {"enabled", false},
                                            {"running", false},
                                            {"status", "off"},
                                            {"summary", nullptr},
                                            {"commands", ControlValue::array({"ping"})}}));
    auto fans = runner().utilityInfo("fans");
    EXPECT_EQ(*fans.member("summary"), ControlValue("About fans"));
    EXPECT_EQ(*fans.member("commands"), ControlValue(ControlValue::Array{}));
}

TEST_F(ControlCoreCommandRunnerTest, WindowKindsAndSummaries) {
    struct Case {
        ControlWindow window;
        std::string kind;
        std::string summary;
    };
    // The cases fix which rule wins. Window 6 has the same flags as panel 5, yet its status bar
    // class makes it a menu bar item; window 7 matches nothing and falls back to its class name. A
    // summary is the number, the kind and, unless it is empty, the title in quotes.
    const std::vector<Case> cases{
        {{3, "NSWindow", true, false, "Kelvory Settings"}, "Settings", "3: Settings \"Kelvory Settings\""},
        {{4, "NSStatusBarWindow", false, false, ""}, "menu bar item", "4: menu bar item"},
        {{5, "KelvoryHUD", false, true, ""}, "panel (KelvoryHUD)", "5: panel (KelvoryHUD)"},
        {{6, "NSStatusBarPanel", false, true, "x"}, "menu bar item", "6: menu bar item \"x\""},
        {{7, "NSWindow", false, false, ""}, "NSWindow", "7: NSWindow"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ControlCoreCommandRunner::windowKind(c.window), c.kind);
        EXPECT_EQ(ControlCoreCommandRunner::windowSummary(c.window), c.summary);
    }
}

TEST_F(ControlCoreCommandRunnerTest, StatusHasEightMembersAndListsOnlyVisibleWindows) {
    auto status = run("status");
    ASSERT_TRUE(status);
    ASSERT_TRUE(status->ok);
    EXPECT_EQ(status->result->objectValue()->size(), 8u);
    // The fake application has three windows, as the `windows` test shows, but just one of them is
    // visible and reaches this list.
    EXPECT_EQ(*status->result->member("windows"), ControlValue::array({"7: menu bar item"}));
    EXPECT_EQ(*status->result->member("control"),
              ControlValue::object({{"allowed", true}, {"socket", "/tmp/x/kelvory.sock"}}));
    EXPECT_EQ(*status->result->member("dock")->member("mode"), ControlValue("accessory (no Dock icon)"));
    EXPECT_EQ(*status->result->member("dock")->member("menuBarOwner"), ControlValue("Finder"));
    EXPECT_EQ(status->result->member("utilities")->arrayValue()->size(), 8u);
    EXPECT_EQ(*status->result->member("settings"), ControlValue::object({{"open", false}, {"page", "general"}}));

    // The fake is shared with the host, so this takes effect at once. An absent owner must still
    // give a readable word and not null.
    app_->owner = std::nullopt;
    EXPECT_EQ(*runner().status().member("dock")->member("menuBarOwner"), ControlValue("nobody"));
}

TEST_F(ControlCoreCommandRunnerTest, WindowsListsEveryWindow) {
    auto windows = run("windows");
    ASSERT_TRUE(windows);
    const auto* list = windows->result->arrayValue();
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ(*(*list)[1].member("kind"), ControlValue("Settings"));
    EXPECT_EQ(*(*list)[1].member("frame"), ControlValue::object({{"x", 100}, {"y", 200}, {"width", 640}, {"height", 480}}));
    EXPECT_EQ(*(*list)[2].member("visible"), ControlValue(false));
}

// The clock is virtual and moves only as the dispatcher runs the task, so the difference measures
// the command's own wait. The bound is a minimum: a longer wait passes too.
TEST_F(ControlCoreCommandRunnerTest, SettingsOpensOnAPageAfterTheWait) {
    const auto before = dispatch_.virtualClock().continuous();
    auto open = run("settings", {{{"action", "open"}, {"page", "fans"}}, {}, {}});
    ASSERT_TRUE(open);
    EXPECT_GE(dispatch_.virtualClock().continuous() - before, std::chrono::milliseconds(300));
    EXPECT_EQ(*open->result, ControlValue::object({{"open", true}, {"page", "fans"}}));

    auto close = run("settings", {{{"action", "close"}}, {}, {}});
    ASSERT_TRUE(close);
    // A close reply has no page member at all.
    EXPECT_EQ(*close->result, ControlValue::object({{"open", false}}));
}

TEST_F(ControlCoreCommandRunnerTest, SettingsRefusesAnUnknownPage) {
    auto open = run("settings", {{{"action", "open"}, {"page", "nowhere"}}, {}, {}});
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error().text, "No Settings page 'nowhere'. One of: general, menubar, fans, keepawake, autoraise, "
                                 "displays, tablet, cleaning, servers.");
    // The page is checked before anything is shown, so a refused request leaves the screen as it
    // was.
    EXPECT_TRUE(app_->shown.empty());
}

TEST_F(ControlCoreCommandRunnerTest, ScreenshotUsageErrors) {
    struct Case {
        ControlArguments values;
        bool attachment;
        std::string error;
    };
    // Each case but the first passes true for the attachment, so the --out check can't hide the
    // error under test. "12abc" must not be read as 12, and 99 is a proper number that matches no
    // window.
    const std::vector<Case> cases{
        {{{{"what", "settings"}}, {}, {}}, false, "screenshot needs --out <path.png>."},
        {{{{"what", "window"}, {"target", "12abc"}}, {}, {}}, true,
         "screenshot window needs a window's number from 'windows'."},
        {{{{"what", "window"}}, {}, {}}, true, "screenshot window needs a window's number from 'windows'."},
        {{{{"what", "window"}, {"target", "99"}}, {}, {}}, true, "No Kelvory window 99. Run 'windows' for the list."},
        {{{{"what", "window"}, {"target", "+7"}}, {{"appearance", "dark"}}, {}}, true,
         "--appearance is only for screenshot settings."},
        {{{{"what", "settings"}, {"target", "nowhere"}}, {}, {}}, true,
         "No Settings page 'nowhere'. One of: general, menubar, fans, keepawake, autoraise, displays, tablet, "
         "cleaning, servers."},
    };
    for (const auto& c : cases) {
        auto result = run("screenshot", c.values, c.attachment);
        ASSERT_FALSE(result) << c.error;
        EXPECT_EQ(result.error(), ControlError::usage(c.error));
    }
    // Checked after all the cases: not one of the refused requests opened Settings or rendered
    // anything.
    EXPECT_TRUE(app_->shown.empty());
    EXPECT_TRUE(app_->rendered.empty());
}

TEST_F(ControlCoreCommandRunnerTest, ScreenshotOfSettingsInDark) {
    auto shot = run("screenshot", {{{"what", "settings"}, {"target", "general"}}, {{"appearance", "dark"}}, {}}, true);
    ASSERT_TRUE(shot) << shot.error().text;
    EXPECT_EQ(*shot->result, ControlValue::object({{"page", "general"}, {"appearance", "dark"}, {"width", 1280},
                                                   {"height", 960}}));
    EXPECT_EQ(shot->attachment, (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'}));
    EXPECT_EQ(app_->rendered, std::vector<std::string>{"settings dark"});
}

TEST_F(ControlCoreCommandRunnerTest, ScreenshotUsesVisibleSettingsWithoutShowingIt) {
    // With Settings already on screen the command must capture it as it is, without a call to show
    // it.
    app_->setSettingsVisible(true);
    auto shot = run("screenshot", {{{"what", "settings"}}, {}, {}}, true);
    ASSERT_TRUE(shot);
    EXPECT_TRUE(app_->shown.empty());
}

TEST_F(ControlCoreCommandRunnerTest, ScreenshotFailures) {
    // Both failures are of kind failed, not usage: the requests are well formed and the
    // application couldn't carry them out.
    app_->opensSettings = false;
    auto closed = run("screenshot", {{{"what", "settings"}}, {}, {}}, true);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), ControlError::failed("Settings didn't open."));

    app_->renders = false;
    // Settings still can't open at this point, which doesn't matter because a window capture
    // doesn't need it. Window 7 exists, so the error comes from the rendering step.
    auto unrendered = run("screenshot", {{{"what", "window"}, {"target", "7"}}, {}, {}}, true);
    ASSERT_FALSE(unrendered);
    EXPECT_EQ(unrendered.error(), ControlError::failed("Couldn't render the window."));
}

TEST_F(ControlCoreCommandRunnerTest, ScreenshotOfAWindowByNumber) {
    auto shot = run("screenshot", {{{"what", "window"}, {"target", "15"}}, {}, {}}, true);
    ASSERT_TRUE(shot);
    EXPECT_EQ(*shot->result, ControlValue::object({{"window", "panel (KelvoryHUD)"}, {"width", 44}, {"height", 48}}));
}

TEST(ControlPositiveOptionTest, AcceptsOnlyWholeNumbersAboveZero) {
    struct Case {
        std::optional<std::string> text;
        std::optional<std::int64_t> value;
    };
    // An empty second value means an error is expected. No text at all takes the fallback of 120,
    // but an empty text is refused. A leading plus is accepted with digits and refused alone, and
    // the twenty-digit number is beyond the 64-bit maximum of 9223372036854775807, so it must be
    // refused, not wrapped.
    const std::vector<Case> cases{{std::nullopt, 120}, {"30", 30},          {"+30", 30},
                                  {"0", {}},           {"-5", {}},          {"", {}},
                                  {"abc", {}},         {"12abc", {}},       {"99999999999999999999", {}},
                                  {" 5", {}},          {"+", {}}};
    for (const auto& c : cases) {
        auto result = ControlCoreCommandRunner::positiveOption(c.text, "--last", 120);
        if (c.value) {
            EXPECT_EQ(result, *c.value) << c.text.value_or("(none)");
        } else {
            ASSERT_FALSE(result) << *c.text;
            EXPECT_EQ(result.error(), ControlError::usage("--last needs a positive number."));
        }
    }
}

TEST_F(ControlCoreCommandRunnerTest, LogKeepsTheNewestLinesOldestFirst) {
    std::optional<LogQuery> asked;
    host_.readLog = [&](const LogQuery& query) -> std::expected<std::vector<LogRecord>, LogStoreError> {
        asked = query;
        std::vector<LogRecord> records;
        // Four records a millisecond apart, oldest first, ending in .250 to .253. A limit of 2
        // must drop from the front and leave .252 and .253 in the same order.
        for (int i = 0; i < 4; ++i) {
            LogRecord record;
            record.time = WallTime{std::chrono::milliseconds(1767225787250 + i)};
            record.category = "control";
            record.message = "line " + std::to_string(i);
            records.push_back(record);
        }
        return records;
    };
    auto log = run("log", {{}, {{"limit", "2"}}, {}});
    ASSERT_TRUE(log);
    const auto* lines = log->result->arrayValue();
    ASSERT_EQ(lines->size(), 2u);
    EXPECT_TRUE(lines->at(0).stringValue()->ends_with(".252 [control] line 2"));
    EXPECT_TRUE(lines->at(1).stringValue()->ends_with(".253 [control] line 3"));
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->subsystem, "com.pomerind.kelvory");
    EXPECT_TRUE(asked->currentProcessOnly);
    // No --last was given, so the look-back is the default 120 seconds. The equality holds because
    // reading the log doesn't move the virtual clock.
    EXPECT_EQ(*asked->since, dispatch_.virtualClock().now() - std::chrono::seconds(120));
}

TEST_F(ControlCoreCommandRunnerTest, AHugeLookBackReturnsEveryStoredLine) {
    // A store that keeps lines from 1900 to now and gives those at or after `since`.
    const WallTime now = dispatch_.virtualClock().now();
    // Oldest first: 126 years of 365 days before now, the clock's zero point, one second ago, and
    // now.
    const std::vector<WallTime> times{now - std::chrono::hours(24 * 365 * 70) - std::chrono::hours(24 * 365 * 56),
                                      WallTime{}, now - std::chrono::seconds(1), now};
    host_.readLog = [&](const LogQuery& query) -> std::expected<std::vector<LogRecord>, LogStoreError> {
        std::vector<LogRecord> records;
        for (std::size_t i = 0; i < times.size(); ++i) {
            // A query without `since` gets every record, so the command may meet a huge look-back
            // either with a very early start or with none.
            if (query.since && times[i] < *query.since) continue;
            LogRecord record;
            record.time = times[i];
            record.category = "control";
            record.message = "line " + std::to_string(i);
            records.push_back(record);
        }
        return records;
    };
    // These look-backs overflow if turned carelessly into finer units. For example, 18446744073
    // seconds in nanoseconds is just 709551616 below 2^64; wrapped to a signed 64-bit value it is
    // about -0.7 seconds, which would put `since` in the future and drop every line.
    for (const char* last : {"9223372036854775807", "1099511627776", "18446744073"}) {
        auto log = run("log", {{}, {{"last", last}}, {}});
        ASSERT_TRUE(log) << last;
        const auto* lines = log->result->arrayValue();
        ASSERT_EQ(lines->size(), times.size()) << last;
        EXPECT_TRUE(lines->front().stringValue()->ends_with("[control] line 0")) << last;
    }
    auto recent = run("log", {{}, {{"last", "10"}}, {}});
    ASSERT_TRUE(recent);
    // Ten seconds back keeps the line from one second ago and the one from now.
    EXPECT_EQ(recent->result->arrayValue()->size(), 2u);
}

TEST_F(ControlCoreCommandRunnerTest, LogChecksOptionsBeforeReadingAndPassesStoreErrors) {
    int reads = 0;
    host_.readLog = [&](const LogQuery&) -> std::expected<std::vector<LogRecord>, LogStoreError> {
        ++reads;
        return std::unexpected(LogStoreError{"The log store can\u2019t be read."});
    };
    // With both options wrong, --last is the one reported.
    auto both = run("log", {{}, {{"last", "0"}, {"limit", "0"}}, {}});
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().text, "--last needs a positive number.");
    auto limit = run("log", {{}, {{"limit", "0"}}, {}});
    ASSERT_FALSE(limit);
    EXPECT_EQ(limit.error().text, "--limit needs a positive number.");
    // Neither refused request may have touched the store; only the next, valid one does, and its
    // error text comes through unchanged.
    EXPECT_EQ(reads, 0);
    auto failed = run("log");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "The log store can\u2019t be read.");
}

TEST_F(ControlCoreCommandRunnerTest, QuitAnswersFirstAndQuitsLater) {
    auto quit = run("quit");
    ASSERT_TRUE(quit);
    EXPECT_EQ(*quit->result, ControlValue::object({{"quitting", true}}));
    // The reply is complete while the quit is still pending on the virtual clock, which leaves
    // time to deliver it before the application goes. Moving the clock by 0.3 seconds lets the
    // quit run, once.
    EXPECT_EQ(app_->quits, 0);
    dispatch_.fastForwardBy(0.3);
    EXPECT_EQ(app_->quits, 1);
}

TEST_F(ControlCoreCommandRunnerTest, HelpDescribesWhatTheCatalogueKnows) {
    auto help = run("help", {{{"command", "utility"}}, {}, {}});
    ASSERT_TRUE(help);
    // Help for one command must equal the catalogue's own description of it, so the two can't
    // drift apart.
    EXPECT_EQ(*help->result, ControlCatalog::describe(ControlCoreCommandRunner::coreCommands()[3], std::nullopt));
    auto unknown = run("help", {{{"command", "nonsense"}}, {}, {}});
    EXPECT_FALSE(unknown);
}

}  // namespace
}  // namespace kelvory
