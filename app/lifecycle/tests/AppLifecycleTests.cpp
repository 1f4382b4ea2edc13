#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/lifecycle/AppDelegate.hpp"
#include "app/lifecycle/AppLifecycle.hpp"
#include "app/lifecycle/tests/LifecycleFakes.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/oslog/LogCapture.hpp"

namespace kelvory {
namespace {

using testing::Calls;
using testing::CountingWindow;
using testing::QuietApplication;
using testing::RecordingUtility;

struct NoLoginItems : LoginItemService {
    LoginItemStatus status() const override { return LoginItemStatus::notRegistered; }
    std::expected<void, LoginItemError> registerItem() override { return {}; }
    std::expected<void, LoginItemError> unregisterItem() override { return {}; }
};

struct RecordingControl : ControlServiceLink {
    Calls& calls;
    explicit RecordingControl(Calls& c) : calls(c) {}
    void start() override { calls.push_back("control start"); }
    void stop() override { calls.push_back("control stop"); }
};

class AppLifecycleTest : public ::testing::Test {
protected:
    LogCapture log;
    TestDispatch dispatch;
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    Calls calls;
    int shown = 0;
    int terminations = 0;
    std::vector<int> exits;

    std::unique_ptr<AppLifecycle> make(std::vector<std::string> arguments = {"Kelvory"}) {
        std::vector<std::shared_ptr<KelvoryUtility>> utilities;
        for (auto [id, on] : std::vector<std::pair<std::string, bool>>{{"menubar", true}, {"fans", true}, {"autoraise", false}, {"servers", true}})
            utilities.push_back(std::make_shared<RecordingUtility>(id, on, calls));
        return std::make_unique<AppLifecycle>(AppLifecycle::Environment{
            .mainQueue = dispatch.mainQueue(),
            .watchdogQueue = dispatch.makeSerialQueue("watchdog"),
            .defaults = defaults.get(),
            .utilities = utilities,
            .application = std::make_shared<QuietApplication>(),
            .settings = {.makeWindow = [this](const SettingsWindowSpec&) { return std::make_unique<CountingWindow>(shown); },
                         .activate = [] {}},
            .loginItems = std::make_shared<NoLoginItems>(),
            .eligibility = LaunchAtLoginEligibility::notInApplications("~/Downloads"),
            .isDevelopmentBuild = false,
            .control = std::make_shared<RecordingControl>(calls),
            .arguments = std::move(arguments),
            .terminate = [this] { ++terminations; },
            .exitProcess = [this](int status) { exits.push_back(status); },
            .takeOverSignals = false,
            .startUpdater = [this] { calls.push_back("updater start"); }});
    }
};

TEST_F(AppLifecycleTest, StartRunsTheStepsInOrderAndStartsSwitchedOnUtilities) {
    auto lifecycle = make();
    lifecycle->start(false, false);
    dispatch.runUntilIdle();
    EXPECT_EQ(calls, (Calls{"updater start", "control start", "start menubar", "start fans", "start servers"}));
    EXPECT_EQ(shown, 0);  // Menu Bar on, not asked: no Settings
}

struct SettingsCase {
    const char* name;
    bool menuBarOn;
    bool atLogin;
    bool replaced;
    bool asked;
    bool shows;
    const char* page;  // the selected page afterwards; "" for the stored one
};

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
        defaults->set(c.menuBarOn, UtilityRegistry::enabledKey("menubar"));
        shown = 0;
        auto lifecycle = make(c.asked ? std::vector<std::string>{"Kelvory", "--show-settings"} : std::vector<std::string>{"Kelvory"});
        lifecycle->start(c.replaced, c.atLogin);
        dispatch.runUntilIdle();
        EXPECT_EQ(shown > 0, c.shows);
        if (*c.page) {
            EXPECT_EQ(lifecycle->settings().model().selection(), c.page);
        }
    }
}

TEST_F(AppLifecycleTest, QuitStopsInReverseOrderTerminatesOnceAndArmsOneWatchdog) {
    auto lifecycle = make();
    lifecycle->start(false, false);
    dispatch.runUntilIdle();
    calls.clear();

    lifecycle->onSignal(15);
    EXPECT_EQ(calls, (Calls{"stop servers", "stop fans", "stop menubar"}));
    EXPECT_EQ(terminations, 1);
    EXPECT_TRUE(lifecycle->quitting());
    lifecycle->quit();
    EXPECT_EQ(terminations, 1);

    dispatch.fastForwardBy(1.9);
    EXPECT_TRUE(exits.empty());
    dispatch.fastForwardBy(0.2);
    EXPECT_EQ(exits, (std::vector<int>{0}));
    EXPECT_TRUE(log.contains("Received signal 15"));
    EXPECT_TRUE(log.contains("Quit didn't complete in 2 s; exiting"));
}

TEST_F(AppLifecycleTest, TerminationStopsTheControlServiceFirst) {
    auto lifecycle = make();
    lifecycle->start(false, false);
    calls.clear();
    lifecycle->applicationWillTerminate();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "control stop");
}

struct DiagnosticsCase {
    std::vector<std::string> arguments;
    std::optional<std::string> report;
    std::optional<std::string> probe;
    int watchdog;
};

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
        if (!request) continue;
        EXPECT_EQ(request->reportPath, *c.report);
        EXPECT_EQ(request->probePath, c.probe);
        EXPECT_EQ(request->watchdogSeconds, c.watchdog);
    }
}

TEST(AppDelegateTest, DiagnosticsRunWritesAnHonestReportAndTerminatesWithoutAGuard) {
    const auto folder = std::filesystem::temp_directory_path() / ("kelvory-delegate-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto report = (folder / "report.txt").string();
    int terminations = 0;
    bool guardMade = false;
    AppDelegate delegate({.arguments = {"Kelvory", "--diagnose", report},
                          .temporaryDirectory = folder.string() + "/",
                          .makeInstance = [&](std::function<void()>) { guardMade = true; return std::shared_ptr<SingleInstance>(); },
                          .makeLifecycle = nullptr,
                          .launchedAsLoginItem = nullptr,
                          .terminate = [&] { ++terminations; }});
    delegate.applicationDidFinishLaunching();
    EXPECT_FALSE(guardMade);
    EXPECT_EQ(terminations, 1);
    std::ifstream file(report);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(AppDelegate::diagnosticsNotBuiltText), std::string::npos);
    EXPECT_FALSE(delegate.applicationShouldHandleReopen(false));
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kelvory
