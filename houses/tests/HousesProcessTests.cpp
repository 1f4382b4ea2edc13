// The houses end to end: the shipped application against a real simmac with trust on. The first
// run puts the house buttons just right of the rightmost icon of another application, a click
// closes and opens the house in the bar, stopping writes the positions back and a restart keeps
// the divider; on a bar so crowded that the buttons stand behind the notch, closing is refused;
// while Settings › Menu Bar arranges the houses, the dividers show as markers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/testing/KelvoryProcessTest.hpp"
#include "platform/testing/ProcessTesting.hpp"
#include "platform/ui/Renderer.hpp"

using nlohmann::json;
using kelvory::testing::eventually;

namespace {

struct Item {
    std::string bundleID;
    std::string name;
    std::optional<double> minX, maxX;
    double value = 0;
    double imageWidth = 0;
};

// Kelvory runs from its own copy of the bundle, installed in the home's Applications folder.
struct HousesProcessTest : kelvory::testing::KelvoryProcessTest {
    HousesProcessTest() : KelvoryProcessTest("kelvory-houses") {}

    void SetUp() override {
        KelvoryProcessTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(installBundle());
    }

    // simmac with this profile, Accessibility granted to every process, Kelvory's control allowed.
    void startMac(const std::string& profile) {
        ASSERT_NO_FATAL_FAILURE(startSimmac({"--profile", profile}));
        ASSERT_TRUE(place.ask({{"op", "permission.set"}, {"executable", "*"}, {"name", "accessibility"}, {"value", true}}));
        ASSERT_NO_FATAL_FAILURE(allowControl());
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
    std::optional<std::string> defaultsValue(const std::string& key) {
        auto [exit, text] = run({kelvory::testing::buildDir() + "/bin/defaults", "read", "com.pomerind.kelvory", key});
        if (exit != 0) return std::nullopt;
        return text;
    }
    // The first start shows its welcome in Settings › Menu Bar, which arranges the houses while
    // it is open (every house open, the glyph drawn at once): a test of the buttons closes it
    // once arranging has begun, and waits for arranging to end.
    void closeWelcome() {
        json state;
        ASSERT_TRUE(eventually([&] { return (state = menubarState()).value("arranging", false); }, patience)) << state;
        ASSERT_NO_FATAL_FAILURE(closeMenuBarNotice());
        ASSERT_TRUE(eventually([&] { return !(state = menubarState()).value("arranging", true); }, patience)) << state;
    }
    void click() {
        const auto buttons = statusItem("kelvory.buttons");
        ASSERT_TRUE(buttons.is_object()) << "no house buttons";
        ASSERT_TRUE(place.ask({{"op", "menu.open"}, {"item", buttons.value("item", 0)}}));
    }

    static std::string pagePhase(const json& state) {
        return state.value("settingsPage", json::object()).value("phase", "");
    }
    json menubarState() {
        const auto state = ctlJSON({"menubar", "state"});
        return state.is_object() ? state : json::object();
    }
    json statusItem(const std::string& autosaveName) {
        if (const auto bar = place.ask({{"op", "statusbar"}}))
            for (const auto& item : bar->value("items", json::array()))
                if (item.value("autosaveName", "") == autosaveName) return item;
        return nullptr;
    }
    // simmac's record of each house's divider, in house order, with the house's name; empty
    // when one is missing from the bar.
    std::vector<std::pair<std::string, json>> dividers(const json& state) {
        std::vector<std::pair<std::string, json>> found;
        for (const auto& house : state.value("houses", json::array())) {
            auto item = statusItem(house.value("divider", ""));
            if (!item.is_object()) return {};
            found.emplace_back(house.value("name", ""), std::move(item));
        }
        return found;
    }
    bool hasImage(const json& item) {
        const auto contents = place.ask({{"op", "screen.contents"}});
        return contents && contents->value("statusItems", json::object()).contains(std::to_string(item.value("item", 0)));
    }
    // The picture of Kelvory's Settings window that the window server holds (base64 PNG), as
    // Kelvory last handed it over; empty without one.
    std::string settingsPicture() {
        const auto windows = place.ask({{"op", "windows.list"}});
        const auto contents = place.ask({{"op", "screen.contents"}});
        if (!windows || !windows->is_array() || !contents) return "";
        for (const auto& window : *windows)
            if (window.value("kCGWindowOwnerPID", 0) == kelvory->pid() && window.value("kCGWindowLayer", -1) == 0) {
                const auto pictures = contents->value("windows", json::object());
                const auto number = std::to_string(window.value("kCGWindowNumber", 0));
                if (pictures.contains(number) && pictures[number].is_string()) return pictures[number].get<std::string>();
            }
        return "";
    }
    kelvory::ui::Bitmap screenshot(const std::string& name) {
        const auto path = root / name;
        const auto [exit, text] = tool({"screenshot", "--out", path.string()}, false);
        EXPECT_EQ(exit, 0) << text;
        std::ifstream file(path, std::ios::binary);
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), {}};
        auto bitmap = kelvory::ui::decodePNG(bytes);
        EXPECT_TRUE(bitmap.has_value()) << name << ": " << (bitmap ? "" : bitmap.error());
        return bitmap ? *bitmap : kelvory::ui::Bitmap{};
    }
};

