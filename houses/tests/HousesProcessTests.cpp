// The houses end to end: the shipped application against a real simmac with trust on. The first
// run puts the house buttons just right of the rightmost icon of another application, a click
// closes and opens the house in the bar, stopping writes the positions back and a restart keeps
// the divider; on a bar so crowded that the buttons stand behind the notch, closing is refused.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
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
constexpr auto patience = 60s;

struct Item {
    std::string bundleID;
    std::string name;
    std::optional<double> minX, maxX;
    double value = 0;
    double imageWidth = 0;
};

struct HousesProcessTest : ::testing::Test {
    kelvory::testing::TestHome place{"kelvory-houses"};
    const fs::path root = place.root();
    std::vector<std::string> environment = place.environment;
    const fs::path bundle = root / "Applications/Kelvory.app";
    const fs::path output = root / "output";
    std::unique_ptr<Child> server;
    std::unique_ptr<Child> app;

    void SetUp() override {
        if (!fs::exists(simmacPath) || !fs::exists(buildDir + "/Kelvory.app"))
            GTEST_SKIP() << "simmac or Kelvory isn't in this build";
        ASSERT_TRUE(place.isReady());
        ::chmod(root.c_str(), 0755);
        fs::create_directories(bundle.parent_path());
        // Hard links: the bundle is large, and the disk is shared.
        fs::copy(buildDir + "/Kelvory.app", bundle,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks | fs::copy_options::create_hard_links);
    }
    void TearDown() override {
        if (HasFailure() && app)
            std::fprintf(stderr, "Kelvory's output:\n%s\n", kelvory::testing::fileContents(root / "kelvory.out").c_str());
        stopKelvory();
    }

    std::string kelvory() const { return (bundle / "Contents/MacOS/Kelvory").string(); }
    std::pair<int, std::string> ctl(std::vector<std::string> words) {
        words.insert(words.begin(), {kelvory(), "--ctl"});
        return runToEnd(words, environment, output, false);
    }
    void startMac(const std::string& profile) {
        server = std::make_unique<Child>(
            std::vector<std::string>{simmacPath, "serve", "--profile", profile, "--socket", place.socket()}, environment,
            root / "simmac.out");
        ASSERT_TRUE(eventually([&] { return place.ask({{"op", "ping"}}).has_value(); }, patience));
        ASSERT_TRUE(place.ask({{"op", "permission.set"}, {"executable", "*"}, {"name", "accessibility"}, {"value", true}}));
        ASSERT_EQ(runToEnd({buildDir + "/bin/defaults", "write", "com.pomerind.kelvory", "allowControlFromTerminal", "-bool",
                            "YES"},
                           environment, output)
                      .first,
                  0);
    }
    void startKelvory() {
        app = std::make_unique<Child>(std::vector<std::string>{kelvory()}, environment, root / "kelvory.out");
        ASSERT_GT(app->pid(), 0);
    }
    void stopKelvory() {
        if (!app || !app->running()) return;
        ctl({"quit"});
        if (!app->waitForExit(patience)) ::kill(app->pid(), SIGKILL);
    }

    std::vector<Item> bar() {
        std::vector<Item> items;
        auto shown = place.ask({{"op", "statusbar"}});
        if (!shown) return items;
        for (const auto& entry : shown->value("items", json::array())) {
            Item item{entry.value("bundleIdentifier", ""), entry.value("autosaveName", ""), {}, {}, entry.value("value", 0.0),
                      entry.value("imageWidth", 0.0)};
            if (entry["frame"].is_object()) {
                item.minX = entry["frame"]["x"].get<double>();
                item.maxX = *item.minX + entry["frame"]["width"].get<double>();
            }
            items.push_back(item);
        }
        return items;
    }
    std::optional<Item> ours(const std::string& prefix) {
        for (const auto& item : bar())
            if (item.bundleID == "com.pomerind.kelvory" && item.name.starts_with(prefix)) return item;
        return std::nullopt;
    }
    int buttonsID() {
        auto shown = place.ask({{"op", "statusbar"}});
        for (const auto& entry : shown->value("items", json::array()))
            if (entry.value("autosaveName", "") == "kelvory.buttons") return entry["item"].get<int>();
        return 0;
    }
    // Other applications' icons left of the buttons (some at least): whether all of them are
    // hidden, or all shown.
    bool othersLeftOfButtons(bool hidden) {
        auto buttons = ours("kelvory.buttons");
        if (!buttons || !buttons->minX) return false;
        int counted = 0;
        for (const auto& item : bar()) {
            if (item.bundleID == "com.pomerind.kelvory" || !item.minX || item.value <= buttons->value) continue;
            ++counted;
            if ((*item.maxX <= 0) != hidden) return false;
        }
        return counted > 0;
    }
    std::optional<json> defaultsValue(const std::string& key) {
        auto [exit, text] = runToEnd({buildDir + "/bin/defaults", "read", "com.pomerind.kelvory", key}, environment, output);
        if (exit != 0) return std::nullopt;
        return json(text);
    }
    bool logged(const std::string& text) {
        for (const auto& message : kelvory::testing::logMessagesIn(place.logStore(), app->pid()))
            if (message.find(text) != std::string::npos) return true;
        return false;
    }
    void click() {
        ASSERT_TRUE(place.ask({{"op", "menu.open"}, {"item", buttonsID()}}));
    }
};

