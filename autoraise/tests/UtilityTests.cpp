/*
 * Exercises the AutoRaise utility from its control commands and settings page down to the engine,
 * on a simulated Mac with in-memory defaults. The fixture builds the engine's environment from
 * system services over that machine plus small closures for the pointer and window state, then
 * makes the utility from it. Commands go through run, which waits for the reply on the test
 * dispatch, and text turns a reply into one string to compare. Page tests put a settings view over
 * the same settings and engine and read its tree, notes or banner. What source_ holds as its mode
 * decides how the next start of tracking ends, so it is set beforehand.
 */
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <nlohmann/json.hpp>

#include "autoraise/AutoRaiseSettingsView.hpp"
#include "autoraise/AutoRaiseUtility.hpp"
#include "platform/appkit/Workspace.hpp"
#include "platform/ax/AXContext.hpp"
#include "platform/cg/QuartzEventServices.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/private/DynamicLoader.hpp"
#include "platform/testing/LocalSimmac.hpp"
#include "platform/ui/ViewDump.hpp"
#include "platform/ui/ViewHost.hpp"

namespace kelvory {
namespace {

using nlohmann::json;

constexpr int kOwn = 7000;
constexpr const char* kKelvory = "/opt/Kelvory.app/Contents/MacOS/Kelvory";

// A key in extra replaces the whole top-level value here and isn't merged into it: an applications
// list given there would drop Back.
json profile(json extra = json::object()) {
    json p = json::parse(R"({
      "name": "utility-test",
      "screens": [{"name": "Display", "frame": [0, 0, 1000, 800], "menuBarHeight": 24}],
      "applications": [
        {"pid": 4800002, "bundleIdentifier": "com.example.back", "name": "Back",
         "windows": [{"title": "Back window", "frame": [300, 100, 400, 300], "style": ["titled"]}]}
      ]
    })");
    p.update(extra);
    return p;
}

// A pointer source that only answers start. It reports no movement of its own, so a test that
// needs some calls the engine's pointerMoved.
struct FakeSource final : AutoRaisePointerSource {
    // Read anew at each start, so a test can change the outcome between two starts; no value means
    // that tracking was refused.
    std::optional<AutoRaisePointerTap::Mode> mode = AutoRaisePointerTap::Mode::eventTap;
    std::optional<AutoRaisePointerTap::Mode> start() override { return mode; }
    void stop() override {}
};

class UtilityTest : public ::testing::Test {
protected:
    void SetUp() override { load(profile()); }
    void load(const json& p) {
        local_.with([&](simmac::Machine& m) { m.loadProfile(p); });
        tool_ = local_.connect({.pid = 900, .executablePath = "/usr/bin/simmac", .name = "simmac"});
        own_ = local_.connect({.pid = kOwn, .executablePath = kKelvory, .name = "Kelvory"});
        // Granted before the utility is made, so the engine finds itself trusted unless a test
        // takes the permission away.
        tool_->request({{"op", "permission.set"}, {"executable", kKelvory}, {"name", "accessibility"}, {"value", true}});
        loader_ = std::make_unique<DynamicLoader>(own_);
        AutoRaiseEngineEnvironment env;
        env.system = {own_, std::make_shared<AXContext>(own_, dispatch_), Workspace::make(own_),
                      std::make_shared<QuartzEventServices>(own_, kOwn), &dispatch_, kOwn};
        // No value is passed for the agent, so once focus-only tries to start it the page reports
        // the focus helper as missing.
        env.focuser = AutoRaiseFocuser::make(*loader_, dispatch_, std::nullopt, kOwn);
        // Ignores the two movement closures and hands out the fixture's own source, which lets a
        // test change its mode after the utility has been made.
        env.pointerSource = [this](auto, auto) { return source_; };
        env.currentLocation = [] { return CGPoint{10, 10}; };
        env.menuBarZones = [] { return std::vector<MenuBarZone>{}; };
        env.isActive = [] { return false; };
        env.keyWindowIsTitledNonPanel = [] { return false; };
        utility_ = AutoRaiseUtility::make(*defaults_, std::move(env));
    }
    void TearDown() override {
        // Stopped first, then drained, so that work still queued by the stop runs while the
        // machine and the loader exist.
        if (utility_) utility_->stop();
        dispatch_.runUntilIdle();
    }
    // Runs a command as the control interface would: arguments go by their names, options by
    // theirs without the dashes, and the dispatch runs until the reply is there.
    std::expected<ControlValue, ControlError> run(const std::string& command, std::map<std::string, std::string> arguments = {},
                                                  std::map<std::string, std::string> options = {}) {
        return dispatch_.run(utility_->handleControl(command, {std::move(arguments), std::move(options), {}}));
    }
    // Folds the possible outcomes into one string, so a table of cases can hold good and bad
    // replies side by side. A failure gives its text after "error: ", a string member is returned
    // as it is, and another scalar in its text form.
    std::string text(const std::expected<ControlValue, ControlError>& reply, const char* key) {
        if (!reply) return "error: " + reply.error().text;
        const auto* v = reply->member(key);
        return v ? (v->stringValue() ? *v->stringValue() : v->scalarText()) : "<none>";
    }