TEST_F(HousesProcessTest, TheFirstRunPlacesTheButtonsAClickHidesAndShowsTheHouseAndARestartKeepsTheDivider) {
    ASSERT_NO_FATAL_FAILURE(startMac("laptop-14"));
    ASSERT_NO_FATAL_FAILURE(startKelvory());
    ASSERT_TRUE(eventually([&] { return logged("starting spot confirmed at "); }, patience));
    // The welcome is logged once the notice that follows the check is shown, a step later.
    ASSERT_TRUE(eventually([&] { return logged("Welcome to Kelvory."); }, patience));
    ASSERT_NO_FATAL_FAILURE(closeWelcome());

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
    ASSERT_EQ(tool({"screenshot", "--out", shot.string()}).first, 0);
    EXPECT_GT(std::filesystem::file_size(shot), 0u);
    const auto divider = ours("kelvory.divider.");
    ASSERT_TRUE(divider);

    // A click closes the house and hides its icons; the next opens it again.
    click();
    EXPECT_TRUE(eventually([&] { return othersLeftOfButtons(true); }, patience));
    EXPECT_TRUE(eventually([&] { return logged("after closing to level 0"); }, patience));
    click();
    EXPECT_TRUE(eventually([&] { return othersLeftOfButtons(false); }, patience));

    // Stopping writes the positions back; the next start keeps the divider and the placement.
    quitKelvory();
    const auto saved = defaultsValue("NSStatusItem Preferred Position kelvory.buttons");
    ASSERT_TRUE(saved);
    ASSERT_NO_FATAL_FAILURE(startKelvory());
    ASSERT_TRUE(eventually([&] { return ours("kelvory.buttons").has_value() && ours("kelvory.divider.").has_value(); }, patience));
    EXPECT_EQ(ours("kelvory.divider.")->name, divider->name);
    EXPECT_EQ(ours("kelvory.buttons")->value, buttons->value);
    EXPECT_FALSE(logged("starting spot")) << "placed once only";
}

TEST_F(HousesProcessTest, OnTheCrowdedLaptopTheFirstRunPutsTheButtonsRightOfTheNotch) {
    // Apple's items right of every other icon reach past the notch: the spot right of the
    // rightmost other icon is behind it, so the buttons go in among Apple's items.
    ASSERT_NO_FATAL_FAILURE(startMac("laptop-crowded"));
    ASSERT_NO_FATAL_FAILURE(startKelvory());
    ASSERT_TRUE(eventually([&] { return logged("Welcome to Kelvory. House 1 holds your app icons"); }, patience))
        << [&] {
               std::string text;
               for (const auto& message : kelvory::testing::logMessagesIn(place.logStore(), kelvory->pid()))
                   if (message.find("starting spot") != std::string::npos || message.find("telling") != std::string::npos)
                       text += message + "\n";
               return text;
           }();
    ASSERT_NO_FATAL_FAILURE(closeWelcome());
    const auto buttons = ours("kelvory.buttons");
    ASSERT_TRUE(buttons && buttons->minX);
    EXPECT_GE(*buttons->minX, 856) << "right of the notch";
    click();
    EXPECT_TRUE(eventually([&] { return othersLeftOfButtons(true); }, patience)) << "House 1 closes";
}

