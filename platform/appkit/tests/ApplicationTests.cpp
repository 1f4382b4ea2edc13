/*
 * Runs Application against an in-process LocalMachine driven by a virtual clock. The tests connect
 * through the fixture, change the application or one of its windows, then read the state back from
 * the machine to see that the request took effect. The last test also subscribes to window events
 * and counts them, so that requests which change nothing are seen to stay silent.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/appkit/Application.hpp"
#include "platform/dispatch/VirtualClock.hpp"
#include "simmac/LocalMachine.hpp"

using namespace kelvory;

namespace {

// A new machine for each test, so window numbers and running applications don't carry over. The
// clock is declared first because the machine is built on it and must be destroyed before it.
struct ApplicationFixture : ::testing::Test {
    VirtualClock clock;
    simmac::LocalMachine machine{clock};

    // Uses EXPECT because ASSERT can't return from a function with a result; a failed connection
    // comes back as nullptr, which is why the tests assert on app before using it.
    std::shared_ptr<Application> connect(int pid, ActivationPolicy policy = ActivationPolicy::accessory) {
        std::shared_ptr<simmac::MachineAccess> access = machine.connect({.pid = pid, .executablePath = "/x/Kelvory", .name = "Kelvory"});
        auto app = Application::connect(access, {.bundleIdentifier = "com.pomerind.kelvory",
                                                  .name = "Kelvory",
                                                  .bundlePath = "/Applications/Kelvory.app",
                                                  .executablePath = "/Applications/Kelvory.app/Contents/MacOS/Kelvory",
                                                  .activationPolicy = policy,
                                                  .arguments = {"Kelvory"}});
        EXPECT_TRUE(app.has_value());
        return app ? *app : nullptr;
    }
};

TEST_F(ApplicationFixture, ConnectingListsTheProcessAmongRunningApplications) {
    auto app = connect(4242);
    ASSERT_TRUE(app);
    EXPECT_EQ(app->pid(), 4242);
    EXPECT_FALSE(app->launch().loginLaunch);
    auto apps = app->runningApplications();
    // Finds its own entry by pid, so the test doesn't depend on what else the machine lists or in
    // what order.
    auto own = std::find_if(apps.begin(), apps.end(), [](auto& a) { return a.pid == 4242; });
    ASSERT_NE(own, apps.end());
    EXPECT_EQ(own->bundleIdentifier, "com.pomerind.kelvory");
    EXPECT_EQ(own->activationPolicy, ActivationPolicy::accessory);
}

// The fixture connects as an accessory, so the first switch is a real change; the policy is set to
// regular before activating, and switching back comes last.
TEST_F(ApplicationFixture, ActivationPolicySwitchesAndActivationFollows) {
    auto app = connect(4243);
    ASSERT_TRUE(app);
    EXPECT_TRUE(app->setActivationPolicy(ActivationPolicy::regular));
    EXPECT_EQ(app->activationPolicy(), ActivationPolicy::regular);
    EXPECT_TRUE(app->activate());
    EXPECT_TRUE(app->isActive());
    app->hide();
    EXPECT_TRUE(app->isHidden());
    app->unhide();
    EXPECT_FALSE(app->isHidden());
    EXPECT_TRUE(app->setActivationPolicy(ActivationPolicy::accessory));
    EXPECT_EQ(app->activationPolicy(), ActivationPolicy::accessory);
}

TEST_F(ApplicationFixture, WindowsOpenHiddenThenShowAsKeyAndClose) {
    auto app = connect(4244);
    ASSERT_TRUE(app);
    auto number = app->openWindow({.title = "Kelvory Settings", .frame = {100, 100, 780, 560}});
    ASSERT_TRUE(number);
    auto window = app->window(*number);
    ASSERT_TRUE(window);
    EXPECT_FALSE(window->isVisible);
    EXPECT_EQ(window->title, "Kelvory Settings");

    EXPECT_TRUE(app->makeKeyAndOrderFront(*number));
    EXPECT_TRUE(app->setWindowTitle(*number, "General"));
    // Looked up again, as the earlier value was taken before the window was shown and renamed.
    window = app->window(*number);
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible);
    EXPECT_TRUE(window->isKey);
    EXPECT_EQ(window->title, "General");

    EXPECT_TRUE(app->closeWindow(*number));
    window = app->window(*number);
    // A closed window may be gone from the machine or remain there unseen; either passes.
    EXPECT_TRUE(!window || !window->isVisible);
}

// These numbers were never handed out by this machine. The failure has to arrive as false or an
// empty result, since an exception would fail the test too.
TEST_F(ApplicationFixture, RequestsOnUnknownWindowsFailWithoutThrowing) {
    auto app = connect(4245);
    ASSERT_TRUE(app);
    EXPECT_FALSE(app->closeWindow(98765));
    EXPECT_FALSE(app->makeKeyAndOrderFront(98765));
    EXPECT_FALSE(app->application(99999).has_value());
}

}  // namespace

namespace {

// A resized window keeps its minimum size, and its owner hears where it went.
TEST_F(ApplicationFixture, WindowsKeepTheirMinimumSizeAndReportFrameAndVisibilityChanges) {
    auto app = connect(4246);
    ASSERT_TRUE(app);
    auto number = app->openWindow({.title = "Settings", .frame = {100, 100, 780, 560}, .minWidth = 700, .minHeight = 448, .zoomable = false});
    ASSERT_TRUE(number);
    // Declared before the subscription whose handler refers to it, so it is destroyed after it.
    std::vector<nlohmann::json> heard;
    auto subscription = app->machine().subscribe("window.frameChanged", [&](const nlohmann::json& event) { heard.push_back(event); });

    // 500 by 300 is under the minimum of 700 by 448, so both sides grow to it while the origin
    // stays at 50, 60.
    ASSERT_TRUE(app->setWindowFrame(*number, {50, 60, 500, 300}));
    EXPECT_EQ(app->window(*number)->frame, (WindowFrame{50, 60, 700, 448}));
    ASSERT_TRUE(app->setWindowFrame(*number, {50, 60, 700, 448}));  // no change, no event
    // ASSERT rather than EXPECT, because the lines below index the first event.
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0]["number"], *number);
    EXPECT_EQ(heard[0]["frame"]["width"], 700);

    // Showing it changes what is seen of it, once.
    std::vector<nlohmann::json> occlusions;
    auto occlusion = app->machine().subscribe("window.occlusionChanged", [&](const nlohmann::json& event) { occlusions.push_back(event); });
    ASSERT_TRUE(app->setWindowVisible(*number, true));
    // Asking for what already holds still succeeds; it only sends no second event.
    ASSERT_TRUE(app->setWindowVisible(*number, true));
    ASSERT_EQ(occlusions.size(), 1u);
    EXPECT_EQ(occlusions[0]["visible"], true);

    auto visible = app->mainScreenVisibleFrame();
    ASSERT_TRUE(visible);
    EXPECT_GT(visible->width, 0);
    EXPECT_GT(visible->height, 0);
}

}  // namespace
