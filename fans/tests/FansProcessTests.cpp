// Fans end to end: the real Kelvory drives the real KelvoryFanHelper, which simmac's launchd
// starts as root, and the simulated Mac's SMC shows the result.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "fans/FanSettings.hpp"
#include "platform/testing/ProcessTesting.hpp"
#include "platform/testing/PictureFile.hpp"

namespace kelvory {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Child = testing::TestChild;
using testing::eventually;

// Comes from the build as a compile definition. The application bundle, the helper inside it and
// the defaults tool are found below this directory.
const std::string kBuild = KELVORY_BUILD_DIR;
// The name the helper goes by in the requests to simmac. Registering, approving, disapproving and
// looking up its pid must use the same one, or they speak of different daemons.
const std::string kPlist = "com.pomerind.kelvory.fanhelper.plist";

// Gives a test its own home, socket and system root, and runs simmac, Kelvory and the tools with
// one shared environment so that they meet on the same simulated Mac. The member order matters:
// environment and systemRoot are initialised from place, so place has to be declared before them.
// A test calls startMac first, saves what Kelvory should find, and then starts Kelvory itself.
struct FansProcessTest : ::testing::Test {
    testing::TestHome place{"kelvory-fans"};
    std::vector<std::string> environment = place.environment;
    fs::path systemRoot = place.root() / "system";

    // The skips come before anything is created. A skip here leaves the test body out, but
    // googletest still calls TearDown, which therefore has to cope with a Mac that wasn't started.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the fan helper runs only as root";
        for (const auto& path : {testing::simmacPath(), testing::kelvoryPath(),
                                 kBuild + "/Kelvory.app/Contents/MacOS/KelvoryFanHelper", kBuild + "/bin/defaults"})
            if (!fs::exists(path)) GTEST_SKIP() << path << " isn't in this build";
        ASSERT_TRUE(place.isReady());
        fs::create_directories(systemRoot / "Library/Application Support");
        fs::create_directories(systemRoot / "Library/Logs");
        // Children get this vector when they are started, so the system root has to be in it
        // before startMac and before the first tool runs.
        environment.push_back("KELVORY_SYSTEM_ROOT=" + systemRoot.string());
    }

    // Takes the Mac down in an order that leaves no root process behind: read the helper's pid
    // while it is still registered, unregister it, wait for it to go, and end simmac last. Returns
    // at once when the test was skipped or startMac wasn't reached.
    void TearDown() override {
        if (!simmac_) return;
        auto daemons = place.ask({{"op", "daemons"}});
        // 0 stands for "no helper running". It must not reach kill, where pid 0 means the test's
        // own process group.
        const int helper = daemons && daemons->contains(kPlist) ? (*daemons)[kPlist].value("pid", 0) : 0;
        place.ask({{"op", "daemon.unregister"}, {"plist", kPlist}});
        // Signal 0 delivers nothing and only asks whether the process exists. A helper that is
        // still there after 60 seconds is killed, so that it can't outlive the test.
        if (helper > 0 && !eventually([&] { return ::kill(helper, 0) != 0; }, std::chrono::seconds(60))) ::kill(helper, SIGKILL);
        simmac_.reset();
    }

    // Starts simmac with the given profile and gets the helper ready to run. The ping is repeated
    // until the socket answers, because the requests after it are sent once and would fail against
    // a server that is still starting. Registering comes before approving, as approval refers to a
    // daemon already known by its plist.
    void startMac(const std::string& profile) {
        simmac_ = std::make_unique<Child>(std::vector<std::string>{testing::simmacPath(), "serve", "--profile", profile,
                                                                   "--socket", place.socket()},
                                          environment);
        ASSERT_TRUE(eventually([&] { return place.ask({{"op", "ping"}}).has_value(); }));
        ASSERT_TRUE(place.ask({{"op", "daemon.register"}, {"plist", kPlist}, {"bundlePath", kBuild + "/Kelvory.app"}}));
        ASSERT_TRUE(place.ask({{"op", "daemon.approve"}, {"plist", kPlist}}));
    }

