/*
 * Checks the General settings page against a working AppLifecycle. The page is dumped as text and
 * its controls are operated by their labels, and the effects are then read from the in-memory
 * defaults, the list of calls and the log. The control service and the login items are fakes that
 * a test can change while the lifecycle runs. The last test goes without a lifecycle and follows a
 * drawn window to a simulated window server.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/lifecycle/AppKitBridges.hpp"
#include "app/lifecycle/AppLifecycle.hpp"
#include "app/lifecycle/tests/LifecycleFakes.hpp"
#include "app/settings/tests/SettingsFixture.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/dispatch/VirtualClock.hpp"
#include "platform/foundation/Base64.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/oslog/LogCapture.hpp"
#include "platform/ui/ViewDriver.hpp"
#include "platform/ui/ViewDump.hpp"
#include "simmac/LocalMachine.hpp"

namespace kelvory {
namespace {

using testing::Calls;
using testing::CountingWindow;
using testing::FakeControl;
using testing::FakeLoginItems;
using testing::QuietApplication;
using testing::RecordingUtility;

// The control service exists only once started, as in the application.
struct LateControl : ControlServiceLink {
    Calls& calls;
    // Points at the fixture's defaults, which must not be replaced while this object lives.
    UserDefaults& defaults;
    std::unique_ptr<FakeControl> service;
    LateControl(Calls& c, UserDefaults& d) : calls(c), defaults(d) {}
    void start() override {
        calls.push_back("control start");
        service = std::make_unique<FakeControl>(defaults);
    }
    // Only recorded: the service stays in existence, so a pointer handed out by pageControl()
    // remains valid after a stop.
    void stop() override { calls.push_back("control stop"); }
    // Null until start() has run, and the page then has no control section. The caller doesn't own
    // the result.
    GeneralPageControl* pageControl() override { return service.get(); }
};

class GeneralPageLifecycleTest : public ::testing::Test {
protected:
    LogCapture log;
    TestDispatch dispatch;
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    Calls calls;
    int terminations = 0;
    std::shared_ptr<FakeLoginItems> loginItems = std::make_shared<FakeLoginItems>();
    // Takes references to calls and defaults, so it has to be declared after both.
    std::shared_ptr<LateControl> control = std::make_shared<LateControl>(calls, *defaults);
    // The lifecycle's handler for becoming active, kept so that a test can call it. It is empty
    // before a lifecycle subscribes and again once the subscription ends.
    std::function<void()> activation;
    int settingsShown = 0;

    std::unique_ptr<AppLifecycle> make() {
        std::vector<std::shared_ptr<KelvoryUtility>> utilities;
        // Both utilities are on unless the defaults say otherwise, and as fans comes second it
        // would stop first.
        for (const char* id : {"menubar", "fans"}) utilities.push_back(std::make_shared<RecordingUtility>(id, true, calls));
        return std::make_unique<AppLifecycle>(AppLifecycle::Environment{
            .mainQueue = dispatch.mainQueue(),
            .watchdogQueue = dispatch.makeSerialQueue("watchdog"),
            .defaults = defaults.get(),
            .utilities = utilities,
            .application = std::make_shared<QuietApplication>(),
            .settings = {.makeWindow = [this](const SettingsWindowSpec&) { return std::make_unique<CountingWindow>(settingsShown); },
                         .activate = [] {}},
            .loginItems = loginItems,
            .eligibility = LaunchAtLoginEligibility::eligible(),
            .isDevelopmentBuild = false,
            .control = control,
            .arguments = {"Kelvory"},
            .terminate = [this] { ++terminations; },
            .exitProcess = [](int) {},
            .takeOverSignals = false,
            .startUpdater = nullptr,
            .general = {.now = [] { return WallTime{}; }},
            .relaunch = [this] { calls.push_back("relaunch"); },
            .observeActivation = [this](std::function<void()> handler) {
                activation = std::move(handler);
                // The subscription clears the stored handler when it ends, so an empty activation
                // proves that the lifecycle let go of it.
                return Subscription([this] { activation = nullptr; });
            }});
    }

    // Selects the General page before dumping it, so each call shows the present state. It also
    // serves to bring the page up for a ViewDriver.
    static std::string page(AppLifecycle& lifecycle) {
        lifecycle.settings().show("general", std::nullopt);
        return ui::dumpTree(lifecycle.settings().host()->root());
    }
};

TEST_F(GeneralPageLifecycleTest, SettingsShowsTheGeneralPageAndItsControlSectionOnceTheServiceExists) {
    auto lifecycle = make();
    // Taken before start(), when pageControl() is still null: the page must work without the
    // service and only leave out its section.
    const std::string before = page(*lifecycle);
    EXPECT_NE(before.find("Launch at login"), std::string::npos) << before;
    EXPECT_NE(before.find("Reset…"), std::string::npos) << before;
    EXPECT_EQ(before.find("Allow control from Terminal"), std::string::npos) << before;

    lifecycle->start(false, false);
    dispatch.runUntilIdle();
    EXPECT_NE(page(*lifecycle).find("Allow control from Terminal"), std::string::npos);

    ui::ViewDriver driver(*lifecycle->settings().host());
    ASSERT_TRUE(driver.toggle("Allow control from Terminal").has_value());
    // The toggle writes the default, and the service takes it up from there; only after that is
    // the page expected to show the command.
    EXPECT_TRUE(defaults->boolForKey(GeneralPageControl::allowKey));
    control->service->apply();  // the service follows its default
    dispatch.runUntilIdle();
    EXPECT_NE(page(*lifecycle).find("Command"), std::string::npos);
}

TEST_F(GeneralPageLifecycleTest, ResetStopsEverythingForgetsSettingsButTheDefaultFlagAndRelaunches) {
    // The key is spelled out here, so a renamed key fails this test instead of quietly losing
    // stored settings.
    defaults->set(UserDefaults::Value(false), "utility.fans.enabled");
    defaults->set(UserDefaults::Value(std::string("fans")), "settings.selectedPage");
    defaults->set(UserDefaults::Value(true), LaunchAtLogin::defaultAppliedKey);
    auto lifecycle = make();
    lifecycle->start(false, false);
    dispatch.runUntilIdle();
    calls.clear();

    // The text isn't needed; the call opens the page, so that its buttons are there to press.
    page(*lifecycle);
    ui::ViewDriver driver(*lifecycle->settings().host());
    // A reset takes two presses: the first only brings up the confirmation, and the second carries
    // it out.
    ASSERT_TRUE(driver.press("Reset…").has_value());
    ASSERT_TRUE(driver.press("Reset and Restart").has_value());

    // Fans was off and so has nothing to stop. The relaunch comes last, once everything is down.
    EXPECT_EQ(calls, (Calls{"control stop", "stop menubar", "relaunch"}));
    EXPECT_EQ(terminations, 1);
    EXPECT_TRUE(lifecycle->quitting());
    EXPECT_FALSE(defaults->objectForKey("utility.fans.enabled"));
    EXPECT_FALSE(defaults->objectForKey("settings.selectedPage"));
    EXPECT_TRUE(defaults->boolForKey(LaunchAtLogin::defaultAppliedKey));
    EXPECT_TRUE(log.contains("Resetting Kelvory"));
}

TEST_F(GeneralPageLifecycleTest, BecomingActiveRefreshesTheLoginItemStatus) {
    auto lifecycle = make();
    lifecycle->start(false, false);
    dispatch.runUntilIdle();
    ASSERT_TRUE(activation);
    // Changing the fake tells the lifecycle nothing. The new status is looked at only after the
    // activation handler has run.
    loginItems->current = LoginItemStatus::requiresApproval;  // changed in System Settings
    activation();
    EXPECT_EQ(lifecycle->launchAtLogin().status(), LoginItemStatus::requiresApproval);
    lifecycle.reset();
    EXPECT_FALSE(activation);  // the observer ends with the lifecycle
}

// One client draws the window, and a second one, with another pid, asks the machine what is on
// screen, so the picture has to have really been handed over.
TEST(AppKitSettingsWindowTest, HandsTheDrawnContentToTheWindowServer) {
    VirtualClock clock;
    simmac::LocalMachine machine{clock};
    std::shared_ptr<simmac::MachineAccess> access = machine.connect({.pid = 77, .executablePath = "/x/Kelvory", .name = "Kelvory"});
    auto app = Application::connect(access, {.bundleIdentifier = "com.pomerind.kelvory", .name = "Kelvory"});
    ASSERT_TRUE(app.has_value());
    auto window = AppKitSettingsWindow::make(*app, SettingsWindowSpec{});
    ASSERT_TRUE(window);
    window->contentDidChange(ui::Form({ui::Section({ui::Text("Hello")})}));

    auto tool = machine.connect({.pid = 78, .executablePath = "/x/simmac", .name = "simmac"});
    auto contents = tool->request({{"op", "screen.contents"}});
    ASSERT_TRUE(contents.has_value());
    // The answer lists windows under their number written as text, because JSON object keys are
    // strings.
    const auto number = std::to_string(static_cast<AppKitSettingsWindow&>(*window).number());
    ASSERT_TRUE((*contents)["windows"].contains(number)) << contents->dump();
    auto png = base64Decoded((*contents)["windows"][number].get<std::string>());
    ASSERT_TRUE(png.has_value());
    // A PNG starts with an 8-byte signature, then the length and type of its first chunk, 4 bytes
    // each. The width follows at byte 16 and the height at byte 20, so the reads below need 24
    // bytes.
    ASSERT_GT(png->size(), 24u);
    // 780×560 points at backing scale 2.
    auto be32 = [&](std::size_t at) {
        // PNG numbers are big-endian. The width 1560 is stored as 0, 0, 6, 24, and 6 × 256 + 24 =
        // 1560.
        return ((*png)[at] << 24) | ((*png)[at + 1] << 16) | ((*png)[at + 2] << 8) | (*png)[at + 3];
    };
    EXPECT_EQ(be32(16), 1560);
    EXPECT_EQ(be32(20), 1120);
}

}  // namespace
}  // namespace kelvory
