// Starts the real simmac and Kelvory in a temporary home and asks about Kelvory's own windows
// with `Kelvory --ctl`: what the commands report is what the window server and the Dock
// presence of the running application hold.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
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
const std::string kelvoryPath = kelvory::testing::kelvoryPath();
constexpr auto patience = std::chrono::seconds(60);

struct ControlBridgeProcessTest : ::testing::Test {
    kelvory::testing::TestHome place{"kelvory-bridge"};
    const fs::path root = place.root();
    const std::vector<std::string>& environment = place.environment;
    std::optional<Child> simmac;
    std::optional<Child> kelvory;

    void SetUp() override {
        if (!fs::exists(simmacPath) || !fs::exists(kelvoryPath)) GTEST_SKIP() << "simmac or Kelvory isn't in this build";
        ASSERT_TRUE(place.isReady());
        simmac.emplace(std::vector<std::string>{simmacPath, "serve", "--socket", place.socket()}, environment);
        ASSERT_GT(simmac->pid(), 0);
        ASSERT_TRUE(eventually([&] { return place.ask({{"op", "ping"}}).has_value(); }, patience)) << "simmac never answered";
        ASSERT_EQ(kelvory::testing::runToEnd({buildDir + "/bin/defaults", "write", "com.pomerind.kelvory",
                                              "allowControlFromTerminal", "-bool", "YES"},
                                             environment, root / "output")
                      .first,
                  0);
    }
    void TearDown() override {
        kelvory.reset();
        simmac.reset();
    }

    // Starts Kelvory and waits until its control answers.
    void startKelvory() {
        kelvory.emplace(std::vector<std::string>{kelvoryPath}, environment);
        ASSERT_GT(kelvory->pid(), 0);
        ASSERT_TRUE(eventually([&] { return place.listsKelvory(kelvory->pid()); }, patience));
        ASSERT_TRUE(eventually([&] { return ctl({"status"}).first == 0; }, patience)) << "control never answered";
    }
    std::pair<int, std::string> ctl(std::vector<std::string> words) {
        words.insert(words.begin(), {kelvoryPath, "--ctl"});
        return kelvory::testing::runToEnd(words, environment, root / "ctl-output", true);
    }
    // The JSON a command prints, or null when it failed.
    json ctlJSON(std::vector<std::string> words) {
        words.push_back("--json");
        auto [exit, shown] = ctl(words);
        if (exit != 0) return nullptr;
        return json::parse(shown, nullptr, false);
    }
    // Kelvory's windows as the `windows` command describes them, with this kind.
    std::optional<json> windowOfKind(const std::string& kind) {
        auto windows = ctlJSON({"windows"});
        if (!windows.is_array()) return std::nullopt;
        for (const auto& window : windows)
            if (window.value("kind", "") == kind) return window;
        return std::nullopt;
    }
    // The user moves or resizes a window.
    void placeWindow(int number, double x, double y, double width, double height) {
        ASSERT_TRUE(place.ask({{"op", "window.set"},
                               {"number", number},
                               {"frame", {{"x", x}, {"y", y}, {"width", width}, {"height", height}}}}));
    }
    std::vector<std::string> logMessages() const {
        return kelvory::testing::logMessagesIn(place.logStore(), kelvory->pid());
    }
};

// The width and height in a PNG file's header.
std::optional<std::pair<int, int>> pngSize(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    unsigned char header[24] = {};
    if (!file.read(reinterpret_cast<char*>(header), sizeof header)) return std::nullopt;
    if (std::string(reinterpret_cast<char*>(header), 8) != "\x89PNG\r\n\x1a\n") return std::nullopt;
    const auto big = [&](int at) { return header[at] << 24 | header[at + 1] << 16 | header[at + 2] << 8 | header[at + 3]; };
    return std::make_pair(big(16), big(20));
}

