// The real simmac, Kelvory and `Kelvory --ctl tablet`, with touches played by `simmac touch`.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/testing/ProcessTesting.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using kelvory::testing::eventually;
using kelvory::testing::runToEnd;
using Child = kelvory::testing::TestChild;

namespace {

constexpr auto patience = std::chrono::seconds(60);
const std::string buildDir = kelvory::testing::buildDir();

struct TabletProcessTest : ::testing::Test {
    kelvory::testing::TestHome place{"kelvory-tablet"};
    fs::path root = place.root();
    std::vector<std::string> environment = place.environment;
    std::unique_ptr<Child> simmac, kelvory;

    void SetUp() override {
        if (!fs::exists(kelvory::testing::simmacPath()) || !fs::exists(kelvory::testing::kelvoryPath()))
            GTEST_SKIP() << "simmac or Kelvory isn't in this build";
        ASSERT_TRUE(place.isReady());
        ASSERT_EQ(defaults({"write", "com.pomerind.kelvory", "allowControlFromTerminal", "-bool", "YES"}), 0);
        simmac = std::make_unique<Child>(std::vector<std::string>{kelvory::testing::simmacPath(), "serve", "--socket", place.socket()},
                                         environment, root / "simmac.log");
        ASSERT_TRUE(eventually([&] { return place.ask({{"id", 1}, {"op", "ping"}}).has_value(); }, patience));
        ASSERT_EQ(tool({"trust", "on"}).first, 0);
        kelvory = std::make_unique<Child>(std::vector<std::string>{kelvory::testing::kelvoryPath()}, environment, root / "kelvory.log");
        ASSERT_TRUE(eventually([&] { return ctl({"status"}).first == 0; }, patience)) << ctl({"status"}).second;
    }