    TestDispatch dispatch_;
    simmac::LocalMachine local_{dispatch_.virtualClock()};
    std::unique_ptr<simmac::MachineAccess> tool_;
    std::shared_ptr<simmac::MachineAccess> own_;
    std::unique_ptr<DynamicLoader> loader_;
    std::unique_ptr<UserDefaults> defaults_ = UserDefaults::inMemory();
    std::shared_ptr<FakeSource> source_ = std::make_shared<FakeSource>();
    // Declared last and therefore destroyed first, while the source, defaults and loader it was
    // built on are still there.
    std::shared_ptr<AutoRaiseUtility> utility_;
};

TEST_F(UtilityTest, DelayIsParsedSnappedAndKeptInRange) {
    // 0.33 snaps to 0.35, an s after the number is accepted, and a comma works as the decimal
    // mark. A number beyond the range is refused, not pulled back to the nearest limit.
    const std::pair<const char*, const char*> cases[] = {
        {"0.33", "0.35"}, {"0.2s", "0.2"}, {"0,2", "0.2"}, {"1.2", "error: 1.2 s is outside 0.05–1.0 s."},
        {"soon", "error: 'soon' isn't a number of seconds (0.05–1.0 s)."},
    };
    for (const auto& [typed, shown] : cases) EXPECT_EQ(text(run("delay", {{"seconds", typed}}), "delay"), shown) << typed;
    // The last accepted input was "0,2"; the two refused ones after it must leave that value in
    // place.
    EXPECT_EQ(utility_->settings().delay(), 0.2);
    EXPECT_EQ(run("delay", {{"seconds", "1.2"}}).error().kind, ControlError::Kind::usage);
}

TEST_F(UtilityTest, StatusTakesOnlyAWholeLastFromOneToTwenty) {
    // 0 and 21 lie just outside the range; the others aren't whole numbers at all. Each gets the
    // same usage error, and none falls back to the default count.
    for (const char* bad : {"0", "21", "2.5", "x", ""})
        EXPECT_EQ(run("status", {}, {{"last", bad}}), std::unexpected(ControlError::usage("--last must be a whole number from 1 to 20.")))
            << bad;
    auto& engine = utility_->engine();
    // Recorded straight on the engine, with no pointer involved. Twelve is more than the default
    // of 10 and less than the maximum of 20, so the three requests below give 10, 3 and 12.
    for (int i = 0; i < 12; ++i) engine.record({Decision::skip(SkipReason::Kind::noWindow), std::nullopt, std::nullopt, false});
    EXPECT_EQ(run("status")->member("recentDecisions")->arrayValue()->size(), 10u);
    EXPECT_EQ(run("status", {}, {{"last", "+3"}})->member("recentDecisions")->arrayValue()->size(), 3u);
    const auto status = *run("status", {}, {{"last", "20"}});
    EXPECT_EQ(status.member("recentDecisions")->arrayValue()->size(), 12u);
    EXPECT_EQ(*status.member("state")->stringValue(), "off");
    EXPECT_EQ(*status.member("tracking")->stringValue(), "none");
    EXPECT_EQ(*status.member("autoRaiseApp")->stringValue(), "not running");
    EXPECT_EQ(*status.member("focusHelper")->member("state")->stringValue(), "stopped");
    // The member is left out, not sent empty, while the helper is merely stopped and has nothing
    // to explain.
    EXPECT_EQ(status.member("focusHelper")->member("fallbackReason"), nullptr);
    EXPECT_EQ(*status.member("settings")->member("delay"), ControlValue::number(0.1));
    EXPECT_EQ(run("nudge").error(), ControlError::usage("AutoRaise has no command 'nudge'."));
}

TEST_F(UtilityTest, ModeWritesEveryTimeAndSaysWhatIsInUse) {
    auto reply = run("mode", {{"mode", "raise"}});
    EXPECT_EQ(text(reply, "mode"), "raise");
    // Takes the stored value away behind the settings' back. Asking for raise once more has to
    // write it again, even though that mode was already chosen.
    defaults_->removeObject(AutoRaiseSettings::modeKey);
    reply = run("mode", {{"mode", "raise"}});
    EXPECT_EQ(*defaults_->stringForKey(AutoRaiseSettings::modeKey), "raise");
    // The short word "focus" is accepted, while the reply uses the full name.
    reply = run("mode", {{"mode", "focus"}});
    EXPECT_EQ(text(reply, "mode"), "focus-only");
    EXPECT_EQ(text(reply, "modeInUse"), "focus-only");
    // The mode asked for and the mode in use agree here, so there is no difference for a note to
    // explain.
    EXPECT_EQ(text(reply, "note"), "<none>");
}

TEST_F(UtilityTest, IgnoreEditsTheIgnoredAppsAsThePageDoes) {
    // The spaces around the ID are trimmed before it is stored, as the list below shows.
    auto reply = run("ignore", {{"action", "add"}, {"bundle id", " com.example.back "}});
    EXPECT_EQ(text(reply, "changed"), "yes");
    EXPECT_EQ(utility_->settings().neverRaise(), std::vector<std::string>{"com.example.back"});
    // IDs are compared without regard to case, so this counts as already listed and the list keeps
    // its one entry.
    EXPECT_EQ(text(run("ignore", {{"action", "add"}, {"bundle id", "COM.example.back"}}), "changed"), "no");
    // Removing an ID that isn't listed is no error: it changes nothing and the reply repeats the
    // ID for want of a name.
    auto gone = run("ignore", {{"action", "remove"}, {"bundle id", "com.example.gone"}});
    EXPECT_EQ(text(gone, "changed"), "no");
    EXPECT_EQ(text(gone, "app"), "com.example.gone") << "no application known for it";
    reply = run("ignore", {{"action", "remove"}, {"bundle id", "Com.Example.Back"}});
    EXPECT_EQ(text(reply, "changed"), "yes");
    EXPECT_EQ(text(reply, "app"), "Back");
    EXPECT_TRUE(utility_->settings().neverRaise().empty());
    // The message quotes the input as typed, trailing space included, although a valid ID would
    // have been trimmed.
    EXPECT_EQ(run("ignore", {{"action", "add"}, {"bundle id", "nodot "}}).error(),
              ControlError::usage("'nodot ' isn't a bundle ID (like com.apple.Safari)."));
    // Adding asks for an app that is installed or running, unlike removing, so an entry whose app
    // has gone can still be taken off the list.
    EXPECT_EQ(run("ignore", {{"action", "add"}, {"bundle id", "com.example.none"}}).error(),
              ControlError::failed("No app with bundle ID com.example.none is installed or running."));
}

TEST_F(UtilityTest, AStartThatCannotFollowThePointerFailsAndLeavesAutoRaiseOff) {
    source_->mode = std::nullopt;
    const auto started = utility_->tryStart();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().description(), AutoRaiseStartError::pointerTrackingRefused);
    EXPECT_EQ(utility_->engine().status(), AutoRaiseStatus::off());
    // The same utility starts after the failed attempt, so a failure must leave nothing behind
    // that blocks the next one. Following through monitors counts as fully active.
    source_->mode = AutoRaisePointerTap::Mode::eventMonitors;
    EXPECT_TRUE(utility_->tryStart());
    EXPECT_EQ(utility_->engine().status(), AutoRaiseStatus::active());
}

