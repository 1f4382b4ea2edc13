// Starts the real simmac and Kelvory in a temporary home: the Settings window and the Dock icon,
// and a copy installed in the home's Applications folder turning launch at login on.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/testing/ProcessTesting.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using kelvory::testing::eventually;
using Child = kelvory::testing::TestChild;

namespace {

const std::string buildDir = kelvory::testing::buildDir();
const std::string simmacPath = kelvory::testing::simmacPath();
const std::string defaultsPath = buildDir + "/bin/defaults";
const fs::path builtBundle = buildDir + "/Kelvory.app";
const std::string builtKelvory = kelvory::testing::kelvoryPath();

struct SettingsDockProcessTest : ::testing::Test {
    kelvory::testing::TestHome place{"kelvory-dock"};
    const fs::path root = place.root();
    const fs::path home = place.home();
    const std::string socketPath = place.socket();
    const std::vector<std::string>& environment = place.environment;
    std::optional<Child> simmac;

    void SetUp() override {
        if (!fs::exists(simmacPath) || !fs::exists(builtKelvory)) GTEST_SKIP() << "simmac or Kelvory isn't in this build";
        ASSERT_TRUE(place.isReady());
        // Debug lines show when the Dock presence re-checks the windows.
        std::erase_if(place.environment, [](const std::string& e) { return e.starts_with("KELVORY_LOG_LEVEL="); });
        place.environment.push_back("KELVORY_LOG_LEVEL=debug");
        simmac.emplace(std::vector<std::string>{simmacPath, "serve", "--socket", socketPath}, environment);
        ASSERT_GT(simmac->pid(), 0);
        ASSERT_TRUE(eventually([&] { return ask({{"op", "ping"}}).has_value(); })) << "simmac never answered";
    }
    void TearDown() override { simmac.reset(); }

    std::optional<json> ask(const json& request) const { return place.ask(request); }

    // simmac's record of the running application with this pid.
    std::optional<json> application(pid_t pid) const {
        auto apps = ask({{"op", "apps"}});
        if (!apps) return std::nullopt;
        for (const auto& app : (*apps)["applications"])
            if (app.value("pid", 0) == pid && !app.value("terminated", false)) return app;
        return std::nullopt;
    }
    bool hasDockIcon(pid_t pid) const {
        auto dock = ask({{"op", "dock"}, {"pid", pid}});
        return dock && dock->value("icon", false);
    }
    std::optional<std::string> activationPolicy(pid_t pid) const {
        auto app = application(pid);
        if (!app) return std::nullopt;
        return app->value("activationPolicy", "");
    }
    // The number of the first titled window this process owns.
    std::optional<int> titledWindow(pid_t pid) const {
        auto windows = ask({{"op", "windows.list"}});
        if (!windows) return std::nullopt;
        for (const auto& window : windows->is_array() ? *windows : (*windows)["windows"])
            if (window.value("kCGWindowOwnerPID", 0) == pid && !window.value("kCGWindowName", "").empty())
                return window.value("kCGWindowNumber", 0);
        return std::nullopt;
    }
    int loginItemStatus() const {
        auto status = ask({{"op", "login.status"}});
        return status ? status->value("status", -1) : -1;
    }

    std::vector<std::string> logMessages(pid_t pid) const { return kelvory::testing::logMessagesIn(place.logStore(), pid); }
    bool logged(pid_t pid, std::string_view start) const {
        for (const auto& message : logMessages(pid))
            if (message.starts_with(start)) return true;
        return false;
    }