    // Fan 0 at a constant speed, saved as the user's settings before Kelvory starts.
    void saveConstantSpeed(double rpm) {
        FanSettings settings;
        settings.configuration = FanConfiguration::make({{0, FanControlMode::constant(rpm)}}, std::nullopt);
        settings.selection.reset();
        save(settings);
    }

    // Writes the settings where Kelvory looks for them, through the defaults tool and the test's
    // environment. The tests call it before starting Kelvory, so the application finds them as it
    // loads. It returns void because the ASSERT macros need that; a failure is recorded here and
    // leaves this function.
    void save(const FanSettings& settings) {
        const auto document = FanSettingsStore::encode(settings);
        ASSERT_TRUE(document);
        std::string hex;
        // Two digits for a byte, with the leading zero: 10 becomes "0a" and 255 becomes "ff".
        // Without the padding the digits after a small byte would pair up wrongly.
        for (unsigned char byte : *document) hex += fmt::format("{:02x}", byte);
        auto [status, output] = testing::runToEnd(
            {kBuild + "/bin/defaults", "write", "com.pomerind.kelvory", FanSettingsStore::key, "-data", hex}, environment,
            place.root() / "defaults.out");
        ASSERT_EQ(status, 0) << output;
    }

    // The tests that use --ctl call this before they start Kelvory.
    void allowControlFromTerminal() {
        auto [allowed, output] = testing::runToEnd(
            {kBuild + "/bin/defaults", "write", "com.pomerind.kelvory", "allowControlFromTerminal", "-bool", "YES"},
            environment, place.root() / "defaults.out");
        ASSERT_EQ(allowed, 0) << output;
    }

    // Reads the fan from the simulated SMC, not from what Kelvory or the helper says about it. No
    // reply, no "fans" entry and an empty list all give nullopt, which the polling callers take as
    // "not yet".
    std::optional<json> fan0() {
        auto smc = place.ask({{"op", "smc.show"}});
        if (!smc || !smc->contains("fans") || (*smc)["fans"].empty()) return std::nullopt;
        return (*smc)["fans"][0];
    }

    // Held means both the exact target and a mode other than 0; a matching target in mode 0
    // doesn't count, since macOS then has the fan. The number check comes before get, which throws
    // on a value of another type.
    bool fan0Held(double rpm) {
        auto fan = fan0();
        return fan && (*fan)["target"].is_number() && (*fan)["target"].get<double>() == rpm && (*fan)["mode"].get<int>() != 0;
    }
    // Looks at the mode alone, so a target left over from manual control doesn't matter. A fan
    // that can't be read gives false, so a silent simmac isn't mistaken for a fan given back.
    bool fan0Automatic() {
        auto fan = fan0();
        return fan && (*fan)["mode"].get<int>() == 0;
    }
    // Plays the updater: simmac passes the event to the Kelvory process named as owner. A
    // successful request says nothing about Kelvory having acted on it, so the tests wait for its
    // log message.
    void deliver(pid_t kelvory, const std::string& event) {
        ASSERT_TRUE(place.ask({{"op", "update.deliver"}, {"event", event}, {"owner", kelvory}}));
    }
    // Compares whole messages of one process. The pid matters where a test runs two Kelvorys after
    // each other over the same log store.
    bool logged(pid_t pid, const std::string& message) {
        auto messages = testing::logMessagesIn(place.logStore(), pid);
        return std::ranges::find(messages, message) != messages.end();
    }

    // Null until startMac, which is how TearDown knows whether there is a Mac to take down.
    std::unique_ptr<Child> simmac_;
};

TEST_F(FansProcessTest, ASavedConstantSpeedReachesTheFanAndQuittingGivesItBack) {
    startMac("laptop-14");
    saveConstantSpeed(2000);
    Child kelvory({testing::kelvoryPath()}, environment);
    // Checked before the pid is used with kill: 0 or a negative number would address a group of
    // processes, and this test runs as root.
    ASSERT_GT(kelvory.pid(), 0);
    EXPECT_TRUE(eventually([&] { return fan0Held(2000); })) << "fan 0: " << fan0().value_or(json()).dump();
    ASSERT_EQ(::kill(kelvory.pid(), SIGTERM), 0);
    // An exit status of 0 after SIGTERM means Kelvory handled the signal and finished in order.
    EXPECT_EQ(kelvory.waitForExit(std::chrono::seconds(60)), 0);
    // Polled, because the fan is given back through another process and the change may show a
    // moment later.
    EXPECT_TRUE(eventually([&] { return fan0Automatic(); })) << "fan 0: " << fan0().value_or(json()).dump();
}