TEST_F(UtilityTest, ThePageWritesTheDelayAsTheLocaleDoes) {
    // Two decimals are kept even for 0.1 and 1.0. The mark follows the region and not just the
    // language: German has a comma in Germany and a point in Switzerland.
    const struct { double seconds; const char* locale; const char* text; } cases[] = {
        {0.1, "en_US", "0.10 s"}, {0.1, "de_DE", "0,10 s"}, {1.0, "de_CH", "1.00 s"}, {0.35, "fr_FR", "0,35 s"}};
    for (const auto& c : cases) EXPECT_EQ(AutoRaiseSettingsView::delayText(c.seconds, c.locale), c.text) << c.locale;
}

// The process's locale and time zone for one test, put back afterwards.
class LocaleAndZone {
public:
    // The old default locale is saved in the initializer, before set replaces it.
    LocaleAndZone(const char* locale, const char* zone) : locale_(icu::Locale::getDefault()) {
        // Copied into a string because the pointer from getenv may no longer be valid once setenv
        // has changed the variable.
        if (const char* tz = std::getenv("TZ")) zone_ = tz;
        set(icu::Locale(locale));
        ::setenv("TZ", zone, 1);
    }
    ~LocaleAndZone() {
        set(locale_);
        // A variable that wasn't set before is removed again, so later tests find the environment
        // as it was.
        if (zone_) ::setenv("TZ", zone_->c_str(), 1);
        else ::unsetenv("TZ");
    }
    static void set(const icu::Locale& locale) {
        // ICU calls do nothing when the status they are given already holds a failure, so it has
        // to start as U_ZERO_ERROR.
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(locale, status);
    }

private:
    icu::Locale locale_;
    std::optional<std::string> zone_;
};

