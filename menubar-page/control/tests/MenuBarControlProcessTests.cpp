// `Kelvory --ctl menubar …` against a running Kelvory on a simulated Mac with a crowded menu bar,
// as a user types it: the replies, and the client's exit codes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/testing/KelvoryProcessTest.hpp"
#include "platform/testing/PictureFile.hpp"

using nlohmann::json;

namespace {

struct MenuBarControlProcessTest : kelvory::testing::KelvoryProcessTest {
    MenuBarControlProcessTest() : KelvoryProcessTest("kelvory-mbctl") {}
    std::string profile = "menu-extras";

    void SetUp() override {
        KelvoryProcessTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(startSimmac({"--profile", profile}));
        // The application that hangs would only cost its time-out.
        place.ask({{"op", "ax.behave"}, {"pid", 4200208}, {"hangs", false}});
        ASSERT_NO_FATAL_FAILURE(trust());
        ASSERT_NO_FATAL_FAILURE(allowControl());
        ASSERT_NO_FATAL_FAILURE(startKelvory());
    }
    json menubar(std::vector<std::string> words) {
        words.insert(words.begin(), "menubar");
        const auto reply = ctlJSON(words);
        EXPECT_TRUE(reply.is_object()) << ctl(words, false).second;
        return reply.is_object() ? reply : json::object();
    }
};

TEST_F(MenuBarControlProcessTest, AnswersWhileTheHousesAreNotRunning) {
    // With Menu Bar on the houses run; switched off, only the stored houses are left to answer.
    EXPECT_TRUE(kelvory::testing::eventually([&] { return menubar({"state"}).value("running", false); }, patience));
    const auto off = ctl({"utility", "menubar", "off"}, false);
    ASSERT_EQ(off.first, 0) << off.second;
    json state;
    EXPECT_TRUE(kelvory::testing::eventually([&] { return !(state = menubar({"state"})).value("running", true); }, patience))
        << state;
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
        const auto [exit, text] = ctl(words, false);
        EXPECT_EQ(exit, 1) << text;
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
    }
    // Words that don't fit the declarations: the command's help, and a failed run.
    const auto [exit, text] = ctl({"menubar", "houses", "move"}, false);
    EXPECT_EQ(exit, 1) << text;

    // The stored houses are edited as the Houses list does.
    const auto renamed = menubar({"houses", "rename", "1", "Jobs"});
    EXPECT_EQ(renamed.value("running", true), false) << renamed;
    ASSERT_TRUE(renamed["houses"].is_array()) << renamed;
    EXPECT_EQ(renamed["houses"][0], "Jobs") << renamed;
    EXPECT_EQ(menubar({"state"})["houses"][0].value("name", ""), "Jobs");
    const auto [symbolExit, symbolText] = ctl({"menubar", "houses", "symbol", "1", "no.such.symbol"}, false);
    EXPECT_EQ(symbolExit, 1) << symbolText;
    EXPECT_NE(symbolText.find("Give an SF Symbol name, e.g. archivebox."), std::string::npos) << symbolText;

    // A house added while Menu Bar is off starts left of every icon on the bar, so it begins
    // empty rather than taking House 1's leftmost icons at the next start.
    const auto added = menubar({"houses", "add"});
    ASSERT_EQ(added["houses"].size(), 2u) << added;
    // The new divider's start: the greatest divider value in Kelvory's defaults.
    std::optional<double> start;
    const auto domain = json::parse(kelvory::testing::fileContents(place.home() / "Library/Preferences/com.pomerind.kelvory.json"),
                                    nullptr, false);
    ASSERT_TRUE(domain.is_object());
    for (const auto& [key, value] : domain.items())
        if (key.starts_with("NSStatusItem Preferred Position kelvory.divider.") && value.is_number())
            start = std::max(start.value_or(value.get<double>()), value.get<double>());
    ASSERT_TRUE(start) << domain.dump();
    const auto bar = place.ask({{"op", "statusbar"}});
    ASSERT_TRUE(bar);
    int others = 0;
    for (const auto& item : bar->value("items", json::array())) {
        if (item.value("bundleIdentifier", "") == "com.pomerind.kelvory" || item["frame"].is_null()) continue;
        ++others;
        EXPECT_GT(*start, item.value("value", 0.0)) << item;
    }
    EXPECT_GT(others, 0);
}

