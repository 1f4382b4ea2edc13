/*
 * Checks the General settings page against fakes for the login item, the control service, the
 * application lifecycle and the updater. A test builds the page, acts on it by visible label
 * through a view driver, then compares the dumped view tree with the state the fakes recorded.
 * Changes made directly on a fake stand for events outside the page, and login changes of that
 * sort show only after the section has left the screen and come back. The last tests draw the page
 * to image files and show it inside the real settings window controller.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/settings/GeneralSettingsView.hpp"
#include "app/settings/tests/SettingsFixture.hpp"
#include "platform/oslog/LogCapture.hpp"
#include "platform/ui/UI.hpp"

namespace kelvory {
namespace {

using namespace std::chrono_literals;
using testing::FakeControl;
using testing::FakeLifecycle;
using testing::FakeLoginItems;
using testing::UpdaterRig;

bool contains(const std::string& haystack, const std::string& needle) { return haystack.find(needle) != std::string::npos; }

// A fixed moment handed to the page and the status lines, so that sentences such as "2 hours ago"
// come out the same on each run.
const WallTime now = WallTime{std::chrono::seconds(1'750'000'000)};

// The order of the members matters: control is built from defaults, so defaults comes first, and
// the host is declared last so that it is destroyed before the page its body function calls.
class GeneralPageTest : public ::testing::Test {
protected:
    LogCapture log;
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::shared_ptr<FakeLoginItems> loginItems = std::make_shared<FakeLoginItems>();
    std::unique_ptr<LaunchAtLogin> login;
    FakeControl control{*defaults};
    std::unique_ptr<FakeLifecycle> app;
    UpdaterRig rig;
    int terminations = 0;
    int loginItemsOpened = 0;
    std::unique_ptr<GeneralSettingsView> page;
    std::unique_ptr<ui::ViewHost> host;

    // The two flags remove different things. Without withApp the page gets a null lifecycle,
    // though one is still built here; without withControl the page has a lifecycle whose control
    // is null. Faults and pending states set on the fakes before this call are in place when the
    // page is first drawn.
    void build(LaunchAtLoginEligibility eligibility = LaunchAtLoginEligibility::eligible(), bool withApp = true,
               bool withControl = true) {
        login = std::make_unique<LaunchAtLogin>(eligibility, false, *defaults, loginItems);
        app = std::make_unique<FakeLifecycle>(*login, withControl ? &control : nullptr);
        GeneralSettingsView::Environment env;
        env.updater = rig.updater.get();
        env.terminate = [this] { ++terminations; };
        env.openLoginItemsSettings = [this] { ++loginItemsOpened; };
        env.executablePath = "/Applications/Kelvory.app/Contents/MacOS/Kelvory";
        env.versionText = "1.4 (113)";
        env.now = [] { return now; };
        // An earlier host must go before page is replaced, because its body function reads page.
        host.reset();
        page = std::make_unique<GeneralSettingsView>(withApp ? app.get() : nullptr, env);
        host = std::make_unique<ui::ViewHost>([this] { return page->body(); });
        // Comes last, since the page can only follow its sources on behalf of a host that exists.
        page->watch(*host);
    }
    std::string dump() {
        host->update();
        return ui::dumpTree(host->root());
    }
    ui::ViewDriver driver() { return ui::ViewDriver(*host); }
};

// Compares the whole tree exactly, so a change of wording, order or nesting has to be made here as
// well. It shows the resting state: no approval pill because nothing is pending, and no command
// row because control is off.
TEST_F(GeneralPageTest, FullPageInOrder) {
    build();
    EXPECT_EQ(dump(),
              "Form #general\n"
              "  Section \"Startup\"\n"
              "    Toggle \"Launch at login\" value=off\n"
              "    LabeledContent \"Login Items\"\n"
              "      HStack\n"
              "        Button \"Open Login Items Settings…\"\n"
              "  Section \"Updates\"\n"
              "    LabeledContent \"Version 1.4 (113)\" subtitle=\"Not checked yet.\"\n"
              "      Button \"Check Now\"\n"
              "    Toggle \"Check for updates automatically\" subtitle=\"Once a day. A dot on the house button shows "
              "when an update is ready. Kelvory never downloads or installs an update by itself.\" value=on\n"
              "  Section \"Control\"\n"
              "    Toggle \"Allow control from Terminal\" subtitle=\"Kelvory's own command-line tool can then "
              "inspect Kelvory, switch utilities, open Settings and take screenshots of its windows. Only Kelvory's "
              "signed tool can connect, but while this is on, any app or script running as you can use that "
              "tool.\" value=off\n"
              "  Section footer=\"Can't see the house buttons? Open Kelvory again from Spotlight or Finder to come "
              "back here.\"\n"
              "    LabeledContent \"Reset Kelvory\" subtitle=\"Turns every utility off, forgets all settings and "
              "restarts.\"\n"
              "      Button \"Reset…\" role=destructive\n"
              "    LabeledContent \"Quit Kelvory\" subtitle=\"Every utility stops: hidden icons come back and fans "
              "return to automatic control.\"\n"
              "      Button \"Quit\"\n");
}

// Follows the item through the fake: the first flip leaves it enabled, the second not registered.
// The settings button must work without any approval pending, and one press opens the pane once.
TEST_F(GeneralPageTest, LoginSwitchRegistersTheLoginItemWhenEligible) {
    build();
    ASSERT_TRUE(driver().toggle("Launch at login"));
    EXPECT_EQ(loginItems->current, LoginItemStatus::enabled);
    EXPECT_TRUE(contains(dump(), "Toggle \"Launch at login\" value=on"));
    ASSERT_TRUE(driver().toggle("Launch at login"));
    EXPECT_EQ(loginItems->current, LoginItemStatus::notRegistered);
    ASSERT_TRUE(driver().press("Open Login Items Settings…"));
    EXPECT_EQ(loginItemsOpened, 1);
}

TEST_F(GeneralPageTest, NotEligibleShowsWhyAndDisablesTheSwitch) {
    auto notHere = LaunchAtLoginEligibility::notInApplications("~/Downloads");
    build(notHere);
    std::string shown = dump();
    // The expected note is taken from the eligibility value itself, so the test checks that the
    // page shows that sentence without fixing its wording.
    EXPECT_TRUE(contains(shown, "Toggle \"Launch at login\" subtitle=\"" + *notHere.sentence() + "\" value=off disabled"))
        << shown;
    EXPECT_FALSE(contains(shown, "Login Items"));
    // The driver won't operate a disabled control, so this fails and the item stays unregistered.
    EXPECT_FALSE(driver().toggle("Launch at login").has_value());
    EXPECT_EQ(loginItems->current, LoginItemStatus::notRegistered);
}

TEST_F(GeneralPageTest, ApprovalPendingShowsTheSwitchOnAndThePillBeforeTheButton) {
    // Set before the switch is used, so that the registration ends up waiting for approval instead
    // of enabled.
    loginItems->approvalNeeded = true;
    build();
    ASSERT_TRUE(driver().toggle("Launch at login"));
    std::string shown = dump();
    EXPECT_TRUE(contains(shown, "Toggle \"Launch at login\" subtitle=\"" + *login->note() + "\" value=on"));
    // The indentation in the needle fixes the nesting: the pill and the button are both children
    // of the same HStack, with the pill first.
    EXPECT_TRUE(contains(shown,
                         "      HStack\n"
                         "        HStack \"Needs approval\"\n"
                         "        Button \"Open Login Items Settings…\"\n"));
    // Approval given in System Settings shows once the section appears again.
    loginItems->current = LoginItemStatus::enabled;
    host->disappear();
    EXPECT_FALSE(contains(dump(), "Needs approval"));
}

// One flip has to do three things: store the default, apply it to the control service exactly
// once, and show the command row with its Listening pill. Flipping back clears the default and
// removes the row.
TEST_F(GeneralPageTest, ControlSwitchWritesTheDefaultAppliesAndShowsTheCommand) {
    build();
    ASSERT_TRUE(driver().toggle("Allow control from Terminal"));
    EXPECT_TRUE(defaults->boolForKey("allowControlFromTerminal"));
    EXPECT_EQ(control.applies, 1);
    EXPECT_TRUE(contains(dump(),
                         "    LabeledContent \"Command\" subtitle=\"/Applications/Kelvory.app/Contents/MacOS/Kelvory "
                         "--ctl help\" selectable #control.command\n"
                         "      HStack \"Listening\"\n"));
    ASSERT_TRUE(driver().toggle("Allow control from Terminal"));
    EXPECT_FALSE(defaults->boolForKey("allowControlFromTerminal"));
    // The search is case-sensitive. The switch's subtitle says "command-line" in lower case and so
    // doesn't match; only the row's label would.
    EXPECT_FALSE(contains(dump(), "Command"));
}

TEST_F(GeneralPageTest, ControlProblemReplacesTheCommandAndTheListeningPill) {
    // With this set, switching control on still works but the service reports a problem. The
    // reason takes the place of the command, since a command nobody answers is no use, and appears
    // again as the pill's help text.
    control.failure = "Another copy of Kelvory is listening.";
    build();
    ASSERT_TRUE(driver().toggle("Allow control from Terminal"));
    std::string shown = dump();
    EXPECT_TRUE(contains(shown, "Toggle \"Allow control from Terminal\""));
    EXPECT_TRUE(contains(shown,
                         "    LabeledContent \"Command\" subtitle=\"Another copy of Kelvory is listening.\" selectable "
                         "#control.command\n"
                         "      HStack \"Not listening\" help=\"Another copy of Kelvory is listening.\"\n"))
        << shown;
}

TEST_F(GeneralPageTest, WithoutLifecycleOnlyUpdatesAndQuitWork) {
    build(LaunchAtLoginEligibility::eligible(), false);
    std::string shown = dump();
    EXPECT_FALSE(contains(shown, "Startup"));
    // Matches the section title only because of its capital; the words "automatic control" in the
    // Quit row are lower case and don't count.
    EXPECT_FALSE(contains(shown, "Control"));
    EXPECT_TRUE(contains(shown, "Button \"Reset…\" role=destructive disabled"));
    EXPECT_FALSE(driver().press("Reset…").has_value());
    // Quit goes through the environment's terminate callback rather than the lifecycle, which is
    // why it still works when Reset is disabled.
    ASSERT_TRUE(driver().press("Quit"));
    EXPECT_EQ(terminations, 1);
}

// Having a lifecycle isn't enough for the Control section; its control must be non-null too. The
// check names the section header, so text elsewhere can't affect it.
TEST_F(GeneralPageTest, LifecycleWithoutControlLeavesTheSectionOut) {
    build(LaunchAtLoginEligibility::eligible(), true, false);
    EXPECT_FALSE(contains(dump(), "Section \"Control\""));
}

// Pressing Reset… only raises the confirmation. The reset count stays 0 through Cancel and becomes
// 1 only after the second round is confirmed, which also takes the alert away.
TEST_F(GeneralPageTest, ResetAsksFirstAndCancelChangesNothing) {
    build();
    ASSERT_TRUE(driver().press("Reset…"));
    EXPECT_TRUE(page->confirmingReset());
    std::string shown = dump();
    EXPECT_TRUE(contains(shown, "Alert \"Reset Kelvory?\" message=\"Kelvory first turns every utility off, so hidden "
                                "icons come back and fans return to automatic control. Then it forgets all its "
                                "settings, including your houses, and restarts. Launch at login and Accessibility "
                                "access stay as they are.\"\n"));
    EXPECT_TRUE(contains(shown, "Button \"Reset and Restart\" role=destructive\n"));
    EXPECT_TRUE(contains(shown, "Button \"Cancel\" role=cancel\n"));
    ASSERT_TRUE(driver().press("Cancel"));
    EXPECT_FALSE(page->confirmingReset());
    EXPECT_EQ(app->resets, 0);
    ASSERT_TRUE(driver().press("Reset…"));
    ASSERT_TRUE(driver().press("Reset and Restart"));
    EXPECT_EQ(app->resets, 1);
    EXPECT_FALSE(contains(dump(), "Alert"));
}

TEST_F(GeneralPageTest, PendingUpdateRowAppearsAboveTheVersionRowWhileTheSessionLasts) {
    build();
    rig.updater->willHandleShowingUpdate(false, {"1.5", "150"});
    std::string shown = dump();
    auto install = shown.find("LabeledContent \"Kelvory 1.5 is available\" subtitle=\"See what's new, then choose "
                              "Install. Kelvory quits, updates and opens again; every utility undoes its changes "
                              "first.\"\n      Button \"Install Update…\" style=borderedProminent");
    ASSERT_NE(install, std::string::npos) << shown;
    // Compares positions in the dump: a smaller offset means the update row is drawn above the
    // version row.
    EXPECT_LT(install, shown.find("Version 1.4 (113)"));
    // The user having seen the update must not hide the row; it goes only when the update session
    // finishes.
    rig.updater->didReceiveUserAttention({"1.5", "150"});
    EXPECT_TRUE(contains(dump(), "Kelvory 1.5 is available"));
    rig.updater->willFinishUpdateSession();
    EXPECT_FALSE(contains(dump(), "is available"));
}

TEST_F(GeneralPageTest, CheckNowAndAutomaticChecksReachTheUpdater) {
    build();
    ASSERT_TRUE(driver().press("Check Now"));
    EXPECT_EQ(rig.framework->checks, 1);
    // Automatic checks start on, so a single flip turns them off, both in the framework and on the
    // page.
    ASSERT_TRUE(driver().toggle("Check for updates automatically"));
    EXPECT_FALSE(rig.framework->automatic);
    EXPECT_TRUE(contains(dump(), "by itself.\" value=off"));
}

// Uses the section on its own, without the page fixture, because each case needs an updater rig
// started in a different way: one never started though it has a key, the other started without a
// key.
TEST(GeneralPageUpdates, UnavailableOrNotStartedDisablesCheckNowAndTheSwitch) {
    LogCapture log;
    struct Case {
        bool start;
        std::optional<std::string> key;
        std::string line;
    };
    const Case cases[] = {
        {false, "iRBt9tKBmWvbhL2ai0d1ZNt5bRVtoxJWk0ZQEBkc3Qo=", "The updater isn't running in this copy of Kelvory."},
        {true, std::nullopt, "Updates aren't set up in this build. Release builds check for updates."},
    };
    for (const auto& c : cases) {
        UpdaterRig rig(c.start, c.key);
        std::string shown = ui::dumpTree(KelvoryUpdatesSection{*rig.updater, "? (?)", now}.body());
        // The section is the root of this tree, so its button sits four spaces in, against six on
        // the full page, where the form adds a level.
        EXPECT_TRUE(contains(shown, "LabeledContent \"Version ? (?)\" subtitle=\"" + c.line + "\"\n"
                                    "    Button \"Check Now\" disabled\n"))
            << shown;
        // A disabled switch keeps showing the stored choice, here on, instead of dropping to off.
        EXPECT_TRUE(contains(shown, "by itself.\" value=on disabled")) << shown;
    }
}

// Availability outranks the last check: the final two cases pass a check made just now, yet the
// line gives the reason updates can't run. Only a ready updater reports times, and a check exactly
// 24 hours old reads as yesterday rather than as 24 hours ago.
TEST(GeneralPageUpdates, StatusLines) {
    using A = KelvoryUpdater::Availability;
    struct Case {
        A availability;
        std::optional<WallTime> lastCheck;
        std::string line;
    };
    const Case cases[] = {
        {A::ready(), std::nullopt, "Not checked yet."},
        {A::ready(), now - 2h, "Last checked 2 hours ago."},
        {A::ready(), now - 24h, "Last checked yesterday."},
        {A::unavailable("Updates are off while Kelvory runs diagnostics."), now,
         "Updates are off while Kelvory runs diagnostics."},
        {A::notStarted(), now, "The updater isn't running in this copy of Kelvory."},
    };
    for (const auto& c : cases) EXPECT_EQ(updateStatusLine(c.availability, c.lastCheck, now), c.line);
}

TEST_F(GeneralPageTest, WritesLightAndDarkScreenshots) {
    build();
    // Turned on first so that the pictures include the command row and its pill.
    ASSERT_TRUE(driver().toggle("Allow control from Terminal"));
    auto dir = std::filesystem::path(KELVORY_BUILD_DIR) / "screenshots";
    // Does nothing when the folder is already there, so both screenshot tests can call it in
    // either order.
    std::filesystem::create_directories(dir);
    for (auto [appearance, name] : {std::pair{ui::Appearance::light, "general-light.png"},
                                    std::pair{ui::Appearance::dark, "general-dark.png"}}) {
        ui::RenderOptions options;
        options.size = {570, 640};
        options.appearance = appearance;
        options.windowTitle = "General";
        auto written = ui::writePNG(host->root(), options, (dir / name).string());
        // Checks only that each file was written; the picture itself isn't compared with anything.
        EXPECT_TRUE(written.has_value()) << (written ? "" : written.error());
    }
}

TEST_F(GeneralPageTest, SettingsWindowShowsTheGeneralPageAndDrawsIt) {
    build();
    auto registry = std::make_unique<UtilityRegistry>(makePlaceholderUtilities({}), *defaults);
    registry->startEnabled();
    testing::FakeWindow* window = nullptr;
    // The window belongs to whoever calls the factory; the raw pointer is kept only to prove that
    // show() asked for a window.
    SettingsWindowController controller(*defaults, {[&](const SettingsWindowSpec&) {
                                                        auto w = std::make_unique<testing::FakeWindow>();
                                                        window = w.get();
                                                        return w;
                                                    },
                                                    [] {}});
    controller.setRegistry(*registry);
    controller.setGeneralPage(*page);
    controller.show("general", std::nullopt);
    ASSERT_NE(window, nullptr);
    // Drives the controller's own host, not the fixture's, so the Listening pill below proves that
    // the page also refreshes inside the settings window.
    ui::ViewDriver settings(*controller.host());
    ASSERT_TRUE(settings.toggle("Allow control from Terminal"));
    EXPECT_TRUE(contains(ui::dumpTree(controller.host()->root()), "HStack \"Listening\""));

    // Leaving General closes its confirmation.
    ASSERT_TRUE(settings.press("Reset…"));
    ASSERT_TRUE(page->confirmingReset());
    controller.model().setSelection("fans");
    EXPECT_FALSE(page->confirmingReset());
    // Returns to General, since the screenshots below would otherwise show the page selected just
    // before.
    controller.show("general", std::nullopt);

    auto dir = std::filesystem::path(KELVORY_BUILD_DIR) / "screenshots";
    std::filesystem::create_directories(dir);
    for (auto [appearance, name] : {std::pair{ui::Appearance::light, "settings-general-light.png"},
                                    std::pair{ui::Appearance::dark, "settings-general-dark.png"}}) {
        auto written = controller.writeScreenshot((dir / name).string(), appearance);
        EXPECT_TRUE(written.has_value()) << (written ? "" : written.error());
    }
}

}  // namespace
}  // namespace kelvory
