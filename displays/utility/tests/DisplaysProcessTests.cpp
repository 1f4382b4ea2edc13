// Displays end to end: a real Kelvory on the docked laptop (a built-in display and two
// monitors), driven with `Kelvory --ctl displays` and the simmac tool as a script would.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/testing/KelvoryProcessTest.hpp"
#include "platform/testing/PictureFile.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using kelvory::testing::eventually;

namespace {

struct DisplaysProcessTest : kelvory::testing::KelvoryProcessTest {
    DisplaysProcessTest() : KelvoryProcessTest("kelvory-disp") {}

    void SetUp() override {
        KelvoryProcessTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(startSimmac({"--profile", "laptop-docked"}));
        ASSERT_NO_FATAL_FAILURE(allowControl());
        ASSERT_NO_FATAL_FAILURE(beforeLaunch());
        ASSERT_NO_FATAL_FAILURE(launch());
    }
    virtual void beforeLaunch() {}
    void launch() {
        ASSERT_NO_FATAL_FAILURE(startKelvory());
        ASSERT_TRUE(eventually([&] { return list().value("running", false); }, patience)) << "Displays never ran";
    }

    std::pair<int, std::string> displays(std::vector<std::string> words, bool asJSON = true) {
        words.insert(words.begin(), "displays");
        if (asJSON) words.push_back("--json");
        return ctl(words, asJSON);
    }
    json reply(std::vector<std::string> words) {
        auto [exit, shown] = displays(std::move(words));
        auto parsed = json::parse(shown, nullptr, false);
        EXPECT_EQ(exit, 0) << shown;
        return exit == 0 && !parsed.is_discarded() ? parsed : json(nullptr);
    }
    json list() {
        auto [exit, shown] = displays({"list"});
        auto parsed = json::parse(shown, nullptr, false);
        return exit == 0 && !parsed.is_discarded() && parsed.is_object() ? parsed : json::object();
    }
    json transfers(const std::string& monitor) {
        auto log = place.ask({{"op", "ddc.log"}, {"monitor", monitor}});
        return log ? log->value("transfers", json::array()) : json::array();
    }
    json controls(const std::string& monitor) {
        auto shown = place.ask({{"op", "ddc.show"}});
        return shown ? (*shown)["monitors"][monitor]["controls"] : json();
    }
    bool fault(const std::string& monitor, const std::string& name) {
        return place.ask({{"op", "ddc.fault"}, {"monitor", monitor}, {"fault", name}}).has_value();
    }
};

TEST_F(DisplaysProcessTest, FollowsTheSoundOutputToAMonitorsHDMIAudio) {
    const auto first = list()["soundOutput"];
    EXPECT_EQ(first["name"], "not a display") << first.dump();
    EXPECT_EQ(first["transport"], "other");
    EXPECT_EQ(first["macOSVolume"], true);
    ASSERT_TRUE(place.ask({{"op", "audio.add"}, {"name", "LG HDR 4K"}, {"transport", "hdmi"}, {"volumeSettable", false}}));
    ASSERT_TRUE(place.ask({{"op", "audio.default"}, {"name", "LG HDR 4K"}}));
    ASSERT_TRUE(eventually([&] { return list()["soundOutput"].value("transport", "") == "hdmi"; }, patience)) << list().dump();
    EXPECT_EQ(list()["soundOutput"]["name"], "LG HDR 4K");
    EXPECT_EQ(list()["soundOutput"]["macOSVolume"], false);
    auto [exit, report] = displays({"report"}, false);
    EXPECT_NE(report.find("\nSound output: LG HDR 4K (hdmi, macOS volume: false)\n"), std::string::npos) << report;
    // No output at all: the line goes.
    ASSERT_TRUE(place.ask({{"op", "audio.default"}, {"deviceID", 0}}));
    ASSERT_TRUE(eventually([&] { return list()["soundOutput"].is_null(); }, patience));
    EXPECT_EQ(place.ask({{"op", "audio.show"}}).value_or(json::object())["listeners"], 1);
}

TEST_F(DisplaysProcessTest, AMonitorUnpluggedAndPluggedBackIsControlledAgain) {
    reply({"brightness", "2", "40"});
    ASSERT_TRUE(eventually([&] { return controls("dell")["0x10"]["current"] == 40; }, patience));
    ASSERT_TRUE(place.ask({{"op", "display.unplug"}, {"monitor", "dell"}, {"displayID", 2}}));
    ASSERT_TRUE(eventually([&] { return list()["displays"].size() == 2; }, patience)) << list().dump();
    auto [exit, shown] = displays({"brightness", "2", "50"}, false);
    EXPECT_NE(exit, 0);
    EXPECT_NE(shown.find("No display matches '2'."), std::string::npos) << shown;
    ASSERT_TRUE(place.ask({{"op", "display.plug"}, {"monitor", "dell"}}));
    ASSERT_TRUE(eventually([&] { return list()["displays"].size() == 3; }, patience)) << list().dump();
    // A new proxy, a new channel: the monitor is read again and takes the level.
    EXPECT_EQ(reply({"brightness", "2", "60"})["brightness"], 60);
    ASSERT_TRUE(eventually([&] { return controls("dell")["0x10"]["current"] == 60; }, patience));
}

struct DisplaysMenuBarProcessTest : DisplaysProcessTest {
    void beforeLaunch() override {
        ASSERT_EQ(defaults({"write", "com.pomerind.kelvory", "displays.showInMenuBar", "-bool", "YES"}), 0);
    }
};

TEST_F(DisplaysMenuBarProcessTest, TheMenuBarIconOpensThePopoverAndGoesWithDisplays) {
    const auto itemShown = [&] {
        auto bar = place.ask({{"op", "statusbar"}});
        if (bar)
            for (const auto& item : (*bar)["items"])
                if (item.value("autosaveName", "") == "com.pomerind.kelvory.displays" && item.value("owner", 0) == kelvory->pid()) return true;
        return false;
    };
    const auto popovers = [&] {
        auto list = place.ask({{"op", "popovers"}});
        return list && list->is_array() ? list->size() : 0u;
    };
    ASSERT_TRUE(eventually(itemShown, patience));
    ASSERT_TRUE(place.ask({{"op", "menu.open"}, {"autosaveName", "com.pomerind.kelvory.displays"}}));
    ASSERT_TRUE(eventually([&] { return popovers() == 1; }, patience));
    ASSERT_TRUE(place.ask({{"op", "menu.open"}, {"autosaveName", "com.pomerind.kelvory.displays"}}));
    ASSERT_TRUE(eventually([&] { return popovers() == 0; }, patience));
    ASSERT_TRUE(place.ask({{"op", "menu.open"}, {"autosaveName", "com.pomerind.kelvory.displays"}}));
    ASSERT_TRUE(eventually([&] { return popovers() == 1; }, patience));
    // Switching Displays off closes the popover and takes the icon away.
    ASSERT_EQ(ctl({"utility", "displays", "off"}).first, 0);
    EXPECT_TRUE(eventually([&] { return popovers() == 0 && !itemShown(); }, patience));
    ASSERT_EQ(ctl({"utility", "displays", "on"}).first, 0);
    EXPECT_TRUE(eventually(itemShown, patience));
}

TEST_F(DisplaysMenuBarProcessTest, OpeningThePopoverReadsAnUnreadMonitorAndGrowsForItsVolumeRow) {
    ASSERT_TRUE(place.ask({{"op", "display.unplug"}, {"monitor", "dell"}, {"displayID", 2}}));
    ASSERT_TRUE(eventually([&] { return list()["displays"].size() == 2; }, patience)) << list().dump();
    ASSERT_TRUE(place.ask({{"op", "display.plug"}, {"monitor", "dell"}}));
    ASSERT_TRUE(eventually([&] { return list()["displays"].size() == 3; }, patience)) << list().dump();
    const auto dell = [&] {
        const auto shown = list();
        for (const auto& d : shown.value("displays", json::array()))
            if (d.value("id", 0) == 2) return d;
        return json::object();
    };
    ASSERT_EQ(dell().value("valuesRead", true), false) << list().dump();
    const auto popoverFrame = [&] {
        auto shown = place.ask({{"op", "popovers"}});
        return shown && shown->is_array() && shown->size() == 1 ? (*shown)[0]["frame"] : json();
    };
    ASSERT_TRUE(place.ask({{"op", "menu.open"}, {"autosaveName", "com.pomerind.kelvory.displays"}}));
    ASSERT_TRUE(eventually([&] { return popoverFrame().is_object(); }, patience));
    const auto before = popoverFrame();
    // Shown, the popover asks for the DELL's values; the answer brings its Volume row, and the
    // shown popover grows to hold it, still hanging from the icon.
    EXPECT_TRUE(eventually([&] { return dell().value("valuesRead", false) && dell().value("volume", json()).is_number(); }, patience))
        << list().dump();
    EXPECT_TRUE(eventually([&] {
        const auto frame = popoverFrame();
        return frame.is_object() && frame["height"].get<double>() >= before["height"].get<double>() + 34 &&
               frame["y"].get<double>() + frame["height"].get<double>() == before["y"].get<double>() + before["height"].get<double>();
    }, patience)) << popoverFrame().dump() << " from " << before.dump();
}

// The popover as a person works it: the sun icon clicked, a monitor's brightness slider clicked
// where a quarter of its track lies, then moved by Tab and the arrow keys; Escape or a click
// outside closes it.
TEST_F(DisplaysMenuBarProcessTest, ThePopoversSlidersTakeThePointerAndTheKeys) {
    ASSERT_TRUE(eventually([&] { return statusButton("com.pomerind.kelvory.displays").has_value(); }, patience));
    const auto icon = *statusButton("com.pomerind.kelvory.displays");
    ASSERT_TRUE(clickAt(icon.first, icon.second));
    const auto popoverWindow = [&] {
        auto shown = place.ask({{"op", "popovers"}});
        return shown && shown->is_array() && shown->size() == 1 ? (*shown)[0].value("window", 0) : 0;
    };
    ASSERT_TRUE(eventually([&] { return popoverWindow() != 0; }, patience));
    const auto brightness = [&](int id) {
        for (const auto& d : list().value("displays", json::array()))
            if (d.value("id", 0) == id) return d.value("brightness", json());
        return json();
    };
    // The first monitor's slider, enabled once its values are read.
    std::optional<json> slider;
    ASSERT_TRUE(eventually([&] {
        slider.reset();
        for (const auto& c : kelvoryControls())
            if (c.value("role", "") == "AXSlider" && c.value("window", 0) == popoverWindow() && c.value("enabled", false)) {
                slider = c;
                break;
            }
        return slider.has_value() && brightness(2).is_number();
    }, patience)) << kelvoryControls().dump();
    const auto& f = (*slider)["frame"];
    const double y = f[1].get<double>() + f[3].get<double>() / 2;
    ASSERT_TRUE(clickAt(f[0].get<double>() + f[2].get<double>() * 0.25, y));
    ASSERT_TRUE(eventually([&] {
        const auto level = brightness(2);
        return level.is_number() && level.get<double>() >= 15 && level.get<double>() <= 35;
    }, patience)) << list().dump();
    ASSERT_TRUE(eventually([&] { return controls("dell")["0x10"]["current"] == brightness(2); }, patience)) << controls("dell").dump();

    // Tab until the slider has the focus, then the right arrow steps it up.
    const auto focusedSlider = [&] {
        for (const auto& c : kelvoryControls())
            if (c.value("window", 0) == popoverWindow() && c.value("focused", false)) return (*slider)["id"] == c.value("id", "");
        return false;
    };
    for (int tabs = 0; tabs < 6 && !focusedSlider(); ++tabs) {
        ASSERT_TRUE(press("tab"));
        eventually(focusedSlider, std::chrono::seconds(5));
    }
    ASSERT_TRUE(focusedSlider()) << kelvoryControls().dump();
    const double before = brightness(2).get<double>();
    ASSERT_TRUE(press("right"));
    EXPECT_TRUE(eventually([&] { return brightness(2).is_number() && brightness(2).get<double>() > before; }, patience)) << list().dump();

    // Escape closes it; shown again, a click on the desktop, outside the transient popover, closes it too.
    ASSERT_TRUE(press("escape"));
    ASSERT_TRUE(eventually([&] { return popoverWindow() == 0; }, patience));
    ASSERT_TRUE(clickAt(icon.first, icon.second));
    ASSERT_TRUE(eventually([&] { return popoverWindow() != 0; }, patience));
    ASSERT_TRUE(clickAt(40, 400));
    EXPECT_TRUE(eventually([&] { return popoverWindow() == 0; }, patience));
}

// With the keys on and Accessibility granted before Kelvory starts.
struct DisplaysKeysProcessTest : DisplaysProcessTest {
    void beforeLaunch() override {
        ASSERT_EQ(defaults({"write", "com.pomerind.kelvory", "displays.keysEnabled", "-bool", "YES"}), 0);
        ASSERT_EQ(tool({"trust", "on"}).first, 0);
    }
    // Presses the key as a keyboard does and waits until the pipeline has decided on every
    // copy of it: each event's outcome ("dropped" or "delivered"), in order.
    std::vector<std::string> press(const std::string& key) {
        auto sent = place.ask({{"op", "input.key"}, {"key", key}});
        if (!sent || !sent->contains("events")) return {"not sent"};
        const auto seqs = (*sent)["events"];
        std::vector<std::string> outcomes;
        eventually([&] {
            auto events = place.ask({{"op", "events"}, {"last", 50}});
            if (!events || !events->is_array()) return false;
            outcomes.clear();
            for (const auto& seq : seqs)
                for (const auto& e : *events)
                    if (e.value("seq", json()) == seq && !e.value("outcome", "").empty()) outcomes.push_back(e.value("outcome", ""));
            return outcomes.size() == seqs.size();
        }, patience);
        return outcomes;
    }
    // Whether Kelvory has a window titled so (on screen, or at all).
    bool hasWindow(const std::string& title, bool onScreenOnly) {
        auto list = place.ask({{"op", "windows.list"}, {"onScreenOnly", onScreenOnly}});
        if (list && list->is_array())
            for (const auto& w : *list)
                if (w.value("kCGWindowOwnerPID", 0) == kelvory->pid() && w.value("kCGWindowName", "") == title) return true;
        return false;
    }
};

TEST_F(DisplaysKeysProcessTest, TheBrightnessKeyStepsTheMonitorUnderThePointerAndSwallowsBothCopies) {
    ASSERT_TRUE(eventually([&] {
        auto [exit, report] = displays({"report"}, false);
        return exit == 0 && report.find("Accessibility: granted; key tap: active") != std::string::npos;
    }, patience));
    const auto facts = place.ask({{"op", "display.facts"}, {"displayID", 2}});
    ASSERT_TRUE(facts);
    const auto bounds = (*facts)["bounds"];
    place.ask({{"op", "input.pointer"}, {"x", bounds[0].get<double>() + 100}, {"y", bounds[1].get<double>() + 100}});

    // The DELL starts at 70 of 100; one step up is the next sixteenth, 75.
    EXPECT_EQ(press("media:brightness-up"), (std::vector<std::string>{"dropped", "dropped", "dropped", "dropped"}));
    ASSERT_TRUE(eventually([&] { return controls("dell")["0x10"]["current"] == 75; }, patience)) << controls("dell").dump();
    // The indicator was made, and goes by itself a moment later (the panel stays, ordered out).
    EXPECT_TRUE(eventually([&] { return hasWindow("Displays level", false); }, patience));
    EXPECT_TRUE(eventually([&] { return !hasWindow("Displays level", true); }, patience));
    EXPECT_TRUE(eventually([&] { return list()["displays"][1].value("brightness", 0) == 75; }, patience));

    // With Control held the keys are macOS's.
    const auto withControl = press("ctrl+media:brightness-up");
    EXPECT_EQ(std::count(withControl.begin(), withControl.end(), "dropped"), 0) << ::testing::PrintToString(withControl);
    reply({"retry-ddc", "2"});
    EXPECT_EQ(controls("dell")["0x10"]["current"], 75);
}

TEST_F(DisplaysKeysProcessTest, TheVolumeKeysDriveTheMonitorThatPlaysTheSound) {
    ASSERT_TRUE(eventually([&] {
        auto [exit, report] = displays({"report"}, false);
        return exit == 0 && report.find("key tap: active") != std::string::npos;
    }, patience));
    // The Mac's own speakers: the keys stay with macOS.
    EXPECT_EQ(press("media:volume-up"), (std::vector<std::string>{"delivered", "delivered"}));
    ASSERT_TRUE(place.ask({{"op", "audio.add"}, {"name", "DELL U2723QE"}, {"transport", "dprt"}, {"volumeSettable", false}}));
    ASSERT_TRUE(place.ask({{"op", "audio.default"}, {"name", "DELL U2723QE"}}));
    ASSERT_TRUE(eventually([&] { return list()["soundOutput"].value("transport", "") == "displayPort"; }, patience));
    // The DELL's speakers at 20 of 100: one step up is the next sixteenth, 25.
    EXPECT_EQ(press("media:volume-up"), (std::vector<std::string>{"dropped", "dropped"}));
    ASSERT_TRUE(eventually([&] { return controls("dell")["0x62"]["current"] == 25; }, patience)) << controls("dell").dump();
    EXPECT_EQ(press("media:mute"), (std::vector<std::string>{"dropped", "dropped"}));
    ASSERT_TRUE(eventually([&] { return controls("dell")["0x8D"]["current"] == 1; }, patience)) << controls("dell").dump();
    EXPECT_EQ(list()["displays"][1]["muted"], true);
}

std::size_t countWrites(const json& log, std::uint32_t chip, const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& t : log)
        if (t.value("op", "") == "write" && t.value("chipAddress", 0u) == chip && t.value("bytes", "").starts_with(prefix)) ++n;
    return n;
}