// A quieter bar, so a placement's settle waits end in time even in a slow build.
struct MenuBarPageProcessTest : MenuBarControlProcessTest {
    MenuBarPageProcessTest() { profile = "laptop-14"; }
};

TEST_F(MenuBarPageProcessTest, MovesAWallThroughTheOpenSettingsPage) {
    const auto opened = ctl({"settings", "open", "menubar"}, false);
    ASSERT_EQ(opened.first, 0) << opened.second;
    json state;
    ASSERT_TRUE(kelvory::testing::eventually(
        [&] {
            state = menubar({"state"});
            return state["settingsPage"].is_object() && state["settingsPage"].value("phase", "") == "ready";
        },
        patience))
        << state;

    const auto moved = menubar({"wall", "1", "2"});
    EXPECT_EQ(moved.value("changed", false), true) << moved;
    EXPECT_EQ(moved.value("placed", false), true) << moved;
    // The wall stands where it was asked to: the same move again has nothing to do.
    const auto again = ctl({"menubar", "wall", "1", "2"}, false);
    EXPECT_EQ(again.first, 0) << again.second;
    EXPECT_NE(again.second.find("Already like that: nothing to move."), std::string::npos) << again.second;

    const auto png = place.root() / "menubar.png";
    const auto shot = ctl({"screenshot", "settings", "menubar", "--out", png.string()}, false);
    ASSERT_EQ(shot.first, 0) << shot.second;
    kelvory::testing::expectSettingsPicture(png);
}

// The picture as a person works it: an icon of House 1 is dragged with the pointer past House 1's
// wall, out of the house, then back across the wall into it; the Mac's menu bar follows each drop.
TEST_F(MenuBarPageProcessTest, DragsAnIconOutOfAHouseAndIntoItWithThePointer) {
    const auto opened = ctl({"settings", "open", "menubar"}, false);
    ASSERT_EQ(opened.first, 0) << opened.second;
    json state;
    auto ready = [&] {
        state = menubar({"state"});
        return state["settingsPage"].is_object() && state["settingsPage"].value("phase", "") == "ready";
    };
    ASSERT_TRUE(kelvory::testing::eventually(ready, patience)) << state;
    // The first run's welcome comes in above the picture once the houses have settled, moving the
    // picture down: a person drags once the page stands still.
    ASSERT_TRUE(kelvory::testing::eventually([&] {
        for (const auto& control : kelvoryControls())
            if (control.value("role", "") == "AXStaticText" && control.value("title", "").starts_with("Welcome to Kelvory."))
                return true;
        return false;
    }, patience)) << kelvoryControls().dump();
    std::string name;
    for (const auto& i : state.value("icons", json::array()))
        if (i.value("house", json()) == 1) name = i.value("name", "");
    ASSERT_FALSE(name.empty()) << state;
    const auto house = [&] {
        for (const auto& i : menubar({"state"}).value("icons", json::array()))
            if (i.value("name", "") == name) return i.value("house", json());
        return json();
    };
    struct Case {
        const char* where;
        double beyondWall;  // points from the wall's edge: right of it (+) or left (-)
        json house;
    };
    for (const auto& c : {Case{"out of House 1", +14, "visible"}, Case{"back into House 1", -14, 1}}) {
        SCOPED_TRACE(c.where);
        // The icon and House 1's wall (the rightmost) as the picture shows them now.
        std::optional<json> icon, wall;
        ASSERT_TRUE(kelvory::testing::eventually([&] {
            icon.reset(), wall.reset();
            for (const auto& control : kelvoryControls()) {
                if (control.value("title", "") == name && control.value("role", "") == "AXGroup") icon = control;
                if (control.value("title", "").starts_with("Wall between ") &&
                    (!wall || control["frame"][0].get<double>() > (*wall)["frame"][0].get<double>()))
                    wall = control;
            }
            return icon && wall;
        }, patience)) << kelvoryControls().dump();
        const auto [fromX, fromY] = middle((*icon)["frame"]);
        const auto& w = (*wall)["frame"];
        const double toX = c.beyondWall > 0 ? w[0].get<double>() + w[2].get<double>() + c.beyondWall : w[0].get<double>() + c.beyondWall;
        ASSERT_TRUE(clickAt(fromX, fromY, {"--down"}));
        for (int step = 1; step <= 6; ++step) ASSERT_TRUE(pointerTo(fromX + (toX - fromX) * step / 6, fromY));
        ASSERT_TRUE(clickAt(toX, fromY, {"--up"}));
        EXPECT_TRUE(kelvory::testing::eventually([&] { return house() == c.house; }, patience)) << name << " is in " << house();
        ASSERT_TRUE(kelvory::testing::eventually(ready, patience)) << state;
    }
}