TEST_F(UtilityTest, ThePageWritesTheDecisionTimeAndTheAppNamesAsTheLocaleDoes) {
    // The clock starts at 17:30:05 and the 100 idle seconds bring it to 17:31:45, the time the
    // page is expected to show.
    dispatch_.setWall(std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + std::chrono::hours(17) + std::chrono::minutes(30) +
                      std::chrono::seconds(5));
    dispatch_.fastForwardBy(100);  // no key or click for a while
    utility_->settings().setMode(RaiseMode::raise);
    ASSERT_TRUE(utility_->tryStart());
    dispatch_.runUntilIdle();
    auto& engine = utility_->engine();
    // What is decided here doesn't matter; the test only needs a decision with a time. The 1.2
    // seconds leave room for the delay, 0.1 s by default, to run out after the second move.
    engine.pointerMoved(460, 250);
    engine.pointerMoved(500, 250);
    dispatch_.fastForwardBy(1.2);
    ASSERT_TRUE(engine.lastDecision());
    // Three raises are what it takes to list an app. Beta goes first, so "Alpha and Beta" on the
    // page can't simply be the order of recording.
    for (const char* name : {"Beta", "Alpha"})
        for (int time = 0; time < 3; ++time) engine.inspector().focuser().recordSelfRaise(std::string("com.example.") + name, name);
    // The raises went straight to the focuser, past the engine, so the engine has to be told to
    // take up the new list.
    engine.refreshFocusOnlyState();
    utility_->settings().setMode(RaiseMode::focusOnly);

    // American English has a narrow no-break space, U+202F, before PM; an ordinary space in the
    // expected text would not match. The word between the names follows the language as well.
    const struct { const char* locale; const char* time; const char* names; } cases[] = {
        {"de_DE", "17:31:45", "Alpha und Beta"}, {"en_GB", "17:31:45", "Alpha and Beta"}, {"en_US", "5:31:45\u202FPM", "Alpha and Beta"}};
    // The pointer refers to the engine but shares ownership with the utility, so the page keeps
    // the whole utility alive and not just a part of it.
    AutoRaiseSettingsView page(utility_->settings(), std::shared_ptr<AutoRaiseEngine>(utility_, &utility_->engine()), {});
    for (const auto& c : cases) {
        // In force before the page's body is built, as the texts are formed there, and put back at
        // the end of each round. UTC makes the page show the clock as it was set above.
        const LocaleAndZone here(c.locale, "UTC");
        const auto dump = ui::dumpTree(page.body());
        EXPECT_NE(dump.find(c.time), std::string::npos) << c.locale << "\n" << dump;
        EXPECT_NE(dump.find(std::string("leaves them alone: ") + c.names + "."), std::string::npos) << c.locale << "\n" << dump;
    }
}

