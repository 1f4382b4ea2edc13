// Keep Awake end to end: the shipped application against a real simmac, driven by
// `Kelvory --ctl keepawake` and simmac's tool as a user would, and the lid-closed option with
// the real fan helper (as root, as the helper needs).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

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
using namespace std::chrono_literals;

namespace {

const std::string buildDir = kelvory::testing::buildDir();
const std::string simmacPath = kelvory::testing::simmacPath();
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

struct KeepAwakeProcessTest : ::testing::Test {
    kelvory::testing::TestHome place{"kelvory-wake"};
    const fs::path root = place.root();
    std::vector<std::string> environment = place.environment;
    const fs::path bundle = root / "Applications/Kelvory.app";
    const fs::path systemRoot = root / "system";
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
        fs::create_directories(systemRoot / "Library/Application Support");
        fs::create_directories(systemRoot / "Library/Logs");
        environment.push_back("KELVORY_SYSTEM_ROOT=" + systemRoot.string());
    }
    void TearDown() override {
        if (HasFailure() && app)
            std::fprintf(stderr, "Kelvory's output:\n%s\nsimmac's output:\n%s\n",
                         kelvory::testing::fileContents(root / "kelvory.out").c_str(),
                         kelvory::testing::fileContents(root / "simmac.out").c_str());
        if (app && app->running()) {
            ctl({"quit"});
            if (!app->waitForExit(60s)) ::kill(app->pid(), SIGKILL);
        }
        if (server) place.ask({{"op", "daemon.unregister"}, {"plist", helperPlist}});
    }