TEST_F(HousesProcessTest, TheFirstRunPlacesTheButtonsAClickHidesAndShowsTheHouseAndARestartKeepsTheDivider) {
    startMac("laptop-14");
    startKelvory();
    ASSERT_TRUE(eventually([&] { return logged("starting spot confirmed at "); }, patience))
        << kelvory::testing::fileContents(root / "kelvory.out");
    ASSERT_TRUE(logged("Welcome to Kelvory."));

    // Right of the rightmost icon of another application, left of Control Center's.
    const auto buttons = ours("kelvory.buttons");
    ASSERT_TRUE(buttons && buttons->minX);
    std::optional<Item> left;
    std::optional<Item> right;
    for (const auto& item : bar()) {
        if (!item.minX || item.bundleID == "com.pomerind.kelvory") continue;
        const double mid = (*item.minX + *item.maxX) / 2;
        const bool apple = item.bundleID == "com.apple.controlcenter" || item.bundleID == "com.apple.systemuiserver";
        if (!apple && mid >= 50 && *item.maxX <= *buttons->minX + 4) left = item;
        if (apple && !right && *item.minX >= *buttons->maxX - 4) right = item;
    }
    ASSERT_TRUE(left && right);
    EXPECT_EQ(left->bundleID, "com.apple.Spotlight");
    EXPECT_EQ(right->name, "WiFi");
    for (const auto& item : bar()) {
        if (item.bundleID != "com.pomerind.kelvory" && item.minX && item.value > buttons->value) {
            EXPECT_LT(*item.maxX, *buttons->minX + 4) << item.name << " stands right of the buttons";
        }
    }
    EXPECT_TRUE(othersLeftOfButtons(false)) << "every house is open";
    EXPECT_EQ(buttons->imageWidth, 21) << "one glyph";
    const auto shot = root / "bar.png";
    ASSERT_EQ(runToEnd({simmacPath, "screenshot", "--out", shot.string()}, environment, output).first, 0);
    EXPECT_GT(fs::file_size(shot), 0u);
    const auto divider = ours("kelvory.divider.");
    ASSERT_TRUE(divider);

    // A click closes the house and hides its icons; the next opens it again.
    click();
    EXPECT_TRUE(eventually([&] { return othersLeftOfButtons(true); }, patience));
    EXPECT_TRUE(eventually([&] { return logged("after closing to level 0"); }, patience));
    click();
    EXPECT_TRUE(eventually([&] { return othersLeftOfButtons(false); }, patience));

    // Stopping writes the positions back; the next start keeps the divider and the placement.
    stopKelvory();
    const auto saved = defaultsValue("NSStatusItem Preferred Position kelvory.buttons");
    ASSERT_TRUE(saved);
    startKelvory();
    ASSERT_TRUE(eventually([&] { return ours("kelvory.buttons").has_value() && ours("kelvory.divider.").has_value(); }, patience));
    EXPECT_EQ(ours("kelvory.divider.")->name, divider->name);
    EXPECT_EQ(ours("kelvory.buttons")->value, buttons->value);
    EXPECT_FALSE(logged("starting spot")) << "placed once only";
}

TEST_F(HousesProcessTest, WithTheButtonsBehindTheNotchClosingIsRefusedWithTheReason) {
    startMac("laptop-crowded");
    startKelvory();
    ASSERT_TRUE(eventually([&] { return logged("Welcome to Kelvory."); }, patience))
        << kelvory::testing::fileContents(root / "kelvory.out");
    const auto buttons = ours("kelvory.buttons");
    ASSERT_TRUE(buttons && buttons->minX);
    EXPECT_LT(*buttons->minX, 856) << "behind the notch";

    click();
    EXPECT_TRUE(eventually([&] { return logged("The house buttons ended up behind the notch, where they can't be clicked"); },
                           patience));
    for (const auto& item : bar()) {
        if (item.minX) {
            EXPECT_GT(*item.maxX, 0) << item.name << " was hidden";
        }
    }
}

TEST_F(HousesProcessTest, OnABarThatNeverSettlesTheFirstRunIsNotCheckedButStillWelcomes) {
    const auto profile = root / "restless.json";
    std::ofstream(profile) << json{{"basedOn", "laptop-14"}, {"statusBar", {{"neverSettles", true}}}}.dump();
    startMac(profile.string());
    startKelvory();
    ASSERT_TRUE(eventually([&] { return logged("starting spot not checked (attempt 1): "); }, patience))
        << kelvory::testing::fileContents(root / "kelvory.out");
    EXPECT_TRUE(eventually([&] { return logged("Welcome to Kelvory."); }, patience));
    EXPECT_FALSE(logged("starting spot confirmed"));
    EXPECT_FALSE(logged("trying again"));
}

}  // namespace