// Two Kelvorys run after each other on one Mac, each in its own block. The first quits for an
// install and must leave the fan at 2,400 rpm; the second hears that an install was called off, so
// its quit must give the fan back.
TEST_F(FansProcessTest, AnInstallKeepsTheFansAcrossTheQuitAndAnAbortedOneGivesThemBack) {
    startMac("laptop-14");
    saveConstantSpeed(2400);
    {
        Child kelvory({testing::kelvoryPath()}, environment);
        ASSERT_TRUE(eventually([&] { return fan0Held(2400); })) << "fan 0: " << fan0().value_or(json()).dump();
        deliver(kelvory.pid(), "willInstall");
        // However quickly the helper answers (a slow machine may take longer than the 3 s asked).
        EXPECT_TRUE(eventually([&] {
            return logged(kelvory.pid(), "the fan helper is exiting for the update, keeping the fans at their speeds") ||
                   logged(kelvory.pid(),
                          "no reply from the fan helper within 3 s; it also retires by itself once the update replaces it");
        }));
        deliver(kelvory.pid(), "willRelaunch");
        // SIGTERM has to wait for this message. Sent earlier, it could arrive before the event and
        // be handled as an ordinary quit, which gives the fan back.
        EXPECT_TRUE(eventually([&] {
            return logged(kelvory.pid(), "the updater is quitting Kelvory for an install: the fans keep their speeds");
        }));
        ASSERT_EQ(::kill(kelvory.pid(), SIGTERM), 0);
        EXPECT_EQ(kelvory.waitForExit(std::chrono::seconds(60)), 0);
        // Checked once, straight after the exit, since the fan should have kept its speed all
        // through the quit.
        EXPECT_TRUE(fan0Held(2400)) << "fan 0: " << fan0().value_or(json()).dump();
    }
    {
        // The next Kelvory verifies the helper launchd starts again and takes the fans on.
        Child kelvory({testing::kelvoryPath()}, environment);
        // Waits until this Kelvory has talked to the helper before the update events are sent.
        // Only the start of the message is compared, because the build follows it.
        ASSERT_TRUE(eventually([&] {
            for (const auto& message : testing::logMessagesIn(place.logStore(), kelvory.pid()))
                if (message.starts_with("helper build check: the helper runs build ")) return true;
            return false;
        }));
        // The first event makes the next quit keep the fans and the second takes that back. Both
        // are needed to show that the abort undoes something.
        deliver(kelvory.pid(), "willRelaunch");
        deliver(kelvory.pid(), "aborted");
        EXPECT_TRUE(eventually([&] {
            return logged(kelvory.pid(), "the update didn't go ahead: quitting gives the fans back again");
        }));
        ASSERT_EQ(::kill(kelvory.pid(), SIGTERM), 0);
        EXPECT_EQ(kelvory.waitForExit(std::chrono::seconds(60)), 0);
        EXPECT_TRUE(eventually([&] { return fan0Automatic(); })) << "fan 0: " << fan0().value_or(json()).dump();
    }
}