TEST_F(DisplaysProcessTest, ListsTheThreeDisplaysAndSetsAMonitorsBrightnessOverDDCOnce) {
    const auto listed = list();
    ASSERT_EQ(listed["displays"].size(), 3u) << listed.dump();
    const auto& builtIn = listed["displays"][0];
    EXPECT_EQ(builtIn["kind"], "builtIn");
    EXPECT_FALSE(builtIn.contains("pairing"));
    EXPECT_EQ(builtIn["ddc"], "macos");
    EXPECT_EQ(builtIn["brightnessMethod"], "none");
    const auto& dell = listed["displays"][1];
    EXPECT_EQ(dell["id"], 2);
    EXPECT_EQ(dell["chipAddress"], "0x37");
    EXPECT_EQ(listed["displays"][2]["chipAddress"], "0xB7");
    for (const char* key : {"status", "softwareDim", "volumeAvailable", "support", "ddcChannel", "valuesRead"})
        EXPECT_TRUE(dell.contains(key)) << key;

    const auto set = reply({"brightness", "2", "50"});
    EXPECT_EQ(set["brightness"], 50) << set.dump();
    EXPECT_EQ(set["valuesRead"], true);
    // The values are read first, then the Set goes out twice at the DELL's address.
    const auto setBytes = "84 03 10 00 32";
    ASSERT_TRUE(eventually([&] { return countWrites(transfers("dell"), 0x37, setBytes) == 2; }, patience)) << transfers("dell").dump();
    const auto log = transfers("dell");
    std::vector<std::string> asked;
    std::size_t firstSet = log.size();
    for (std::size_t i = 0; i < log.size(); ++i) {
        const auto bytes = log[i].value("bytes", "");
        // Each request goes out as many times as the timing's write cycles say.
        if (bytes.starts_with("82 01 ") && (asked.empty() || asked.back() != bytes.substr(6, 2))) asked.push_back(bytes.substr(6, 2));
        if (bytes.starts_with(setBytes) && firstSet == log.size()) firstSet = i;
        if (bytes.starts_with("82 01 ")) {
            EXPECT_LT(i, firstSet) << "a read after the Set";
        }
    }
    EXPECT_EQ(asked, (std::vector<std::string>{"10", "12", "62", "8D"}));
    ASSERT_TRUE(eventually([&] { return controls("dell")["0x10"]["current"] == 50; }, patience));

    // The same level again sends nothing: a forced read afterwards comes after whatever was queued.
    reply({"brightness", "2", "50"});
    reply({"retry-ddc", "2"});
    EXPECT_EQ(countWrites(transfers("dell"), 0x37, setBytes), 2u);

    // The report and the page show what the commands did.
    auto [reportExit, report] = displays({"report"}, false);
    EXPECT_EQ(reportExit, 0);
    EXPECT_NE(report.find("\n  method ddc, choice automatic, support [\"brightness (0x10): supported\""), std::string::npos) << report;
    EXPECT_NE(report.find("\n  brightness 0.5 "), std::string::npos) << report;
    EXPECT_NE(report.find("\n  DDC channel: "), std::string::npos) << report;
    EXPECT_NE(report.find("Registry snapshot (JSON):"), std::string::npos) << report;
    const auto page = root / "displays.png";
    auto [shotExit, shot] = ctl({"screenshot", "settings", "displays", "--out", page.string()}, false);
    EXPECT_EQ(shotExit, 0) << shot;
    kelvory::testing::expectSettingsPicture(page);

    // A name in another spelling, and a percent sign.
    EXPECT_EQ(reply({"brightness", "dell-u2723qe", "30%"})["brightness"], 30);
    ASSERT_TRUE(eventually([&] { return controls("dell")["0x10"]["current"] == 30; }, patience));
}