TEST_F(HousesProcessTest, AButtonsMoveBehindTheNotchIsKeptAndClosingIsRefusedWithTheReason) {
    ASSERT_NO_FATAL_FAILURE(startMac("laptop-crowded"));
    ASSERT_NO_FATAL_FAILURE(startKelvory());
    ASSERT_TRUE(eventually([&] { return logged("Welcome to Kelvory."); }, patience));
    ASSERT_NO_FATAL_FAILURE(closeWelcome());
    // The user ⌘-drags the buttons between Spotlight and Wi-Fi, behind the notch.
    ASSERT_TRUE(place.ask({{"op", "statusitem.move"}, {"bundleIdentifier", "com.pomerind.kelvory"},
                           {"autosaveName", "kelvory.buttons"}, {"value", 200}}));
    ASSERT_TRUE(eventually([&] { return ours("kelvory.buttons") && ours("kelvory.buttons")->value == 200; }, patience));
    // The move survives quitting and starting again.
    quitKelvory();
    ASSERT_NO_FATAL_FAILURE(startKelvory());
    ASSERT_TRUE(eventually([&] { return ours("kelvory.buttons").has_value(); }, patience));
    const auto buttons = ours("kelvory.buttons");
    EXPECT_EQ(buttons->value, 200);
    ASSERT_TRUE(buttons->minX);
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
    ASSERT_NO_FATAL_FAILURE(startMac(profile.string()));
    ASSERT_NO_FATAL_FAILURE(startKelvory());
    ASSERT_TRUE(eventually([&] { return logged("starting spot not checked (attempt 1): "); }, patience));
    EXPECT_TRUE(eventually([&] { return logged("Welcome to Kelvory."); }, patience));
    EXPECT_FALSE(logged("starting spot confirmed"));
    EXPECT_FALSE(logged("trying again"));
}

// How dark a screenshot's pixel is, 0 (white) to 1 (black).
double darkness(const kelvory::ui::Bitmap& bitmap, int x, int y) {
    if (x < 0 || y < 0 || x >= bitmap.width || y >= bitmap.height) return 0;
    const auto pixel = bitmap.at(x, y);
    const double r = (pixel >> 16) & 255, g = (pixel >> 8) & 255, b = pixel & 255;
    return 1 - (0.3 * r + 0.59 * g + 0.11 * b) / 255;
}

// An item's frame in the screenshot's pixels: simmac draws the main screen at one pixel a
// point, its top left at the origin, with frames y up from the screen's bottom.
struct PixelBox {
    int minX, maxX, minY, maxY;
};
PixelBox pixelBox(const json& frame, double screenHeight) {
    const double x = frame["x"].get<double>(), y = frame["y"].get<double>();
    const double width = frame["width"].get<double>(), height = frame["height"].get<double>();
    return {static_cast<int>(std::floor(x)), static_cast<int>(std::ceil(x + width)),
            static_cast<int>(std::floor(screenHeight - y - height)), static_cast<int>(std::ceil(screenHeight - y))};
}

// Whether some column of the box shows separate dark dashes, top to bottom: the dotted marker.
int mostDashesInAColumn(const kelvory::ui::Bitmap& bitmap, PixelBox box) {
    int most = 0;
    for (int x = box.minX; x < box.maxX; ++x) {
        int dashes = 0;
        bool inDash = false;
        for (int y = box.minY; y < box.maxY; ++y) {
            const double dark = darkness(bitmap, x, y);
            if (!inDash && dark > 0.6) ++dashes, inDash = true;
            else if (inDash && dark < 0.25) inDash = false;
        }
        most = std::max(most, dashes);
    }
    return most;
}

bool samePixels(const kelvory::ui::Bitmap& one, const kelvory::ui::Bitmap& other, PixelBox box) {
    for (int x = box.minX; x < box.maxX; ++x)
        for (int y = box.minY; y < box.maxY; ++y)
            if (darkness(one, x, y) != darkness(other, x, y)) return false;
    return true;
}

double darkestIn(const kelvory::ui::Bitmap& bitmap, PixelBox box) {
    double darkest = 0;
    for (int x = box.minX; x < box.maxX; ++x)
        for (int y = box.minY; y < box.maxY; ++y) darkest = std::max(darkest, darkness(bitmap, x, y));
    return darkest;
}

