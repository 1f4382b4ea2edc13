// Keep Awake end to end: the shipped application against a real simmac, driven by
// `Kelvory --ctl keepawake` and simmac's tool as a user would, and the lid-closed option with
// the real fan helper (as root, as the helper needs).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/testing/KelvoryProcessTest.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using kelvory::testing::eventually;
using namespace std::chrono_literals;

namespace {

constexpr const char* helperPlist = "com.pomerind.kelvory.fanhelper.plist";

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

struct KeepAwakeProcessTest : kelvory::testing::KelvoryProcessTest {
    KeepAwakeProcessTest() : KelvoryProcessTest("kelvory-wake") {}
    const fs::path systemRoot = root / "system";

    // Its own bundle, whose helper the lid-closed test registers.
    void SetUp() override {
        KelvoryProcessTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(installBundle());
        fs::create_directories(systemRoot / "Library/Application Support");
        fs::create_directories(systemRoot / "Library/Logs");
        environment.push_back("KELVORY_SYSTEM_ROOT=" + systemRoot.string());
    }
    void TearDown() override {
        quitKelvory();
        if (simmac) place.ask({{"op", "daemon.unregister"}, {"plist", helperPlist}});
        KelvoryProcessTest::TearDown();
    }

    // The reply of a `keepawake` command that succeeds; an empty object otherwise.
    json keepawake(std::vector<std::string> words, bool mustSucceed = true) {
        words.insert(words.begin(), "keepawake");
        words.push_back("--json");
        auto [exit, text] = ctl(words);
        auto reply = json::parse(text, nullptr, false);
        if (mustSucceed) {
            EXPECT_EQ(exit, 0) << text;
        }
        return exit == 0 && reply.is_object() ? reply : json::object();
    }
    json power() {
        auto shown = place.ask({{"op", "power.overview"}});
        return shown ? *shown : json();
    }
    json ourAssertions() {
        json list = json::array();
        for (const auto& assertion : power().value("assertions", json::array()))
            if (kelvory && assertion.value("AssertPID", 0) == kelvory->pid()) list.push_back(assertion);
        return list;
    }