TEST_F(DisplaysProcessTest, RefusesWhatItCannotDoInTheUsersWords) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"brightness", "l", "50"}, "'l' matches displays 1, 2, 3. Use the ID."},
        {{"brightness", "nothing-like-it", "50"}, "No display matches 'nothing-like-it'. See: Kelvory --ctl displays list"},
        {{"brightness", "2", "101"}, "<percent> must be a number from 0 to 100, not '101'."},
        {{"brightness", "1", "50"}, "macOS controls Built-in Liquid Retina XDR Display's brightness; Kelvory doesn't change it."},
        {{"volume", "1", "50"}, "Kelvory changes the volume of external displays only; macOS handles Built-in Liquid Retina XDR Display."},
    };
    for (const auto& [words, message] : cases) {
        auto [exit, shown] = displays(words, false);
        EXPECT_NE(exit, 0) << shown;
        EXPECT_NE(shown.find(message), std::string::npos) << shown;
    }
    ASSERT_EQ(ctl({"utility", "displays", "off"}).first, 0);
    ASSERT_TRUE(eventually([&] { return list().contains("note"); }, patience));
    auto [exit, shown] = displays({"brightness", "2", "50"}, false);
    EXPECT_NE(exit, 0);
    EXPECT_NE(shown.find("Displays is off. Turn it on with: Kelvory --ctl utility displays on"), std::string::npos) << shown;
    // While off, list and report still answer from a read-only scan.
    EXPECT_EQ(list()["displays"].size(), 3u);
    auto [reportExit, report] = displays({"report"}, false);
    EXPECT_EQ(reportExit, 0);
    EXPECT_NE(report.find("Kelvory Displays report"), std::string::npos) << report;
    EXPECT_NE(report.find("Display 3: LG HDR 4K [external]"), std::string::npos) << report;
    EXPECT_EQ(report.find("  method "), std::string::npos) << report;
}