    int defaults(std::vector<std::string> words) {
        words.insert(words.begin(), buildDir + "/bin/defaults");
        return runToEnd(words, environment, root / "defaults.out").first;
    }
    std::pair<int, std::string> tool(std::vector<std::string> words) {
        words.insert(words.begin(), kelvory::testing::simmacPath());
        return runToEnd(words, environment, root / "tool.out", true);
    }
    std::pair<int, std::string> ctl(std::vector<std::string> words) {
        words.insert(words.begin(), {kelvory::testing::kelvoryPath(), "--ctl"});
        return runToEnd(words, environment, root / "ctl.out");
    }
    json status() {
        auto [code, text] = runToEnd({kelvory::testing::kelvoryPath(), "--ctl", "tablet", "status", "--json"}, environment,
                                     root / "status.out", true);
        if (code != 0) return json();
        auto reply = json::parse(text, nullptr, false);
        return reply.is_discarded() ? json() : reply;
    }
    // The pen events Kelvory posted, oldest first: types.
    std::vector<int> penEvents() {
        std::vector<int> types;
        auto events = place.ask({{"op", "events"}, {"last", 1000}});
        if (!events) return types;
        for (const auto& line : *events)
            if (line["origin"].is_number() && line["cgEvent"]["fields"].contains("42")) types.push_back(line["cgEvent"]["type"].get<int>());
        return types;
    }
    bool touch(std::vector<std::string> words) {
        words.insert(words.begin(), "touch");
        return tool(words).first == 0;
    }
    bool statusSays(std::initializer_list<const char*> path, const json& value) {
        return eventually([&] {
            json at = status();
            for (const char* key : path) {
                if (!at.is_object() || !at.contains(key)) return false;
                at = at[key];
            }
            return at == value;
        }, patience);
    }
};

TEST_F(TabletProcessTest, DrawsAStrokeAndEscEndsDrawing) {
    EXPECT_EQ(status()["utility running"], false) << "off by default";
    ASSERT_EQ(ctl({"utility", "tablet", "on"}).first, 0);
    ASSERT_TRUE(statusSays({"trackpad", "reading"}, true));

    auto refused = ctl({"tablet", "drawing", "start"});
    EXPECT_EQ(refused.first, 1);
    EXPECT_NE(refused.second.find("Touch the trackpad once, then try again."), std::string::npos) << refused.second;

    ASSERT_TRUE(touch({"tap", "0.5", "0.5"}));
    ASSERT_TRUE(statusSays({"trackpad", "layout verified"}, true));
    auto started = ctl({"tablet", "drawing", "start"});
    ASSERT_EQ(started.first, 0) << started.second;
    EXPECT_NE(started.second.find("on"), std::string::npos);
    ASSERT_TRUE(eventually([&] {
        auto events = penEvents();
        return std::find(events.begin(), events.end(), 24) != events.end();
    }, patience)) << "a proximity event from KVPEN1";
    auto events = place.ask({{"op", "events"}, {"last", 1000}});
    bool sawDevice = false;
    for (const auto& line : *events)
        if (line["cgEvent"]["type"] == 24) sawDevice = line["cgEvent"]["fields"]["31"] == 0x4B5650454E31;
    EXPECT_TRUE(sawDevice);
    // Drawing mode holds a process activity while it lasts.
    auto reasons = [&] {
        std::vector<std::string> out;
        if (auto list = place.ask({{"op", "activities"}}); list && list->is_array())
            for (const auto& a : *list) out.push_back(a.value("reason", ""));
        return out;
    };
    EXPECT_EQ(reasons(), std::vector<std::string>{"Trackpad Tablet drawing mode"});

    ASSERT_TRUE(touch({"stroke", "0.3", "0.5", "0.6", "0.5", "0.95"}));
    ASSERT_TRUE(eventually([&] {
        auto types = penEvents();
        auto down = std::find(types.begin(), types.end(), 1);
        auto drag = std::find(down, types.end(), 6);
        return down != types.end() && drag != types.end() && std::find(drag, types.end(), 2) != types.end();
    }, patience)) << "down, drag and up";

    ASSERT_EQ(tool({"hotkey", "press", "53"}).first, 0);
    ASSERT_TRUE(statusSays({"drawing mode", "last exit"}, "escape"));
    EXPECT_TRUE(reasons().empty());
    EXPECT_EQ(status()["pointer"]["detached"], false);
    EXPECT_EQ(status()["event tap installed"], false);

    // Accessibility withdrawn while drawing.
    ASSERT_EQ(ctl({"tablet", "drawing", "start"}).first, 0);
    ASSERT_EQ(tool({"trust", "off"}).first, 0);
    ASSERT_TRUE(statusSays({"drawing mode", "last exit"}, "accessibilityLost"));
}

TEST_F(TabletProcessTest, TheEdgeSwipeTogglesAndACorruptFrameBreaksTheLayout) {
    ASSERT_EQ(ctl({"utility", "tablet", "on"}).first, 0);
    ASSERT_TRUE(statusSays({"trackpad", "reading"}, true));
    ASSERT_TRUE(touch({"swipe"}));
    ASSERT_TRUE(statusSays({"drawing mode", "on"}, true));
    EXPECT_EQ(status()["drawing mode"]["last start"], "swipe");
    ASSERT_TRUE(touch({"swipe"}));
    ASSERT_TRUE(statusSays({"drawing mode", "last exit"}, "edgeSwipe"));

    ASSERT_TRUE(touch({"corrupt"}));
    ASSERT_TRUE(statusSays({"trackpad", "layout broken"}, true));
    EXPECT_EQ(status()["problem"],
              "This version of macOS reports trackpad touches differently. The Trackpad Tablet is off until Kelvory is updated.");
    auto refused = ctl({"tablet", "drawing", "start"});
    EXPECT_EQ(refused.first, 1);
    EXPECT_NE(refused.second.find("Drawing mode is off until Kelvory is updated."), std::string::npos) << refused.second;
}

TEST_F(TabletProcessTest, HapticsAndThePage) {
    ASSERT_EQ(ctl({"utility", "tablet", "on"}).first, 0);
    auto start = ctl({"tablet", "haptic", "test", "start"});
    ASSERT_EQ(start.first, 0) << start.second;
    EXPECT_NE(start.second.find("trackpad actuator"), std::string::npos) << start.second;
    auto grain = ctl({"tablet", "haptic", "test", "grain"});
    ASSERT_EQ(grain.first, 0) << grain.second;
    auto actuations = place.ask({{"op", "trackpad.actuations"}});
    ASSERT_TRUE(actuations);
    EXPECT_GT(actuations->size(), 5u);

    auto page = ctl({"screenshot", "settings", "tablet", "--out", (root / "tablet.png").string()});
    ASSERT_EQ(page.first, 0) << page.second;
    EXPECT_GT(fs::file_size(root / "tablet.png"), 1000u);
}

}  // namespace