    std::pair<int, std::string> command(const std::vector<std::string>& arguments) {
        return kelvory::testing::runToEnd(arguments, environment, root / "output", true);
    }
    // `--ctl status --json` through the client at `executable`, once it answers.
    std::optional<json> status(const std::string& executable) {
        std::pair<int, std::string> answer;
        if (!eventually([&] { return (answer = command({executable, "--ctl", "status", "--json"})).first == 0; }))
            return std::nullopt;
        auto parsed = json::parse(answer.second, nullptr, false);
        if (parsed.is_discarded()) return std::nullopt;
        return parsed;
    }
    // closeAfterRecheck: the user closes the window only once the re-check that follows the
    // opening has run.
    void showThenClose(bool closeAfterRecheck);
    void quit(Child& kelvory) {
        ASSERT_EQ(::kill(kelvory.pid(), SIGTERM), 0);
        EXPECT_EQ(kelvory.waitForExit(std::chrono::seconds(60)), 0);
    }
};

// Kelvory started with --show-settings and the user closing the window after `openFor`: the
// Dock icon comes with the window and goes with it, and comes back when the user reopens Kelvory.
void SettingsDockProcessTest::showThenClose(bool closeAfterRecheck) {
    Child kelvory({builtKelvory, "--show-settings"}, environment);
    ASSERT_GT(kelvory.pid(), 0);
    const pid_t pid = kelvory.pid();

    std::optional<int> window;
    ASSERT_TRUE(eventually([&] { return (window = titledWindow(pid)).has_value(); })) << "Settings never opened";
    // Menu Bar's start shows its notice in the same window, after it opened; the user closes it later.
    ASSERT_TRUE(eventually([&] { return logged(pid, "Started servers"); }));
    ASSERT_EQ(titledWindow(pid), window);
    ASSERT_TRUE(eventually([&] { return hasDockIcon(pid); })) << "no Dock icon while Settings is open";
    EXPECT_EQ(activationPolicy(pid), "regular");
    EXPECT_TRUE(eventually([&] { return logged(pid, "A window is open: Dock icon and menu bar on (switched: true, announced: true"); }));
    if (closeAfterRecheck) {
        ASSERT_TRUE(eventually([&] { return logged(pid, "Re-checking the Dock presence: 1 counted windows"); }))
            << "the re-check after the opening never ran";
    }
    EXPECT_TRUE(hasDockIcon(pid));

    // The user clicks the window's close button.
    ASSERT_TRUE(ask({{"op", "window.close"}, {"number", *window}}).has_value());
    EXPECT_TRUE(eventually([&] { return !hasDockIcon(pid); })) << "the Dock icon stayed after Settings closed";
    EXPECT_EQ(activationPolicy(pid), "accessory");
    EXPECT_TRUE(eventually([&] { return logged(pid, "Last window closed: Dock icon and menu bar off"); }));
    EXPECT_FALSE(titledWindow(pid).has_value());

    // The user opens Kelvory again (Finder, or `open`): Settings comes back with the Dock icon.
    ASSERT_TRUE(ask({{"op", "app.launch"}, {"bundleIdentifier", "com.pomerind.kelvory"}}).has_value());
    EXPECT_TRUE(eventually([&] { return titledWindow(pid).has_value(); })) << "Settings didn't open again";
    EXPECT_TRUE(eventually([&] { return hasDockIcon(pid); })) << "no Dock icon for the reopened Settings";

    quit(kelvory);
}

TEST_F(SettingsDockProcessTest, SettingsWindowBringsTheDockIconAndClosingItTakesItAway) {
    showThenClose(false);
}

// Long after the re-check that follows an opening, only the window server's notifications
// tell the Dock presence that the window went.
TEST_F(SettingsDockProcessTest, ClosingSettingsLongAfterItOpenedTakesTheIconAway) {
    showThenClose(true);
}

TEST_F(SettingsDockProcessTest, ACopyInApplicationsTurnsLaunchAtLoginOnAtItsFirstLaunch) {
    const fs::path installed = home / "Applications/Kelvory.app";
    fs::create_directories(installed.parent_path());
    fs::copy(builtBundle, installed, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const std::string installedKelvory = (installed / "Contents/MacOS/Kelvory").string();
    ASSERT_EQ(command({defaultsPath, "write", "com.pomerind.kelvory", "allowControlFromTerminal", "-bool", "YES"}).first, 0);
    ASSERT_EQ(loginItemStatus(), 0);

    {
        Child kelvory({installedKelvory}, environment);
        ASSERT_GT(kelvory.pid(), 0);
        ASSERT_TRUE(eventually([&] { return loginItemStatus() == 1; })) << "the first launch left launch at login off";
        EXPECT_TRUE(eventually([&] { return logged(kelvory.pid(), "Launch at login is now enabled"); }));
        auto messages = logMessages(kelvory.pid());
        EXPECT_NE(std::ranges::find(messages, "Turning on launch at login (first launch from Applications)"), messages.end());

        // Only the client inside the running bundle is let in.
        auto report = status(installedKelvory);
        ASSERT_TRUE(report.has_value()) << "the installed copy's client got no status";
        EXPECT_EQ((*report)["app"].value("path", ""), installed.string());
        EXPECT_EQ((*report)["launchAtLogin"], (json{{"available", true}, {"on", true}, {"needsApproval", false}, {"note", nullptr}}));
        EXPECT_EQ(command({builtKelvory, "--ctl", "status"}).first, 3) << "a client from another bundle was let in";
        quit(kelvory);
    }
    EXPECT_EQ(command({defaultsPath, "read", "com.pomerind.kelvory", "launchAtLogin.defaultApplied"}),
              std::make_pair(0, std::string("1\n")));

    // The user turns it off; later launches leave it off.
    ASSERT_TRUE(ask({{"op", "login.unregister"}}).has_value());
    Child again({installedKelvory}, environment);
    ASSERT_GT(again.pid(), 0);
    // The status answers once start-up, which ends with the default, has run.
    auto report = status(installedKelvory);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ((*report)["launchAtLogin"].value("on", true), false);
    EXPECT_EQ(loginItemStatus(), 0);
    EXPECT_FALSE(logged(again.pid(), "Turning on launch at login"));
    quit(again);
}

}  // namespace