// A bar so crowded that icons left of Apple's items stand behind the notch; its saved values
// follow the icons' places, as macOS keeps them.
struct MenuBarCrowdedPageProcessTest : MenuBarControlProcessTest {
    MenuBarCrowdedPageProcessTest() {
        profile = (root / "crowded.json").string();
        std::ofstream(profile) << json{{"basedOn", "laptop-crowded"}, {"statusBar", {{"valuesFollowPositions", true}}}}.dump();
    }
    std::optional<double> savedValue(const std::string& name) {
        const auto bar = place.ask({{"op", "statusbar"}});
        if (!bar || !bar->contains("items")) return std::nullopt;
        for (const auto& item : (*bar)["items"])
            if (item.value("autosaveName", "") == name && item["value"].is_number()) return item["value"].get<double>();
        return std::nullopt;
    }
};

TEST_F(MenuBarCrowdedPageProcessTest, MovesAWallWhileIconsAreBehindTheNotch) {
    const auto opened = ctl({"settings", "open", "menubar"}, false);
    ASSERT_EQ(opened.first, 0) << opened.second;
    json state;
    auto ready = [&] {
        state = menubar({"state"});
        return state["settingsPage"].is_object() && state["settingsPage"].value("phase", "") == "ready";
    };
    ASSERT_TRUE(kelvory::testing::eventually(ready, patience)) << state;
    // The first run put the house buttons behind the notch, where they can't be clicked. With
    // the page open the user ⌘-drags them between Sound and Bluetooth, where they can be clicked; the
    // picture follows, and the icons left of them, most of them behind the notch, are the ones
    // houses can hold.
    const auto sound = savedValue("Sound"), bluetooth = savedValue("Bluetooth");
    ASSERT_TRUE(sound && bluetooth);
    ASSERT_TRUE(place.ask({{"op", "statusitem.move"}, {"autosaveName", "kelvory.buttons"},
                           {"bundleIdentifier", "com.pomerind.kelvory"}, {"value", (*sound + *bluetooth) / 2}}));
    auto houseIcon = [&](const std::string& name) {
        if (state["icons"].is_array())
            for (const auto& icon : state["icons"])
                if (icon.value("name", "") == name && icon.contains("index")) return icon;
        return json(nullptr);
    };
    ASSERT_TRUE(kelvory::testing::eventually([&] { return ready() && houseIcon("Sound").is_object(); }, patience))
        << state;
    EXPECT_EQ(houseIcon("ClipKeeper").value("spot", ""), "behind notch") << state;

    const auto moved = menubar({"wall", "1", "2"});
    EXPECT_EQ(moved.value("changed", false), true) << moved;
    EXPECT_EQ(moved.value("placed", false), true) << moved;

    const auto png = place.root() / "menubar.png";
    const auto shot = ctl({"screenshot", "settings", "menubar", "--out", png.string()}, false);
    ASSERT_EQ(shot.first, 0) << shot.second;
    kelvory::testing::expectSettingsPicture(png);
}

TEST_F(MenuBarControlProcessTest, ListsAndPressesOtherApplicationsItems) {
    auto items = menubar({"menu-items"});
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

    // The open menu can be photographed, and Esc closes it as the reply says.
    const auto png = root / "pressed.png";
    const auto [exit, text] = tool({"screenshot", "--out", png.string()}, false);
    EXPECT_EQ(exit, 0) << text;
    EXPECT_TRUE(std::filesystem::exists(png));
    ASSERT_TRUE(place.ask({{"op", "menu.show"}}).value_or(json()).is_object());
    const auto [escaped, escapeText] = tool({"key", "escape"}, false);
    EXPECT_EQ(escaped, 0) << escapeText;
    EXPECT_TRUE(kelvory::testing::eventually([&] { return place.ask({{"op", "menu.show"}}).value_or(json()).is_null(); }, patience));
}

}  // namespace