// Arranging, as the user sees it: while Settings › Menu Bar is open every divider is a thin
// dotted marker whose tool tip names its house; closing the page takes the markers off again.
TEST_F(HousesProcessTest, WhileArrangingEachDividerIsADottedMarkerNamingItsHouseAndClosingThePageTakesThemOff) {
    ASSERT_NO_FATAL_FAILURE(startMac("laptop-14"));
    ASSERT_NO_FATAL_FAILURE(startKelvory());
    ASSERT_TRUE(eventually([&] { return logged("starting spot confirmed at "); }, patience)) << "the first run never placed";
    const auto opened = ctl({"settings", "open", "menubar"}, false);
    ASSERT_EQ(opened.first, 0) << opened.second;
    json state;
    ASSERT_TRUE(eventually(
        [&] {
            state = menubarState();
            return state.value("arranging", false) && pagePhase(state) == "ready";
        },
        patience))
        << state;
    // A second house, added while arranging: its divider is a marker from the start. The command
    // gives up waiting for the placement after a while; the page goes on and is waited for here.
    // The open window draws the page again by itself.
    const auto pageBefore = settingsPicture();
    ASSERT_FALSE(pageBefore.empty()) << "the Settings window shows nothing";
    const auto added = ctl({"menubar", "houses", "add"}, false);
    ASSERT_TRUE(eventually(
        [&] {
            state = menubarState();
            return state.value("houses", json::array()).size() == 2 && state.value("arranging", false) &&
                   pagePhase(state) == "ready";
        },
        patience))
        << added.second << state;
    EXPECT_TRUE(eventually([&] { return settingsPicture() != pageBefore; }, patience)) << "the page wasn't drawn again";
    const auto screens = place.ask({{"op", "screens"}});
    ASSERT_TRUE(screens);
    const double screenHeight = (*screens)["screens"][0]["frame"]["height"].get<double>();

    // Every divider: 5 points long, the dotted template image and its house's tool tip, in simmac's
    // table as the user reads it and drawn in the screenshot next to the buttons' glyph.
    const auto marked = dividers(state);
    ASSERT_FALSE(marked.empty()) << state;
    const auto shownBar = tool({"show", "menubar"});
    const auto arranging = screenshot("arranging.png");
    std::vector<PixelBox> markerBoxes;
    for (const auto& [name, item] : marked) {
        const auto tip = "End of " + name + " (Kelvory is arranging houses)";
        EXPECT_EQ(item.value("length", 0.0), 5) << item;
        EXPECT_EQ(item.value("imageWidth", 0.0), 5) << item;
        EXPECT_EQ(item.value("button", json::object()).value("imageTemplate", false), true) << item;
        EXPECT_EQ(item.value("button", json::object()).value("toolTip", ""), tip) << item;
        EXPECT_TRUE(hasImage(item)) << item;
        EXPECT_NE(shownBar.second.find("tool tip \u201c" + tip + "\u201d image 5 pt wide, template"), std::string::npos)
            << shownBar.second;
        ASSERT_TRUE(item.value("frame", json()).is_object()) << item;
        markerBoxes.push_back(pixelBox(item.at("frame"), screenHeight));
        EXPECT_GE(mostDashesInAColumn(arranging, markerBoxes.back()), 3) << "no dotted marker drawn for " << name;
    }
    const auto buttons = statusItem("kelvory.buttons");
    ASSERT_TRUE(buttons.is_object() && buttons["frame"].is_object()) << buttons;
    EXPECT_GT(darkestIn(arranging, pixelBox(buttons["frame"], screenHeight)), 0.6) << "the buttons show no glyph";

    // A house renamed while arranging: its marker says so at once.
    const auto renamed = ctl({"menubar", "houses", "rename", "1", "Work"}, false);
    ASSERT_EQ(renamed.first, 0) << renamed.second;
    EXPECT_TRUE(eventually(
        [&] {
            const auto item = statusItem(marked.front().second.value("autosaveName", ""));
            return item.is_object() &&
                   item.value("button", json::object()).value("toolTip", "") == "End of Work (Kelvory is arranging houses)";
        },
        patience));

    // Closing the page ends arranging: no divider has an image or a tool tip any more.
    const auto closed = ctl({"settings", "close"}, false);
    ASSERT_EQ(closed.first, 0) << closed.second;
    ASSERT_TRUE(eventually([&] { return !(state = menubarState()).value("arranging", true); }, patience)) << state;
    ASSERT_TRUE(eventually(
        [&] {
            const auto now = dividers(state);
            return !now.empty() && std::ranges::none_of(now, [&](const auto& entry) {
                const auto& item = entry.second;
                return item.value("imageWidth", 0.0) != 0 ||
                       !item.value("button", json::object()).value("toolTip", "").empty() || hasImage(item);
            });
        },
        patience))
        << place.ask({{"op", "statusbar"}})->dump();
    EXPECT_EQ(tool({"show", "menubar"}).second.find("Kelvory is arranging houses"), std::string::npos);
    const auto after = screenshot("after.png");
    for (const auto& box : markerBoxes) EXPECT_FALSE(samePixels(arranging, after, box)) << "the marker's place looks the same";
    const auto buttonsAfter = statusItem("kelvory.buttons");
    ASSERT_TRUE(buttonsAfter.is_object() && buttonsAfter["frame"].is_object()) << buttonsAfter;
    EXPECT_GT(darkestIn(after, pixelBox(buttonsAfter["frame"], screenHeight)), 0.6) << "the buttons show no glyph";
}

}  // namespace
