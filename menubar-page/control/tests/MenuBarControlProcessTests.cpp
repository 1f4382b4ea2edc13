// `Kelvory --ctl menubar …` against a running Kelvory on a simulated Mac with a crowded menu bar,
// as a user types it: the replies, and the client's exit codes.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/testing/ProcessTesting.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using kelvory::testing::eventually;
using kelvory::testing::runToEnd;
using Child = kelvory::testing::TestChild;
using namespace std::chrono_literals;

namespace {

const std::string buildDir = kelvory::testing::buildDir();
const std::string simmacPath = kelvory::testing::simmacPath();
const std::string kelvoryPath = kelvory::testing::kelvoryPath();

struct MenuBarControlProcessTest : ::testing::Test {
    kelvory::testing::TestHome place{"kelvory-mbctl"};
    const fs::path root = place.root();
    const fs::path output = root / "output";
    std::optional<Child> simmac;
    std::optional<Child> app;

    void SetUp() override {
        if (!fs::exists(simmacPath) || !fs::exists(kelvoryPath)) GTEST_SKIP() << "simmac or Kelvory isn't in this build";
        ASSERT_TRUE(place.isReady());
        simmac.emplace(std::vector<std::string>{simmacPath, "serve", "--profile", "menu-extras", "--socket", place.socket()},
                       place.environment, root / "simmac.out");
        ASSERT_TRUE(eventually([&] { return place.ask({{"op", "ping"}}).has_value(); }, 60s)) << "simmac never answered";
        place.ask({{"op", "ax.behave"}, {"pid", 4200208}, {"hangs", false}});
        ASSERT_TRUE(place.ask({{"op", "permission.set"}, {"executable", "*"}, {"name", "accessibility"}, {"value", true}}));
        ASSERT_EQ(runToEnd({buildDir + "/bin/defaults", "write", "com.pomerind.kelvory", "allowControlFromTerminal", "-bool", "YES"},
                           place.environment, output)
                      .first,
                  0);
        app.emplace(std::vector<std::string>{kelvoryPath}, place.environment, root / "kelvory.out");
        ASSERT_TRUE(eventually([&] { return ctl({"status"}).first == 0; }, 60s)) << kelvory::testing::fileContents(root / "kelvory.out");
    }
    void TearDown() override {
        if (app && app->running()) {
            ctl({"quit"});
            if (!app->waitForExit(60s)) ::kill(app->pid(), SIGKILL);
        }
        app.reset();
        simmac.reset();
    }
    std::pair<int, std::string> ctl(std::vector<std::string> words) {
        words.insert(words.begin(), {kelvoryPath, "--ctl"});
        return runToEnd(words, place.environment, output, false);
    }
    json menubar(std::vector<std::string> words) {
        words.insert(words.begin(), "menubar");
        words.push_back("--json");
        auto [exit, text] = ctl(words);
        EXPECT_EQ(exit, 0) << text;
        return json::parse(text, nullptr, false);
    }
};

TEST_F(MenuBarControlProcessTest, AnswersWhileTheHousesAreNotRunning) {
    const auto state = menubar({"state"});
    EXPECT_EQ(state.value("running", true), false) << state;
    ASSERT_TRUE(state["houses"].is_array()) << state;
    ASSERT_FALSE(state["houses"].empty()) << state;
    EXPECT_TRUE(state["houses"][0].contains("name")) << state;
    EXPECT_TRUE(state["houses"][0].contains("symbol")) << state;

    struct Case {
        std::vector<std::string> words;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{{{"close"}, "Menu Bar is off. Turn it on with: utility menubar on"},
                                           {{"open", "1"}, "Menu Bar is off. Turn it on with: utility menubar on"},
                                           {{"click", "1"}, "Menu Bar is off. Turn it on with: utility menubar on"},
                                           {{"press", "No Such Item"}, "No Such Item"}}) {
        auto words = c.words;
        words.insert(words.begin(), "menubar");
        const auto [exit, text] = ctl(words);
        EXPECT_EQ(exit, 1) << text;
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
    }
    // Words that don't fit the declarations: the command's help, and a failed run.
    const auto [exit, text] = ctl({"menubar", "houses", "move"});
    EXPECT_EQ(exit, 1) << text;
}

TEST_F(MenuBarControlProcessTest, ListsAndPressesOtherApplicationsItems) {
    const auto items = menubar({"menu-items"});
    ASSERT_TRUE(items["items"].is_array()) << items;
    bool wifi = false;
    for (const auto& item : items["items"]) {
        EXPECT_TRUE(item.contains("spot") && item.contains("actions") && item.contains("bundleID")) << item;
        wifi = wifi || item.value("name", "") == "Wi\u2011Fi";
    }
    EXPECT_TRUE(wifi) << items;
    const auto pressed = menubar({"press", "Wi\u2011Fi"});
    EXPECT_EQ(pressed.value("pressed", ""), "Wi\u2011Fi") << pressed;
    EXPECT_EQ(pressed.value("menuOpen", false), true) << pressed;
    EXPECT_EQ(pressed.value("note", ""), "The menu stays open: press Esc to close it.") << pressed;
}

}  // namespace
