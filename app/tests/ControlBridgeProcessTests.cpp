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

#include "platform/testing/KelvoryProcessTest.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using kelvory::testing::eventually;

namespace {

struct ControlBridgeProcessTest : kelvory::testing::KelvoryProcessTest {
    ControlBridgeProcessTest() : KelvoryProcessTest("kelvory-bridge") {}

    void SetUp() override {
        KelvoryProcessTest::SetUp();
        // A skip or return in the base SetUp ends only that function, so without this check the
        // fixture would go on to start processes for a skipped test.
        if (IsSkipped()) return;
        // A fatal assertion inside a helper returns from the helper alone; the wrapper makes SetUp
        // stop as well.
        ASSERT_NO_FATAL_FAILURE(startSimmac());
        ASSERT_NO_FATAL_FAILURE(allowControl());
    }
    // Kelvory with no window open, as these tests begin.
    void startKelvory() {
        // This method hides the base one of the same name, so the call must be qualified or it
        // would recurse.
        ASSERT_NO_FATAL_FAILURE(KelvoryProcessTest::startKelvory());
        ASSERT_NO_FATAL_FAILURE(closeMenuBarNotice());
        // The mode is polled because it need not change at the moment the notice closes. A test
        // that went on at once could still find the regular mode the notice brought.
        ASSERT_TRUE(eventually([&] { return ctlJSON({"status"})["dock"].value("mode", "") == "accessory (no Dock icon)"; },
                               patience));
    }
    // Kelvory's windows as the `windows` command describes them, with this kind.
    std::optional<json> windowOfKind(const std::string& kind) {
        // Gives the first window of the kind, or nothing when the reply isn't a list, so callers
        // can poll it while the window is still on its way.
        auto windows = ctlJSON({"windows"});
        if (!windows.is_array()) return std::nullopt;
        for (const auto& window : windows)
            if (window.value("kind", "") == kind) return window;
        return std::nullopt;
    }
    // The user moves or resizes a window.
    void placeWindow(int number, double x, double y, double width, double height) {
        // The change goes to the simulated Mac and not through Kelvory's commands, so a frame
        // reported afterwards can't be an echo of what Kelvory was told.
        ASSERT_TRUE(place.ask({{"op", "window.set"},
                               {"number", number},
                               {"frame", {{"x", x}, {"y", y}, {"width", width}, {"height", height}}}}));
    }
    // Filtered by the pid of the running Kelvory, so lines that other processes wrote to the store
    // don't count.
    std::vector<std::string> logMessages() const {
        return kelvory::testing::logMessagesIn(place.logStore(), kelvory->pid());
    }
};

// The width and height in a PNG file's header.
std::optional<std::pair<int, int>> pngSize(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    // These 24 bytes are the 8-byte signature, the first chunk's length and type (4 bytes each),
    // then the width at 16 and the height at 20. A shorter file fails the read and gives no size.
    unsigned char header[24] = {};
    if (!file.read(reinterpret_cast<char*>(header), sizeof header)) return std::nullopt;
    if (std::string(reinterpret_cast<char*>(header), 8) != "\x89PNG\r\n\x1a\n") return std::nullopt;
    // PNG stores numbers with the highest byte first: 00 00 06 46 gives 6 * 256 + 70 = 1606.
    const auto big = [&](int at) { return header[at] << 24 | header[at + 1] << 16 | header[at + 2] << 8 | header[at + 3]; };
    return std::make_pair(big(16), big(20));
}

TEST_F(ControlBridgeProcessTest, WindowsReportsTheFramesTheWindowServerHolds) {
    ASSERT_NO_FATAL_FAILURE(startKelvory());
    ASSERT_EQ(ctl({"settings", "open"}).first, 0);
    ASSERT_TRUE(place.ask({{"op", "mainmenu.choose"}, {"pid", kelvory->pid()}, {"path", {"Kelvory", "About Kelvory"}}}));
    std::optional<json> settings, about;
    // The assignment inside the condition keeps the window that ended the wait, so its number can
    // be used below without asking again.
    ASSERT_TRUE(eventually([&] { return (settings = windowOfKind("Settings")).has_value(); }, patience));
    ASSERT_TRUE(eventually([&] { return (about = windowOfKind("panel (NSPanel)")).has_value(); }, patience));

    // All eight values differ, so a report that swaps two fields or mixes up the two windows can't
    // match.
    placeWindow((*settings)["number"], 41, 52, 803, 604);
    placeWindow((*about)["number"], 215, 326, 280, 176);
    const json settingsFrame = {{"x", 41}, {"y", 52}, {"width", 803}, {"height", 604}};
    const json aboutFrame = {{"x", 215}, {"y", 326}, {"width", 280}, {"height", 176}};
    // Asked once, without polling: the new frames must be in the very next report.
    EXPECT_EQ((*windowOfKind("Settings"))["frame"], settingsFrame);
    EXPECT_EQ((*windowOfKind("panel (NSPanel)"))["frame"], aboutFrame);
}

TEST_F(ControlBridgeProcessTest, EveryOwnWindowCanBeCaptured) {
    ASSERT_NO_FATAL_FAILURE(startKelvory());
    ASSERT_EQ(ctl({"settings", "open"}).first, 0);
    ASSERT_TRUE(place.ask({{"op", "mainmenu.choose"}, {"pid", kelvory->pid()}, {"path", {"Kelvory", "About Kelvory"}}}));
    std::optional<json> about, settings;
    ASSERT_TRUE(eventually([&] { return (about = windowOfKind("panel (NSPanel)")).has_value(); }, patience));
    // Settings was asked for before the panel, so it is expected to be listed once the panel is,
    // and isn't waited for separately.
    ASSERT_TRUE((settings = windowOfKind("Settings")).has_value());

    struct Case {
        json window;
        std::string kind;
    };
    for (const auto& [window, kind] : {Case{*about, "panel (NSPanel)"}, Case{*settings, "Settings"}}) {
        // Named after the window's number, so the second capture can't be mistaken for the first
        // one's file.
        const fs::path png = root / (std::to_string(window["number"].get<int>()) + ".png");
        auto reply = ctlJSON({"screenshot", "window", std::to_string(window["number"].get<int>()), "--out", png.string()});
        // The message runs the command a second time to show its text output; gtest evaluates the
        // streamed part only when the assertion fails.
        ASSERT_TRUE(reply.is_object()) << kind << ": " << ctl({"screenshot", "window",
                                                               std::to_string(window["number"].get<int>()), "--out",
                                                               png.string()}).second;
        EXPECT_EQ(reply.value("window", ""), kind);
        // A titled window at backing scale 2, its title bar above its frame's content.
        const int width = static_cast<int>(window["frame"]["width"].get<double>() * 2);
        // The reported frame leaves out the title bar, 28 points high, so it is added before
        // scaling. A frame of 803 by 604 would give 1606 by (604 + 28) * 2 = 1264 pixels.
        const int height = static_cast<int>((window["frame"]["height"].get<double>() + 28) * 2);
        EXPECT_EQ(reply["width"], width) << kind;
        EXPECT_EQ(reply["height"], height) << kind;
        // The reply's numbers and the file's header are checked separately, so a correct reply
        // about a wrongly sized image still fails.
        EXPECT_EQ(pngSize(png), std::make_pair(width, height)) << kind;
    }
}

TEST_F(ControlBridgeProcessTest, StatusReportsTheDockPresencesModeEvenWhenTheSwitchFailed) {
    ASSERT_NO_FATAL_FAILURE(startKelvory());
    // The refusal must be in place before Settings opens, since opening the window is what sets
    // off the switch to regular.
    ASSERT_TRUE(place.ask({{"op", "app.refuseActivationPolicy"},
                           {"bundleIdentifier", "com.pomerind.kelvory"},
                           {"activationPolicy", "regular"}}));
    ASSERT_EQ(ctl({"settings", "open"}).first, 0);
    ASSERT_TRUE(eventually(
        [&] {
            // Waiting for the failed attempt matters: before it the policy is accessory anyway,
            // and the check below would pass without a switch having been tried.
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
    // The window server says accessory and the status says regular: the status gives the mode the
    // Dock presence chose, not the policy that took effect.
    EXPECT_EQ(status["dock"].value("mode", ""), "regular (Dock icon, menu bar)");

    ASSERT_EQ(ctl({"settings", "close"}).first, 0);
    // Declared outside the lambda so that the failure message can print the last reply received.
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