// Freezes the helper, turns Fans off from the terminal, and checks that the missing confirmation
// is logged while the fan really stays held. Waking the helper then lets the quit finish the job.
TEST_F(FansProcessTest, TurningFansOffWhileTheHelperDoesntAnswerRecordsTheStopProblem) {
    startMac("laptop-14");
    saveConstantSpeed(2000);
    allowControlFromTerminal();
    Child kelvory({testing::kelvoryPath()}, environment);
    ASSERT_TRUE(eventually([&] { return fan0Held(2000); })) << "fan 0: " << fan0().value_or(json()).dump();
    // The helper stops answering: it is stopped, its connection stays.
    auto daemons = place.ask({{"op", "daemons"}});
    ASSERT_TRUE(daemons && daemons->contains(kPlist));
    const int helper = (*daemons)[kPlist].value("pid", 0);
    // A pid of 0 would make the SIGSTOP below halt the test's own process group.
    ASSERT_GT(helper, 0);
    ASSERT_EQ(::kill(helper, SIGSTOP), 0);
    auto [status, reply] = testing::runToEnd({testing::kelvoryPath(), "--ctl", "utility", "fans", "off"}, environment,
                                             place.root() / "ctl.out");
    // The command succeeds although the helper is silent: the problem turns up in Kelvory's log,
    // not in the exit status.
    EXPECT_EQ(status, 0) << reply;
    EXPECT_TRUE(eventually([&] {
        return logged(kelvory.pid(),
                      "fans failed to stop: The fan helper didn't confirm that every fan is back under macOS's control. "
                      "It keeps giving them back on its own.");
    })) << ::testing::PrintToString(testing::logMessagesIn(place.logStore(), kelvory.pid()));
    // The frozen helper can't write to the SMC, so the fan must still be at its old speed. This is
    // what makes the logged problem true.
    EXPECT_TRUE(fan0Held(2000));
    // Once the helper answers again, the quit tries again and the fan is back.
    ASSERT_EQ(::kill(helper, SIGCONT), 0);
    ASSERT_EQ(::kill(kelvory.pid(), SIGTERM), 0);
    EXPECT_EQ(kelvory.waitForExit(std::chrono::seconds(60)), 0);
    EXPECT_TRUE(eventually([&] { return fan0Automatic(); })) << "fan 0: " << fan0().value_or(json()).dump();
}