TEST_F(DisplaysProcessTest, ASilentMonitorIsDimmedInSoftwareAndARelaxedOnlyOneKeepsItsTiming) {
    ASSERT_TRUE(fault("dell", "silent"));
    const auto dimmed = reply({"brightness", "2", "40"});
    EXPECT_EQ(dimmed["ddc"], "silent") << dimmed.dump();
    EXPECT_EQ(dimmed["brightnessMethod"], "gamma");
    EXPECT_EQ(dimmed["softwareDim"], 40);
    // The window server shows the DELL's transfer table scaled down.
    ASSERT_TRUE(eventually([&] {
        const auto gamma = place.ask({{"op", "gamma.show"}});
        return gamma && (*gamma)["displays"]["2"].value("custom", false) && (*gamma)["displays"]["2"].value("peak", 1.0) < 0.9;
    }, patience));

    // The LG answers only with relaxed timing: the channel falls back and remembers it.
    const auto lg = reply({"retry-ddc", "3"});
    EXPECT_EQ(lg["valuesRead"], true) << lg.dump();
    // The monitor judges the pause by the wall clock: on a loaded machine the standard pause can
    // stretch past what it needs and be answered, so retry until a standard try goes unanswered.
    ASSERT_TRUE(eventually([&] {
        if (list()["displays"][2].value("slowerTiming", false)) return true;
        reply({"retry-ddc", "3"});
        return false;
    }, patience));
    ASSERT_EQ(ctl({"quit"}).first, 0);
    ASSERT_TRUE(eventually([&] { return !kelvory->running(); }, patience));
    ASSERT_NO_FATAL_FAILURE(launch());
    EXPECT_EQ(list()["displays"][2]["slowerTiming"], true);
}

