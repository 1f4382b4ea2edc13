// Settings as a person works it with the pointer, the wheel and the keys alone: controls are
// found through Accessibility (as VoiceOver and UI tests find them), clicked, scrolled to and
// typed into with simmac's tool, and the effect is read back through `--ctl`.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/testing/KelvoryProcessTest.hpp"

using nlohmann::json;
using kelvory::testing::eventually;

namespace {

struct SettingsPointerProcessTest : kelvory::testing::KelvoryProcessTest {
    SettingsPointerProcessTest() : KelvoryProcessTest("kelvory-pointer") {}

    void SetUp() override {
        KelvoryProcessTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(startSimmac());
        ASSERT_NO_FATAL_FAILURE(allowControl());
        ASSERT_NO_FATAL_FAILURE(startKelvory());
        ASSERT_EQ(ctl({"settings", "open"}).first, 0);
    }
    void TearDown() override {
        quitKelvory();
        KelvoryProcessTest::TearDown();
    }

    json status() { return ctlJSON({"status"}); }
    std::optional<bool> enabled(const std::string& id) {
        for (const auto& utility : status().value("utilities", json::array()))
            if (utility.value("id", "") == id) return utility.value("enabled", false);
        return std::nullopt;
    }
    // Every utility from the `first` to before the `end` of Settings' list: its page, reached from the
    // sidebar, and its header's switch clicked off and on again. The eight are split over two cases,
    // each a fresh Kelvory, so neither needs the CPU of all eight.
    void switchesOffAndOnByClicking(std::size_t first, std::size_t end) {
        const auto utilities = status()["utilities"];
        ASSERT_GT(utilities.size(), first);
        for (std::size_t i = first; i < std::min(end, utilities.size()); ++i) {
            const auto& utility = utilities[i];
            const std::string id = utility["id"], title = utility["title"];
            SCOPED_TRACE(title);
            ASSERT_TRUE(showPage(title, id));
            const bool before = utility["enabled"];
            for (const bool want : {!before, before}) {
                ASSERT_TRUE(clickControl(title, "AXCheckBox"));
                EXPECT_TRUE(eventually([&] { return enabled(id) == want; }, patience)) << "after the click it should be " << want;
            }
        }
    }
    // Shows a page by clicking its row in the sidebar (a switched-off utility's row reads
    // "AutoRaise, Off").
    bool showPage(const std::string& title, const std::string& id) {
        std::optional<json> row;
        eventually([&] {
            for (const auto& c : kelvoryControls())
                if (c.value("role", "") == "AXRow" && (c["title"] == title || c.value("title", "").starts_with(title + ", "))) row = c;
            return row.has_value();
        }, patience);
        if (!row) return false;
        const auto [x, y] = middle((*row)["frame"]);
        if (!clickAt(x, y)) return false;
        return eventually([&] { return status()["settings"].value("page", "") == id; }, patience);
    }
    // Turns the wheel over the page a few notches at a time, each time waiting for the page to
    // take it (the control moves), until the control shows whole above the window's bottom; its
    // frame then, or none.
    std::optional<json> scrollUntilShown(const std::string& title, const std::string& role) {
        const auto content = contentFrame();
        if (!content.is_array()) return std::nullopt;
        const double bottom = content[1].get<double>() + content[3].get<double>();
        if (!pointerTo(content[0].get<double>() + content[2].get<double>() * 0.6, content[1].get<double>() + 100)) return std::nullopt;
        auto top = [&]() -> std::optional<double> {
            auto found = control(title, role);
            return found ? std::optional((*found)["frame"][1].get<double>()) : std::nullopt;
        };
        for (int notches = 0; notches < 100; ++notches) {
            auto found = control(title, role);
            if (!found) return std::nullopt;
            const auto& f = (*found)["frame"];
            if (f[1].get<double>() + f[3].get<double>() <= bottom) return f;
            const double before = f[1].get<double>();
            tool({"scroll", "-5"});
            if (!eventually([&] { return top() != before; }, std::chrono::seconds(20))) return std::nullopt;  // the page's end
        }
        return std::nullopt;
    }
    // The Settings window's content on the screen (y down): below its title bar.
    json contentFrame() {
        auto tree = place.ask({{"op", "ax.tree"}, {"app", std::to_string(kelvory->pid())}});
        for (const auto& app : (*tree)["applications"])
            for (const auto& window : app["windows"])
                if (window.value("title", "").size() && !window.value("controls", json::array()).empty()) {
                    auto f = window["frame"];
                    return json::array({f[0], f[1].get<double>() + 28, f[2], f[3].get<double>() - 28});
                }
        return nullptr;
    }
};

// Every utility's page header switch turns it off and on again, reached from the sidebar.
TEST_F(SettingsPointerProcessTest, SwitchesTheFirstFourUtilitiesOffAndOnByClicking) { switchesOffAndOnByClicking(0, 4); }
TEST_F(SettingsPointerProcessTest, SwitchesTheOtherUtilitiesOffAndOnByClicking) { switchesOffAndOnByClicking(4, 100); }

// The Fans page's "Install Helper…" lies far below the window's bottom: the wheel brings it up,
// a click asks the system to register the helper, and the user's approval enables it.
TEST_F(SettingsPointerProcessTest, ScrollsTheFansPageToInstallHelperAndInstallsIt) {
    ASSERT_TRUE(showPage("Fans", "fans"));
    const auto content = contentFrame();
    ASSERT_TRUE(content.is_array());
    const auto button = control("Install Helper\u2026", "AXButton");
    ASSERT_TRUE(button);
    EXPECT_GT((*button)["frame"][1].get<double>(), content[1].get<double>() + content[3].get<double>()) << "it starts out of sight";
    const auto settled = scrollUntilShown("Install Helper\u2026", "AXButton");
    ASSERT_TRUE(settled);
    const auto [x, y] = middle(*settled);
    ASSERT_TRUE(clickAt(x, y));
    const std::string plist = "com.pomerind.kelvory.fanhelper.plist";
    auto daemonStatus = [&] {
        auto reply = place.ask({{"op", "daemon.status"}, {"plist", plist}});
        return reply ? reply->value("status", -1) : -1;
    };
    ASSERT_TRUE(eventually([&] { return daemonStatus() == 2; }, patience)) << "registered, waiting for the user's approval";
    ASSERT_EQ(tool({"daemon", plist, "approve"}).first, 0);
    EXPECT_TRUE(eventually([&] { return daemonStatus() == 1; }, patience))
        << place.ask({{"op", "daemon.status"}, {"plist", plist}}).value_or(json()).dump();
}

// The Fans readout is switched on from its page by clicking, and a preset is picked from the
// readout's menu with the pointer.
TEST_F(SettingsPointerProcessTest, SwitchesOnTheFansReadoutAndPicksAPresetFromItsMenu) {
    ASSERT_TRUE(showPage("Fans", "fans"));
    const auto settled = scrollUntilShown("Show readout in the menu bar", "AXCheckBox");
    ASSERT_TRUE(settled);
    const auto [x, y] = middle(*settled);
    ASSERT_TRUE(clickAt(x, y));
    ASSERT_TRUE(eventually([&] { return statusButton("kelvory.fans.readout").has_value(); }, patience));
    ASSERT_TRUE(chooseFromMenu("kelvory.fans.readout", {"Full blast"}));
    EXPECT_TRUE(eventually([&] { return ctlJSON({"fans", "status"}).value("preset", "") == "Full blast"; }, patience))
        << ctlJSON({"fans", "status"}).dump();
}

// Calibrate… on the Tablet page, run as a person runs it: scrolled to and clicked, the touches
// the sheet asks for made on the trackpad, then Save clicked; the thresholds are kept.
TEST_F(SettingsPointerProcessTest, RunsTouchCalibrationFromTheTabletPage) {
    // With Accessibility granted, Menu Bar's first start shows its own page with its welcome;
    // that is over before the Tablet page is shown.
    ASSERT_EQ(tool({"trust", "on"}).first, 0);
    ASSERT_TRUE(eventually([&] {
        for (const auto& message : kelvory::testing::logMessagesIn(place.logStore(), kelvory->pid()))
            if (message.starts_with("telling the user: Welcome")) return true;
        return false;
    }, patience));
    ASSERT_EQ(ctl({"utility", "tablet", "on"}).first, 0);
    ASSERT_TRUE(eventually([&] { return enabled("tablet") == true; }, patience));
    ASSERT_TRUE(showPage("Trackpad Tablet", "tablet"));
    auto enabledButton = [&](const std::string& title) {
        std::optional<json> found;
        eventually([&] {
            found = control(title, "AXButton");
            return found && found->value("enabled", false);
        }, patience);
        return found && found->value("enabled", false);
    };
    ASSERT_TRUE(enabledButton("Calibrate\u2026")) << kelvoryControls().dump();
    auto settled = scrollUntilShown("Calibrate\u2026", "AXButton");
    ASSERT_TRUE(settled);
    auto [x, y] = middle(*settled);
    ASSERT_TRUE(clickAt(x, y));
    ASSERT_TRUE(control("Calibrate Touch", "AXStaticText")) << kelvoryControls().dump();

    // Two light holds, two light glides, two normal holds, two normal glides, as the sheet asks.
    const auto touch = [&](bool glide, double size) {
        json contact{{"id", 1}, {"from", {glide ? 0.2 : 0.5, 0.5}}, {"to", {glide ? 0.785 : 0.5, 0.5}}, {"size", size},
                     {"density", size > 0.5 ? 1.0 : 0.8}};
        const json script{{"rate", 100}, {"segments", {{{"duration", glide ? 0.4 : 0.8}, {"contacts", {contact}}}}}};
        return tool({"touch", script.dump()}).first == 0;
    };
    for (const auto& [glide, size] : std::vector<std::pair<bool, double>>{
             {false, 0.25}, {false, 0.25}, {true, 0.3}, {true, 0.3}, {false, 0.7}, {false, 0.7}, {true, 0.8}, {true, 0.8}})
        ASSERT_TRUE(touch(glide, size));
    ASSERT_TRUE(control("Done", "AXStaticText")) << kelvoryControls().dump();
    ASSERT_TRUE(enabledButton("Save")) << kelvoryControls().dump();
    settled = scrollUntilShown("Save", "AXButton");
    ASSERT_TRUE(settled);
    std::tie(x, y) = middle(*settled);
    ASSERT_TRUE(clickAt(x, y));
    EXPECT_TRUE(eventually([&] { return ctlJSON({"tablet", "calibration", "show"}).value("saved", false); }, patience))
        << ctlJSON({"tablet", "calibration", "show"}).dump();
}

// The window's bottom-right corner dragged in stops at the window's minimum size, dragged out at
// the screen's visible size; the page follows the new size.
TEST_F(SettingsPointerProcessTest, ResizingByTheCornerStopsAtTheSmallestAndLargestSize) {
    const auto frame = [&]() -> json {
        auto tree = place.ask({{"op", "ax.tree"}, {"app", std::to_string(kelvory->pid())}});
        for (const auto& app : (*tree)["applications"])
            for (const auto& window : app["windows"])
                if (!window.value("controls", json::array()).empty()) return window["frame"];
        return nullptr;
    };
    ASSERT_TRUE(eventually([&] { return frame().is_array(); }, patience));
    const auto screens = place.ask({{"op", "screens"}});
    ASSERT_TRUE(screens);
    const auto& visible = (*screens)["screens"][0]["visibleFrame"];
    struct Case {
        const char* what;
        double dx, dy;  // how far the corner is dragged
        double width, height;
    };
    for (const auto& c : {Case{"in", -2000, -2000, 700, 448},
                          Case{"out", 6000, 6000, visible["width"].get<double>(), visible["height"].get<double>()}}) {
        SCOPED_TRACE(c.what);
        auto f = frame();
        if (c.dx > 0) {
            // Moved by its title bar to the top left of the screen first, so the whole screen lies beyond its corner.
            const double top = (*screens)["screens"][0]["frame"]["height"].get<double>() - visible["y"].get<double>() -
                               visible["height"].get<double>();
            const double tx = f[0].get<double>() + 300, ty = f[1].get<double>() + 10;
            ASSERT_TRUE(clickAt(tx, ty, {"--down"}));
            ASSERT_TRUE(pointerTo(tx - f[0].get<double>() / 2, ty));
            ASSERT_TRUE(pointerTo(300 + visible["x"].get<double>(), top + 10));
            ASSERT_TRUE(clickAt(300 + visible["x"].get<double>(), top + 10, {"--up"}));
            ASSERT_TRUE(eventually([&] { return frame().is_array() && frame()[0] == visible["x"]; }, patience)) << frame().dump();
            f = frame();
        }
        const double x = f[0].get<double>() + f[2].get<double>() - 2, y = f[1].get<double>() + f[3].get<double>() - 2;
        ASSERT_TRUE(clickAt(x, y, {"--down"}));
        ASSERT_TRUE(pointerTo(x + c.dx / 2, y + c.dy / 2));
        ASSERT_TRUE(pointerTo(x + c.dx, y + c.dy));
        ASSERT_TRUE(clickAt(x + c.dx, y + c.dy, {"--up"}));
        EXPECT_TRUE(eventually([&] {
            const auto now = frame();
            return now.is_array() && now[2] == c.width && now[3] == c.height;
        }, patience)) << frame().dump();
        // The page grows and shrinks with the window: its scroll area reaches the window's right and bottom edges.
        EXPECT_TRUE(eventually([&] {
            const auto now = frame();
            if (!now.is_array()) return false;
            for (const auto& c : kelvoryControls())
                if (c.value("role", "") == "AXScrollArea" && c.value("id", "").find("settings.content") != std::string::npos) {
                    const auto& f = c["frame"];
                    return std::abs(f[0].get<double>() + f[2].get<double>() - now[0].get<double>() - now[2].get<double>()) < 2 &&
                           std::abs(f[1].get<double>() + f[3].get<double>() - now[1].get<double>() - now[3].get<double>()) < 2;
                }
            return false;
        }, patience)) << kelvoryControls().dump() << frame().dump();
    }
}

}  // namespace