// Walks through the terminal commands against one running Kelvory. Later steps build on earlier
// ones: the refusals are checked against the custom speed set before them, and the helper's
// control against the preset applied after them.
TEST_F(FansProcessTest, ControlFromTheTerminalSetsReadsAndRefuses) {
    startMac("laptop-14");
    allowControlFromTerminal();
    Child kelvory({testing::kelvoryPath()}, environment);
    // Takes the words by value because it puts the program and "--ctl fans" in front of them.
    // Calls whose output is parsed as JSON ask for outputOnly; the refusals don't.
    auto ctl = [&](std::vector<std::string> words, bool outputOnly = false) {
        words.insert(words.begin(), {testing::kelvoryPath(), "--ctl", "fans"});
        return testing::runToEnd(words, environment, place.root() / "ctl.out", outputOnly);
    };
    auto parsed = [](const std::string& text) { return json::parse(text, nullptr, false); };

    // Lives outside the polling lambdas so that a failure can show the last answer received.
    std::pair<int, std::string> status;
    ASSERT_TRUE(eventually([&] { return (status = ctl({"status", "--json"}, true)).first == 0; })) << status.second;

    auto set = ctl({"fan", "0", "constant", "2000", "--json"}, true);
    ASSERT_EQ(set.first, 0) << set.second;
    auto reply = parsed(set.second);
    EXPECT_EQ(reply["fan"].value("control", ""), "constant 2000 rpm") << set.second;
    EXPECT_EQ(reply.value("preset", ""), "Custom (unsaved)") << set.second;
    // The helper's own account is checked first, then the SMC below, so a speed that is stored but
    // not applied doesn't pass.
    EXPECT_TRUE(eventually([&] {
        status = ctl({"status", "--json"}, true);
        auto fans = parsed(status.second)["helper"]["fans"];
        return fans.is_array() && !fans.empty() && fans[0].get<std::string>().find(": manual, requested 2000 rpm") != std::string::npos;
    })) << status.second;
    EXPECT_TRUE(eventually([&] { return fan0Held(2000); })) << "fan 0: " << fan0().value_or(json()).dump();

    // Refused, with nothing changed.
    const std::pair<std::vector<std::string>, std::string> refusals[] = {
        {{"fan", "1.0", "auto"}, "No fan '1.0'. Fans: 0, 1."},
        {{"fan", "+1", "auto", "3000"}, "'auto' takes nothing more."},
        {{"fan", "0", "constant", "2000", "50"}, "Usage: fan 0 constant <rpm>, within "},
    };
    for (const auto& [words, sentence] : refusals) {
        auto refused = ctl(words);
        EXPECT_EQ(refused.first, 1) << refused.second;
        EXPECT_NE(refused.second.find(sentence), std::string::npos) << refused.second;
    }
    auto presets = parsed(ctl({"presets", "--json"}, true).second);
    EXPECT_EQ(presets.value("active", ""), "Custom (unsaved)");

    // The preset is found whatever the case of its letters, and the reply gives its name as it is
    // spelled in the list.
    auto blast = ctl({"preset", "full BLAST", "--json"}, true);
    ASSERT_EQ(blast.first, 0) << blast.second;
    EXPECT_EQ(parsed(blast.second).value("preset", ""), "Full blast");
    // The preset has to take the fan to its own maximum, whatever the profile says that is. A
    // difference below 1 rpm is let through.
    EXPECT_TRUE(eventually([&] {
        auto fan = fan0();
        return fan && (*fan)["target"].is_number() && (*fan)["maximum"].is_number() &&
               std::abs((*fan)["target"].get<double>() - (*fan)["maximum"].get<double>()) < 1;
    })) << "fan 0: " << fan0().value_or(json()).dump();

    auto limitOff = ctl({"limit", "OFF", "--json"}, true);
    ASSERT_EQ(limitOff.first, 0) << limitOff.second;
    EXPECT_EQ(parsed(limitOff.second).value("limit", ""), "off");

    auto sensors = parsed(ctl({"sensors", "--json"}, true).second);
    auto allSensors = parsed(ctl({"sensors", "--all", "--json"}, true).second);
    ASSERT_TRUE(sensors["count"].is_number() && allSensors["count"].is_number());
    EXPECT_GT(sensors["count"].get<int>(), 0);
    EXPECT_GE(allSensors["count"].get<int>(), sensors["count"].get<int>());
    auto helper = parsed(ctl({"helper", "status", "--json"}, true).second);
    EXPECT_EQ(helper.value("registration", ""), "installed") << helper.dump();
    EXPECT_EQ(helper.value("controlling fans", false), true) << helper.dump();

    // Run directly because ctl would put "fans" in front, and this command belongs to "utility".
    auto off = testing::runToEnd({testing::kelvoryPath(), "--ctl", "utility", "fans", "off"}, environment,
                                 place.root() / "ctl.out");
    EXPECT_EQ(off.first, 0) << off.second;
    auto refusedOff = ctl({"fan", "0", "auto"});
    EXPECT_EQ(refusedOff.first, 1);
    EXPECT_NE(refusedOff.second.find("Fans is off. Turn it on first: Kelvory --ctl utility fans on"), std::string::npos)
        << refusedOff.second;

    ASSERT_EQ(::kill(kelvory.pid(), SIGTERM), 0);
    EXPECT_EQ(kelvory.waitForExit(std::chrono::seconds(60)), 0);
    EXPECT_TRUE(eventually([&] { return fan0Automatic(); })) << "fan 0: " << fan0().value_or(json()).dump();
}