TEST_F(UtilityTest, ThePointerNotesStandBelowTheCardAsTheOtherFootersDo) {
    utility_->settings().setMode(RaiseMode::raise);
    AutoRaiseSettingsView page(utility_->settings(), std::shared_ptr<AutoRaiseEngine>(utility_, &utility_->engine()), {});
    // Kept in a variable because pointer refers to a node inside this tree and would dangle if the
    // tree were a temporary.
    const ui::View body = page.body();
    const ui::View* pointer = nullptr;
    // A std::function, since the search calls itself for the children and a plain lambda has no
    // name to do that with.
    std::function<void(const ui::View&)> find = [&](const ui::View& v) {
        if (v.kind == ui::ViewKind::section && v.title == "Pointer") pointer = &v;
        for (const auto& c : v.children) find(c);
    };
    find(body);
    ASSERT_TRUE(pointer) << ui::dumpTree(body);
    // Both notes are in the section's footer, and none of the card's rows holds them.
    std::string footer;
    for (const auto& v : pointer->footerViews) footer += ui::dumpTree(v);
    for (const auto& note : {page.modeNote(), page.waitingNote()}) {
        ASSERT_TRUE(note);
        // The first 30 characters are enough to recognise a note, and they are looked for both in
        // the footer and in each row.
        const std::string start = note->substr(0, 30);
        EXPECT_NE(footer.find(start), std::string::npos) << footer;
        for (const auto& row : pointer->children)
            EXPECT_EQ(ui::dumpTree(row).find(start), std::string::npos) << ui::dumpTree(row);
    }
    // Accessibility names every control of the page, the notes below the card too.
    ui::ViewHost host{[&] { return page.body(); }};
    bool noteShown = false;
    for (const auto& e : host.accessibilityElements({560, 3000})) {
        // An element without an id would be one that accessibility can't name, so the test goes
        // through all of them and not just the notes.
        EXPECT_FALSE(e.id.empty()) << e.role << " " << e.title;
        noteShown = noteShown || e.title.starts_with(page.waitingNote()->substr(0, 30));
    }
    EXPECT_TRUE(noteShown);
}

TEST_F(UtilityTest, ThePageShowsItsSixSectionsAndTheEnginesStateAsABanner) {
    AutoRaiseSettingsView page(utility_->settings(), std::shared_ptr<AutoRaiseEngine>(utility_, &utility_->engine()), {});
    auto dump = ui::dumpTree(page.body());
    for (const char* text : {"Accessibility", "Pointer", "Keyboard", "Ignored Apps", "Keep Focus", "Activity", "None yet", "0.10 s",
                             "No apps yet"})
        EXPECT_NE(dump.find(text), std::string::npos) << text << "\n" << dump;
    // AutoRaise hasn't been started yet, and merely being off is no reason for a banner.
    EXPECT_FALSE(page.banner());

    source_->mode = AutoRaisePointerTap::Mode::eventMonitors;
    ASSERT_TRUE(utility_->tryStart());
    ASSERT_TRUE(page.banner());
    // Monitors still follow the pointer, with a limit over Kelvory's own windows, so this is a
    // warning; losing tracking altogether is the error further down.
    EXPECT_EQ(page.banner()->kind, KelvoryStatusKind::warning);
    EXPECT_EQ(page.banner()->message,
              "macOS refused Kelvory's pointer tap, so AutoRaise follows the pointer another way. Moving over Kelvory's own windows "
              "may not count.");

    // Tracking that fails after a change of trust.
    source_->mode = std::nullopt;
    tool_->request({{"op", "permission.set"}, {"executable", kKelvory}, {"name", "accessibility"}, {"value", false}});
    // The test delivers the news of each permission change itself. Losing trust and getting it
    // back takes the engine through a new start, which now finds no way to follow the pointer.
    utility_->engine().accessibilityChanged();
    tool_->request({{"op", "permission.set"}, {"executable", kKelvory}, {"name", "accessibility"}, {"value", true}});
    utility_->engine().accessibilityChanged();
    ASSERT_TRUE(page.banner());
    EXPECT_EQ(page.banner()->title, "Can't follow the pointer");
    EXPECT_EQ(page.banner()->kind, KelvoryStatusKind::error);

    utility_->settings().setMode(RaiseMode::raise);
    EXPECT_EQ(page.waitingNote(), "AutoRaise waits while a Kelvory window is in front, so it never covers it.");
    utility_->settings().setMode(RaiseMode::focusOnly);
    // The helper's failure to start arrives through the queue, so the note can give it as the
    // reason only after the dispatch has run.
    dispatch_.runUntilIdle();
    EXPECT_EQ(page.waitingNote(), "AutoRaise waits while a Kelvory window is in front, because the focus helper is missing from Kelvory.app.");
}

}  // namespace
}  // namespace kelvory