    std::string kelvory() const { return (bundle / "Contents/MacOS/Kelvory").string(); }
    std::pair<int, std::string> ctl(std::vector<std::string> words) {
        words.insert(words.begin(), {kelvory(), "--ctl"});
        return runToEnd(words, environment, output, false);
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
    std::pair<int, std::string> simmac(std::vector<std::string> words) {
        words.insert(words.begin(), simmacPath);
        return runToEnd(words, environment, output, true);
    }
    json power() {
        auto shown = place.ask({{"op", "power.overview"}});
        return shown ? *shown : json();
    }
    json ourAssertions() {
        json list = json::array();
        for (const auto& assertion : power().value("assertions", json::array()))
            if (app && assertion.value("AssertPID", 0) == app->pid()) list.push_back(assertion);
        return list;
    }

    void startMac() {
        server = std::make_unique<Child>(std::vector<std::string>{simmacPath, "serve", "--socket", place.socket()}, environment,
                                         root / "simmac.out");
        ASSERT_TRUE(eventually([&] { return place.ask({{"op", "ping"}}).has_value(); }));
        ASSERT_EQ(runToEnd({buildDir + "/bin/defaults", "write", "com.pomerind.kelvory", "allowControlFromTerminal", "-bool",
                            "YES"},
                           environment, output)
                      .first,
                  0);
    }
    void seed(const json& settings) {
        ASSERT_EQ(runToEnd({buildDir + "/bin/defaults", "write", "com.pomerind.kelvory", "keepAwake.settings", "-data",
                            hex(settings.dump())},
                           environment, output)
                      .first,
                  0);
    }
    void startKelvory() {
        app = std::make_unique<Child>(std::vector<std::string>{kelvory()}, environment, root / "kelvory.out");
        ASSERT_GT(app->pid(), 0);
        ASSERT_TRUE(eventually([&] { return keepawake({"status"}, false).value("running", false); }))
            << kelvory::testing::fileContents(root / "kelvory.out");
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

TEST_F(KeepAwakeProcessTest, SessionsRefusalsListedAppsTheCupAndThePage) {
    startMac();
    seed(seededSettings(false));
    startKelvory();

    // A session for 30 minutes: one assertion of the application, as powerd lists it.
    auto started = keepawake({"start", "for", "30"});
    EXPECT_EQ(started["session"]["kind"], "for");
    EXPECT_EQ(started["session"]["remainingSeconds"], 1800);
    EXPECT_EQ(started["assertionsMatch"], true) << started.dump();
    auto shown = simmac({"show", "power", "--json"});
    ASSERT_EQ(shown.first, 0) << shown.second;
    EXPECT_NE(shown.second.find("Kelvory Keep Awake"), std::string::npos) << shown.second;
    auto ours = ourAssertions();
    ASSERT_EQ(ours.size(), 1u) << power().dump();
    EXPECT_EQ(ours[0]["AssertType"], "PreventUserIdleDisplaySleep");
    EXPECT_GT(ours[0].value("AssertTimeoutTimeLeft", 0), 1800);

    // Words the commands refuse.
    auto tooLong = ctl({"keepawake", "start", "for", "1441"});
    EXPECT_EQ(tooLong.first, 1);
    EXPECT_NE(tooLong.second.find("'1441' isn't a number of minutes from 1 to 1440."), std::string::npos) << tooLong.second;
    auto badTime = ctl({"keepawake", "start", "until", "7:5"});
    EXPECT_EQ(badTime.first, 1);
    EXPECT_NE(badTime.second.find("'7:5' isn't a time. Use HH:MM on a 24-hour clock, e.g. 18:30."), std::string::npos)
        << badTime.second;

    // Unplugged: the session ends on its own and a new one is refused.
    ASSERT_EQ(simmac({"power", "adapter", "off"}).first, 0);
    ASSERT_TRUE(eventually([&] { return keepawake({"status"}).value("keepingAwake", true) == false; }));
    EXPECT_EQ(keepawake({"status"})["lastEnd"]["reason"], "unplugged");
    auto refused = ctl({"keepawake", "start", "indefinitely"});
    EXPECT_EQ(refused.first, 1);
    EXPECT_NE(refused.second.find("Not started: Keep Awake is set to work only on the power adapter."), std::string::npos)
        << refused.second;
    ASSERT_EQ(simmac({"power", "adapter", "on"}).first, 0);

    // A listed application keeps the Mac awake while it runs; stopping pauses it until it quits.
    ASSERT_EQ(simmac({"app", "launch", "com.example.notes"}).first, 0);
    ASSERT_TRUE(eventually([&] { return keepawake({"status"})["automatic"]["keepingAwake"] == json::array({"com.example.notes"}); }));
    EXPECT_EQ(ourAssertions().size(), 1u) << power().dump() << keepawake({"status"}).dump();
    auto stopped = keepawake({"stop"});
    EXPECT_EQ(stopped["stopped"], true);
    EXPECT_EQ(stopped["automatic"]["pause"], "stopped-by-user");
    EXPECT_TRUE(ourAssertions().empty());
    ASSERT_EQ(simmac({"app", "quit", "com.example.notes"}).first, 0);
    ASSERT_TRUE(eventually([&] { return !keepawake({"status"})["automatic"].contains("pause"); }));
    ASSERT_EQ(simmac({"app", "launch", "com.example.notes"}).first, 0);
    ASSERT_TRUE(eventually([&] { return keepawake({"status"}).value("keepingAwake", false); }));

    // The cup's menu and the page, drawn.
    auto opened = simmac({"menu", "open", "kelvory.keepawake"});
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
    auto drawn = simmac({"screenshot", "--out", screen.string()});
    EXPECT_EQ(drawn.first, 0) << drawn.second;
    EXPECT_GT(fs::file_size(screen), 0u);
    EXPECT_EQ(simmac({"menu", "close"}).first, 0);
    const fs::path page = root / "page.png";
    auto shot = ctl({"screenshot", "settings", "keepawake", "--out", page.string()});
    EXPECT_EQ(shot.first, 0) << shot.second;
    EXPECT_GT(fs::file_size(page), 0u);

    // The user sets the clock and picks another time zone; a setting that isn't one is refused.
    auto moved = simmac({"clock", "set", "-90"});
    EXPECT_EQ(moved.first, 0) << moved.second;
    EXPECT_EQ(simmac({"clock", "zone", "Asia/Tokyo"}).first, 0);
    auto clock = simmac({"show", "clock", "--json"});
    ASSERT_EQ(clock.first, 0) << clock.second;
    EXPECT_EQ(json::parse(clock.second), json({{"adjustment", -90.0}, {"timeZone", "Asia/Tokyo"}}));
    EXPECT_NE(simmac({"clock", "set", "soon"}).first, 0);
    EXPECT_EQ(keepawake({"status"}).value("keepingAwake", false), true) << "the session outlives a clock change";

    // Switched off, it holds nothing and its cup is gone.
    EXPECT_EQ(ctl({"utility", "keepawake", "off"}).first, 0);
    EXPECT_TRUE(ourAssertions().empty());
    auto off = ctl({"keepawake", "start", "indefinitely"});
    EXPECT_NE(off.second.find("Keep Awake is off, so it can't start a session."), std::string::npos) << off.second;

    // It quits cleanly (the sanitizers' exit checks included).
    EXPECT_EQ(ctl({"quit"}).first, 0);
    EXPECT_EQ(app->waitForExit(60s), 0);
}

TEST_F(KeepAwakeProcessTest, TheLidClosedOptionHoldsSleepDisabledThroughTheHelper) {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "SKIPPED LOUDLY: the lid-closed test needs root, as the fan helper does\n");
        GTEST_SKIP() << "the fan helper runs only as root";
    }
    if (!fs::exists(bundle / "Contents/MacOS/KelvoryFanHelper")) GTEST_SKIP() << "the helper isn't built";
    startMac();
    // The helper of this bundle, registered and allowed as the Fans page would.
    auto registered = simmac({"daemon", helperPlist, "register", "--bundle", bundle.string()});
    ASSERT_EQ(registered.first, 0) << registered.second;
    ASSERT_EQ(simmac({"daemon", helperPlist, "approve"}).first, 0);
    auto settings = seededSettings(true);
    settings["onlyOnPowerAdapter"] = false;
    settings["automaticApps"] = json::array();
    seed(settings);
    startKelvory();
    auto sleepDisabled = [&] { return power().value("settings", json::object()).value("SleepDisabled", false); };
    EXPECT_FALSE(sleepDisabled());

    keepawake({"start", "indefinitely"});
    ASSERT_TRUE(eventually([&] { return sleepDisabled(); }, 30s)) << keepawake({"status"}).dump();
    EXPECT_TRUE(eventually([&] { return keepawake({"status"})["lidClosed"]["state"] == "keepingAwake"; }, 30s));
    auto lid = simmac({"lid", "close"});
    ASSERT_EQ(lid.first, 0);
    EXPECT_NE(lid.second.find("\"slept\": false"), std::string::npos) << lid.second;
    simmac({"lid", "open"});

    keepawake({"stop"});
    EXPECT_TRUE(eventually([&] { return !sleepDisabled(); }, 30s));

    // A killed application's disable is cleared by the helper on its own.
    keepawake({"start", "indefinitely"});
    ASSERT_TRUE(eventually([&] { return sleepDisabled(); }, 30s));
    ::kill(app->pid(), SIGKILL);
    EXPECT_TRUE(app->waitForExit(30s));
    EXPECT_TRUE(eventually([&] { return !sleepDisabled(); }, 30s));
}

}  // namespace