TEST_F(DisplaysProcessTest, WritesFailingClearsWithTheFirstGoodWriteOnARenewedChannel) {
    const auto failing = [&] { return list()["displays"][1].value("writesFailing", false); };
    ASSERT_EQ(reply({"retry-ddc", "2"})["valuesRead"], true);
    ASSERT_TRUE(place.ask({{"op", "ddc.fault"}, {"monitor", "dell"}, {"fault", "writeError"}, {"value", 0xE00002ED}}));
    // Writes that come close together are sent as one (the newest value), so each try writes a
    // new level until enough have failed in a row.
    int level = 40;
    ASSERT_TRUE(eventually([&] {
        if (failing()) return true;
        reply({"brightness", "2", std::to_string(++level)});
        return false;
    }, patience)) << list().dump();
    // The system makes the monitor a new proxy; a screen coming and going makes Displays look again.
    const auto proxy = place.ask({{"op", "display.fault"}, {"fault", "proxyReplaced"}, {"monitor", "dell"}});
    ASSERT_TRUE(proxy);
    char proxyText[40];
    std::snprintf(proxyText, sizeof proxyText, "proxy 0x%llx", static_cast<unsigned long long>((*proxy)["proxy"].get<std::uint64_t>()));
    ASSERT_TRUE(place.ask({{"op", "screen.add"}, {"name", "Projector"}}));
    ASSERT_TRUE(place.ask({{"op", "screen.remove"}, {"name", "Projector"}}));
    ASSERT_TRUE(eventually([&] { return displays({"report"}, false).second.find(proxyText) != std::string::npos; }, patience))
        << displays({"report"}, false).second;
    ASSERT_TRUE(failing()) << "nothing has been written on the new channel yet";
    ASSERT_TRUE(place.ask({{"op", "ddc.fault"}, {"monitor", "dell"}, {"fault", "clear"}}));
    // Asked for while the renewed service may still be found: it is written all the same.
    const auto set = reply({"brightness", "2", "30"});
    ASSERT_TRUE(eventually([&] { return controls("dell")["0x10"]["current"] == 30; }, patience))
        << "set: " << set.dump() << "\nnow: " << list().dump() << "\nthe monitor's transfers: " << transfers("dell").dump();
    EXPECT_TRUE(eventually([&] { return !failing(); }, patience)) << list().dump();
    EXPECT_EQ(displays({"list"}, false).second.find("failing"), std::string::npos);
}

TEST_F(DisplaysProcessTest, RescansLeaveNoAVServiceBehind) {
    const auto live = [&] { return place.ask({{"op", "ddc.show"}}).value_or(json::object()).value("avServices", -1); };
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(place.ask({{"op", "display.fault"}, {"fault", "proxyReplaced"}, {"monitor", "dell"}}));
        ASSERT_TRUE(place.ask({{"op", "screen.add"}, {"name", "Projector"}}));
        ASSERT_TRUE(place.ask({{"op", "screen.remove"}, {"name", "Projector"}}));
        ASSERT_EQ(reply({"retry-ddc", "2"})["valuesRead"], true) << round;
    }
    ASSERT_EQ(reply({"retry-ddc", "3"})["valuesRead"], true);
    // One service per monitor that has been talked to, however often its proxy changed.
    EXPECT_LE(live(), 2);
    ASSERT_EQ(ctl({"utility", "displays", "off"}).first, 0);
    EXPECT_TRUE(eventually([&] { return live() == 0; }, patience)) << live();
}

}  // namespace