TEST_F(ControlBridgeProcessTest, WindowsReportsTheFramesTheWindowServerHolds) {
    ASSERT_NO_FATAL_FAILURE(startKelvory());
    ASSERT_EQ(ctl({"settings", "open"}).first, 0);
    ASSERT_TRUE(place.ask({{"op", "mainmenu.choose"}, {"pid", kelvory->pid()}, {"path", {"Kelvory", "About Kelvory"}}}));
    std::optional<json> settings, about;
    ASSERT_TRUE(eventually([&] { return (settings = windowOfKind("Settings")).has_value(); }, patience));
    ASSERT_TRUE(eventually([&] { return (about = windowOfKind("panel (NSPanel)")).has_value(); }, patience));

    placeWindow((*settings)["number"], 41, 52, 803, 604);
    placeWindow((*about)["number"], 215, 326, 280, 176);
    const json settingsFrame = {{"x", 41}, {"y", 52}, {"width", 803}, {"height", 604}};
    const json aboutFrame = {{"x", 215}, {"y", 326}, {"width", 280}, {"height", 176}};
    EXPECT_EQ((*windowOfKind("Settings"))["frame"], settingsFrame);
    EXPECT_EQ((*windowOfKind("panel (NSPanel)"))["frame"], aboutFrame);
}

TEST_F(ControlBridgeProcessTest, EveryOwnWindowCanBeCaptured) {
    ASSERT_NO_FATAL_FAILURE(startKelvory());
    ASSERT_EQ(ctl({"settings", "open"}).first, 0);
    ASSERT_TRUE(place.ask({{"op", "mainmenu.choose"}, {"pid", kelvory->pid()}, {"path", {"Kelvory", "About Kelvory"}}}));
    std::optional<json> about, settings;
    ASSERT_TRUE(eventually([&] { return (about = windowOfKind("panel (NSPanel)")).has_value(); }, patience));
    ASSERT_TRUE((settings = windowOfKind("Settings")).has_value());

    struct Case {
        json window;
        std::string kind;
    };
    for (const auto& [window, kind] : {Case{*about, "panel (NSPanel)"}, Case{*settings, "Settings"}}) {
        const fs::path png = root / (std::to_string(window["number"].get<int>()) + ".png");
        auto reply = ctlJSON({"screenshot", "window", std::to_string(window["number"].get<int>()), "--out", png.string()});
        ASSERT_TRUE(reply.is_object()) << kind << ": " << ctl({"screenshot", "window",
                                                               std::to_string(window["number"].get<int>()), "--out",
                                                               png.string()}).second;
        EXPECT_EQ(reply.value("window", ""), kind);
        // A titled window at backing scale 2, its title bar above its frame's content.
        const int width = static_cast<int>(window["frame"]["width"].get<double>() * 2);
        const int height = static_cast<int>((window["frame"]["height"].get<double>() + 28) * 2);
        EXPECT_EQ(reply["width"], width) << kind;
        EXPECT_EQ(reply["height"], height) << kind;
        EXPECT_EQ(pngSize(png), std::make_pair(width, height)) << kind;
    }
}

TEST_F(ControlBridgeProcessTest, StatusReportsTheDockPresencesModeEvenWhenTheSwitchFailed) {
    ASSERT_NO_FATAL_FAILURE(startKelvory());
    ASSERT_TRUE(place.ask({{"op", "app.refuseActivationPolicy"},
                           {"bundleIdentifier", "com.pomerind.kelvory"},
                           {"activationPolicy", "regular"}}));
    ASSERT_EQ(ctl({"settings", "open"}).first, 0);
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& message : logMessages())
                if (message.starts_with("A window is open: Dock icon and menu bar on (switched: false")) return true;
            return false;
        },
        patience))
        << "the Dock presence never tried to switch";
    auto app = place.ask({{"op", "app.get"}, {"pid", kelvory->pid()}});
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(app->value("activationPolicy", ""), "accessory") << "the window server kept the policy";

    auto status = ctlJSON({"status"});
    ASSERT_TRUE(status.is_object());
    EXPECT_EQ(status["dock"].value("mode", ""), "regular (Dock icon, menu bar)");

    ASSERT_EQ(ctl({"settings", "close"}).first, 0);
    json closed;
    EXPECT_TRUE(eventually(
        [&] {
            closed = ctlJSON({"status"});
            return closed.is_object() && closed["dock"]["mode"] == "accessory (no Dock icon)";
        },
        patience))
        << closed.dump();
}

}  // namespace