// Takes the helper's approval away while it holds a fan. The status must then stop claiming
// control, drop the old request and point the user to Login Items.
TEST_F(FansProcessTest, OnceTheHelperIsNoLongerApprovedTheStatusFollowsTheSMC) {
    startMac("laptop-14");
    saveConstantSpeed(2500);
    allowControlFromTerminal();
    Child kelvory({testing::kelvoryPath()}, environment);
    ASSERT_TRUE(eventually([&] { return fan0Held(2500); })) << "fan 0: " << fan0().value_or(json()).dump();
    auto status = [&] {
        auto [code, text] = testing::runToEnd({testing::kelvoryPath(), "--ctl", "fans", "status", "--json"}, environment,
                                              place.root() / "ctl.out", true);
        return code == 0 ? json::parse(text, nullptr, false) : json();
    };
    // The status must first say that the helper is in control; otherwise the later check for the
    // opposite could pass without anything having changed.
    ASSERT_TRUE(eventually([&] { return status()["helper"].value("controlling fans", false); })) << status().dump();

    // launchd stops the helper, which gives the fan back to macOS.
    ASSERT_TRUE(place.ask({{"op", "daemon.disapprove"}, {"plist", kPlist}}));
    ASSERT_TRUE(eventually([&] { return fan0Automatic(); })) << "fan 0: " << fan0().value_or(json()).dump();
    json shown;
    EXPECT_TRUE(eventually([&] {
        shown = status();
        // The object check comes first, because status gives null when the command fails. Both the
        // claim of control and the old speed must be gone in the same answer.
        return shown.is_object() && !shown["helper"].value("controlling fans", false) &&
               shown.dump().find("requested 2500 rpm") == std::string::npos;
    })) << shown.dump(2);
    EXPECT_NE(shown.dump().find("Login Items"), std::string::npos) << shown.dump(2);
}

TEST_F(FansProcessTest, TheReadoutShowsInTheMenuBarWithItsMenuAndThePageIsDrawn) {
    startMac("laptop-14");
    FanSettings settings;
    settings.menuBar.enabled = true;
    save(settings);
    allowControlFromTerminal();
    Child kelvory({testing::kelvoryPath()}, environment);
    json readout;
    EXPECT_TRUE(eventually([&] {
        auto bar = place.ask({{"op", "statusbar"}});
        if (!bar) return false;
        // The reply is either an object with "items" or the list itself, and both forms are read.
        const auto& items = bar->contains("items") ? (*bar)["items"] : *bar;
        for (const auto& item : items)
            if (item.is_object() && item.value("autosaveName", "") == "kelvory.fans.readout") readout = item;
        // The temperature joins the speed once the sensors are found.
        const auto title = readout.is_object() ? readout.value("title", "") : std::string();
        // The title is complete when it holds both a speed and a temperature, so an early title
        // with the speed alone keeps the polling going.
        return title.find(" rpm") != std::string::npos && title.find("° ") != std::string::npos;
    })) << readout.dump();
    // Digits of one width, and the item's tool tip.
    const json button = readout.is_object() ? readout.value("button", json::object()) : json::object();
    EXPECT_TRUE(button.value("monospacedDigits", false)) << readout.dump();
    EXPECT_EQ(button.value("toolTip", ""), "Kelvory Fans") << readout.dump();

    // Its menu: the fans' speeds, the presets and the way to the page.
    auto simmac = [&](std::vector<std::string> words) {
        words.insert(words.begin(), testing::simmacPath());
        return testing::runToEnd(words, environment, place.root() / "simmac.out", true);
    };
    auto menu = simmac({"menu", "open", "kelvory.fans.readout"});
    ASSERT_EQ(menu.first, 0) << menu.second;
    for (const char* line : {" rpm", "Preset", "Automatic", "Full blast", "Fans Settings…"})
        EXPECT_NE(menu.second.find(line), std::string::npos) << line << " in " << menu.second;
    // Taken while the menu is still open, which is why the menu is closed after it.
    auto bar = simmac({"screenshot", "--out", (place.root() / "bar.png").string()});
    EXPECT_EQ(bar.first, 0) << bar.second;
    EXPECT_EQ(simmac({"menu", "close"}).first, 0);

    // The Fans page, drawn by the running application.
    const fs::path page = place.root() / "fans.png";
    auto shot = testing::runToEnd({testing::kelvoryPath(), "--ctl", "screenshot", "settings", "fans", "--out", page.string()},
                                  environment, place.root() / "ctl.out");
    EXPECT_EQ(shot.first, 0) << shot.second;
    EXPECT_NE(shot.second.find("fans"), std::string::npos) << shot.second;
    testing::expectSettingsPicture(page);

    ASSERT_EQ(::kill(kelvory.pid(), SIGTERM), 0);
    EXPECT_EQ(kelvory.waitForExit(std::chrono::seconds(60)), 0);
}

}  // namespace
}  // namespace kelvory