    void startMac() {
        ASSERT_NO_FATAL_FAILURE(startSimmac());
        ASSERT_NO_FATAL_FAILURE(allowControl());
    }
    void seed(const json& settings) {
        ASSERT_EQ(defaults({"write", "com.pomerind.kelvory", "keepAwake.settings", "-data", hex(settings.dump())}), 0);
    }
    // Kelvory, until Keep Awake answers as running.
    void startKelvory() {
        ASSERT_NO_FATAL_FAILURE(KelvoryProcessTest::startKelvory());
        ASSERT_TRUE(eventually([&] { return keepawake({"status"}, false).value("running", false); }, patience));
    }
};

// The settings record as Kelvory writes it, with the adapter-only option and a listed app.
json seededSettings(bool lidClosed) {
    return {{"keepDisplayOn", true},
            {"quickStartMinutes", 0},
            {"onlyOnPowerAdapter", true},
            {"batteryFloorEnabled", false},
            {"batteryFloor", 10},
            {"lockBehavior", "letDisplaySleep"},
            {"endWhenMacSleeps", false},
            {"automaticApps", json::array({{{"bundleID", "com.example.notes"}, {"name", "Notes Deluxe"}, {"keepDisplayOn", false}}})},
            {"menuBarIcon", "always"},
            {"shortcut", nullptr},
            {"notifyWhenSessionEnds", true},
            {"keepAwakeWithLidClosed", lidClosed}};
}

// A person starts a 30-minute session from the cup's menu with the pointer alone, and with the
// keys once the menu is open.
TEST_F(KeepAwakeProcessTest, StartsThirtyMinutesFromTheCupsMenuByPointerOrKeys) {
    ASSERT_NO_FATAL_FAILURE(startMac());
    ASSERT_NO_FATAL_FAILURE(startKelvory());
    ASSERT_TRUE(eventually([&] { return statusButton("kelvory.keepawake").has_value(); }, patience));
    struct Way {
        const char* name;
        std::function<bool()> choose;
    };
    const std::vector<Way> ways = {
        {"the pointer", [&] { return chooseFromMenu("kelvory.keepawake", {"Start Session", "For 30 min"}); }},
        {"the keys", [&] {
             const auto cup = statusButton("kelvory.keepawake");
             if (!cup || !clickAt(cup->first, cup->second)) return false;
             // Past the disabled status line to "Keep Awake Indefinitely", then "Start Session"; into
             // its submenu at "Indefinitely", then "For 15 min" and "For 30 min".
             for (const char* chord : {"down", "down", "right", "down", "down", "return"})
                 if (!press(chord)) return false;
             return true;
         }},
    };
    for (const auto& way : ways) {
        ASSERT_TRUE(way.choose()) << way.name;
        ASSERT_TRUE(eventually([&] { return keepawake({"status"}).value("keepingAwake", false); }, patience)) << way.name;
        const auto status = keepawake({"status"});
        EXPECT_EQ(status["session"]["kind"], "for") << way.name << status.dump();
        EXPECT_NEAR(status["session"].value("remainingSeconds", 0), 1800, 60) << way.name;
        keepawake({"stop"});
        ASSERT_TRUE(eventually([&] { return !keepawake({"status"}).value("keepingAwake", true); }, patience)) << way.name;
    }
}

TEST_F(KeepAwakeProcessTest, SessionsRefusalsListedAppsTheCupAndThePage) {
    ASSERT_NO_FATAL_FAILURE(startMac());
    ASSERT_NO_FATAL_FAILURE(seed(seededSettings(false)));
    ASSERT_NO_FATAL_FAILURE(startKelvory());

    // A session for 30 minutes: one assertion of the application, as powerd lists it.
    auto started = keepawake({"start", "for", "30"});
    EXPECT_EQ(started["session"]["kind"], "for");
    EXPECT_EQ(started["session"]["remainingSeconds"], 1800);
    EXPECT_EQ(started["assertionsMatch"], true) << started.dump();
    auto shown = tool({"show", "power", "--json"});
    ASSERT_EQ(shown.first, 0) << shown.second;
    EXPECT_NE(shown.second.find("Kelvory Keep Awake"), std::string::npos) << shown.second;
    auto ours = ourAssertions();
    ASSERT_EQ(ours.size(), 1u) << power().dump();
    EXPECT_EQ(ours[0]["AssertType"], "PreventUserIdleDisplaySleep");
    EXPECT_GT(ours[0].value("AssertTimeoutTimeLeft", 0), 1800);

    // Words the commands refuse.
    auto tooLong = ctl({"keepawake", "start", "for", "1441"}, false);
    EXPECT_EQ(tooLong.first, 1);
    EXPECT_NE(tooLong.second.find("'1441' isn't a number of minutes from 1 to 1440."), std::string::npos) << tooLong.second;
    auto badTime = ctl({"keepawake", "start", "until", "7:5"}, false);
    EXPECT_EQ(badTime.first, 1);
    EXPECT_NE(badTime.second.find("'7:5' isn't a time. Use HH:MM on a 24-hour clock, e.g. 18:30."), std::string::npos)
        << badTime.second;

    // Unplugged: the session ends on its own and a new one is refused.
    ASSERT_EQ(tool({"power", "adapter", "off"}).first, 0);
    ASSERT_TRUE(eventually([&] { return keepawake({"status"}).value("keepingAwake", true) == false; }));
    EXPECT_EQ(keepawake({"status"})["lastEnd"]["reason"], "unplugged");
    auto refused = ctl({"keepawake", "start", "indefinitely"}, false);
    EXPECT_EQ(refused.first, 1);
    EXPECT_NE(refused.second.find("Not started: Keep Awake is set to work only on the power adapter."), std::string::npos)
        << refused.second;
    ASSERT_EQ(tool({"power", "adapter", "on"}).first, 0);

    // A listed application keeps the Mac awake while it runs; stopping pauses it until it quits.
    ASSERT_EQ(tool({"app", "launch", "com.example.notes"}).first, 0);
    ASSERT_TRUE(eventually([&] { return keepawake({"status"})["automatic"]["keepingAwake"] == json::array({"com.example.notes"}); }));
    EXPECT_EQ(ourAssertions().size(), 1u) << power().dump() << keepawake({"status"}).dump();
    auto stopped = keepawake({"stop"});
    EXPECT_EQ(stopped["stopped"], true);
    EXPECT_EQ(stopped["automatic"]["pause"], "stopped-by-user");
    EXPECT_TRUE(ourAssertions().empty());
    ASSERT_EQ(tool({"app", "quit", "com.example.notes"}).first, 0);
    ASSERT_TRUE(eventually([&] { return !keepawake({"status"})["automatic"].contains("pause"); }));
    ASSERT_EQ(tool({"app", "launch", "com.example.notes"}).first, 0);
    ASSERT_TRUE(eventually([&] { return keepawake({"status"}).value("keepingAwake", false); }));

    // The cup's menu and the page, drawn.
    auto opened = tool({"menu", "open", "kelvory.keepawake"});
    ASSERT_EQ(opened.first, 0) << opened.second;
    EXPECT_NE(opened.second.find("Keeping Your Mac Awake"), std::string::npos) << opened.second;
    EXPECT_NE(opened.second.find("While Notes Deluxe runs"), std::string::npos) << opened.second;
    auto bar = place.ask({{"op", "statusbar"}});
    ASSERT_TRUE(bar);
    std::string tip;
    for (const auto& item : (*bar)["items"])
        if (item.value("autosaveName", "") == "kelvory.keepawake") tip = item["button"].value("toolTip", "");
    EXPECT_EQ(tip, "Keep Awake: While Notes Deluxe runs") << bar->dump();
    const fs::path screen = root / "cup.png";
    auto drawn = tool({"screenshot", "--out", screen.string()});
    EXPECT_EQ(drawn.first, 0) << drawn.second;
    EXPECT_GT(fs::file_size(screen), 0u);
    EXPECT_EQ(tool({"menu", "close"}).first, 0);
    const fs::path page = root / "page.png";
    auto shot = ctl({"screenshot", "settings", "keepawake", "--out", page.string()}, false);
    EXPECT_EQ(shot.first, 0) << shot.second;
    EXPECT_GT(fs::file_size(page), 0u);

    // The user sets the clock and picks another time zone; a setting that isn't one is refused.
    auto moved = tool({"clock", "set", "-90"});
    EXPECT_EQ(moved.first, 0) << moved.second;
    EXPECT_EQ(tool({"clock", "zone", "Asia/Tokyo"}).first, 0);
    auto clock = tool({"show", "clock", "--json"});
    ASSERT_EQ(clock.first, 0) << clock.second;
    EXPECT_EQ(json::parse(clock.second), json({{"adjustment", -90.0}, {"timeZone", "Asia/Tokyo"}}));
    EXPECT_NE(tool({"clock", "set", "soon"}).first, 0);
    EXPECT_EQ(keepawake({"status"}).value("keepingAwake", false), true) << "the session outlives a clock change";

    // Switched off, it holds nothing and its cup is gone.
    EXPECT_EQ(ctl({"utility", "keepawake", "off"}).first, 0);
    EXPECT_TRUE(ourAssertions().empty());
    auto off = ctl({"keepawake", "start", "indefinitely"}, false);
    EXPECT_NE(off.second.find("Keep Awake is off, so it can't start a session."), std::string::npos) << off.second;

    // It quits cleanly (the sanitizers' exit checks included).
    EXPECT_EQ(ctl({"quit"}).first, 0);
    EXPECT_EQ(kelvory->waitForExit(60s), 0);
}

// Kelvory's CPU time so far, in clock ticks.
long cpuTicks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

TEST_F(KeepAwakeProcessTest, AClosedSettingsWindowEndsThePagesTimelineAndSendsNoPictures) {
    ASSERT_NO_FATAL_FAILURE(startMac());
    ASSERT_NO_FATAL_FAILURE(startKelvory());
    auto pictureRequests = [&] {
        auto machine = place.ask({{"op", "machine"}});
        return machine ? machine->value("pictureRequests", -1) : -1;
    };
    auto settingsWindow = [&] {
        const auto windows = ctlJSON({"windows"});
        for (const auto& window : windows.is_array() ? windows : json::array())
            if (window.value("kind", "") == "Settings") return window.value("number", 0);
        return 0;
    };
    ASSERT_EQ(ctl({"settings", "open", "keepawake"}).first, 0);
    int number = 0;
    ASSERT_TRUE(eventually([&] { return (number = settingsWindow()) != 0; }, patience));
    ASSERT_TRUE(eventually([&] {
        auto contents = place.ask({{"op", "screen.contents"}});
        return contents && (*contents)["windows"].contains(std::to_string(number));
    }, patience)) << "the page was drawn";

    ASSERT_EQ(ctl({"settings", "close"}).first, 0);
    ASSERT_TRUE(eventually([&] { return settingsWindow() == 0; }, patience));
    // Once the close has been heard, nothing draws the page: no picture reaches simmac and the
    // page's once-a-second timeline stops, over several of its seconds.
    ASSERT_TRUE(eventually([&] { return ctl({"status"}).first == 0; }, patience));
    const auto pictures = pictureRequests();
    const long ticks = cpuTicks(kelvory->pid());
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(pictureRequests(), pictures);
    EXPECT_LT(cpuTicks(kelvory->pid()) - ticks, 25) << "Kelvory keeps working with its window closed";
}

TEST_F(KeepAwakeProcessTest, TheLidClosedOptionHoldsSleepDisabledThroughTheHelper) {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "SKIPPED LOUDLY: the lid-closed test needs root, as the fan helper does\n");
        GTEST_SKIP() << "the fan helper runs only as root";
    }
    if (!fs::exists(bundle / "Contents/MacOS/KelvoryFanHelper")) GTEST_SKIP() << "the helper isn't built";
    ASSERT_NO_FATAL_FAILURE(startMac());
    // The helper of this bundle, registered and allowed as the Fans page would.
    auto registered = tool({"daemon", helperPlist, "register", "--bundle", bundle.string()});
    ASSERT_EQ(registered.first, 0) << registered.second;
    ASSERT_EQ(tool({"daemon", helperPlist, "approve"}).first, 0);
    auto settings = seededSettings(true);
    settings["onlyOnPowerAdapter"] = false;
    settings["automaticApps"] = json::array();
    ASSERT_NO_FATAL_FAILURE(seed(settings));
    ASSERT_NO_FATAL_FAILURE(startKelvory());
    auto sleepDisabled = [&] { return power().value("settings", json::object()).value("SleepDisabled", false); };
    EXPECT_FALSE(sleepDisabled());

    keepawake({"start", "indefinitely"});
    ASSERT_TRUE(eventually([&] { return sleepDisabled(); }, 30s)) << keepawake({"status"}).dump();
    EXPECT_TRUE(eventually([&] { return keepawake({"status"})["lidClosed"]["state"] == "keepingAwake"; }, 30s));
    auto lid = tool({"lid", "close"});
    ASSERT_EQ(lid.first, 0);
    EXPECT_NE(lid.second.find("\"slept\": false"), std::string::npos) << lid.second;
    tool({"lid", "open"});

    keepawake({"stop"});
    EXPECT_TRUE(eventually([&] { return !sleepDisabled(); }, 30s));

    // A killed application's disable is cleared by the helper on its own.
    keepawake({"start", "indefinitely"});
    ASSERT_TRUE(eventually([&] { return sleepDisabled(); }, 30s));
    ::kill(kelvory->pid(), SIGKILL);
    EXPECT_TRUE(kelvory->waitForExit(30s));
    EXPECT_TRUE(eventually([&] { return !sleepDisabled(); }, 30s));
}

}  // namespace
