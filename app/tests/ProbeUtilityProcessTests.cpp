// A utility end to end: the tests' composition root adds the probe utility to the shipped
// application, and a copy of the bundle runs with that root against a real simmac. The probe's
// status item shows, its menu is rebuilt by the application before it opens, an item chosen by
// title runs its action in the application, and its page and command answer.
#include <gtest/gtest.h>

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

namespace {

const std::string buildDir = kelvory::testing::buildDir();
const std::string simmacPath = kelvory::testing::simmacPath();

struct ProbeUtilityProcessTest : ::testing::Test {
    kelvory::testing::TestHome place{"kelvory-probe"};
    const fs::path root = place.root();
    const std::vector<std::string>& environment = place.environment;
    const fs::path bundle = root / "Applications/Kelvory.app";
    const fs::path output = root / "output";

    void SetUp() override {
        const fs::path library = PROBE_APPLICATION_LIBRARY;
        if (!fs::exists(simmacPath) || !fs::exists(buildDir + "/Kelvory.app") || !fs::exists(library))
            GTEST_SKIP() << "simmac, Kelvory or the probe application isn't in this build";
        ASSERT_TRUE(place.isReady());
        // The built bundle with the tests' composition root in place of the shipped one.
        fs::create_directories(bundle.parent_path());
        fs::copy(buildDir + "/Kelvory.app", bundle, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        const fs::path shipped = bundle / "Contents/Frameworks/libKelvoryApplication.so";
        fs::remove(shipped);
        fs::copy_file(library, shipped);
    }
    std::string kelvory() const { return (bundle / "Contents/MacOS/Kelvory").string(); }
    std::pair<int, std::string> ctl(std::vector<std::string> words) {
        words.insert(words.begin(), {kelvory(), "--ctl"});
        return runToEnd(words, environment, output, true);
    }
    std::pair<int, std::string> simmac(std::vector<std::string> words) {
        words.insert(words.begin(), simmacPath);
        return runToEnd(words, environment, output, true);
    }
    json count() {
        auto [exit, text] = ctl({"probe", "count", "--json"});
        auto reply = json::parse(text, nullptr, false);
        return exit == 0 && !reply.is_discarded() ? reply : json();
    }
};

TEST_F(ProbeUtilityProcessTest, ItsItemMenuPageAndCommandWorkThroughTheSimulatedMac) {
    Child server({simmacPath, "serve", "--socket", place.socket()}, environment);
    ASSERT_TRUE(eventually([&] { return place.ask({{"op", "ping"}}).has_value(); }));
    ASSERT_EQ(runToEnd({buildDir + "/bin/defaults", "write", "com.pomerind.kelvory", "allowControlFromTerminal", "-bool", "YES"},
                       environment, output).first, 0);
    Child app({kelvory()}, environment);
    ASSERT_GT(app.pid(), 0);

    // The item shows in the bar.
    ASSERT_TRUE(eventually([&] {
        auto bar = place.ask({{"op", "statusbar"}});
        if (!bar) return false;
        for (const auto& item : (*bar)["items"])
            if (item.value("autosaveName", "") == "kelvory.probe" && item.value("owner", 0) == app.pid()) return true;
        return false;
    })) << "the probe's status item never showed";

    // Its menu is rebuilt by the application before it shows, each time it opens.
    auto opened = simmac({"menu", "open", "kelvory.probe"});
    ASSERT_EQ(opened.first, 0) << opened.second;
    EXPECT_NE(opened.second.find("Opened 1 times"), std::string::npos) << opened.second;
    const fs::path screenshot = root / "menu.png";
    auto drawn = simmac({"screenshot", "--out", screenshot.string()});
    EXPECT_EQ(drawn.first, 0) << drawn.second;
    EXPECT_GT(fs::file_size(screenshot), 0u);

    // An item chosen by its title runs its action in the application.
    auto chosen = simmac({"menu", "choose", "Say Hello"});
    ASSERT_EQ(chosen.first, 0) << chosen.second;
    json counted;
    ASSERT_TRUE(eventually([&] { return (counted = count()).value("hellos", 0) == 1; })) << counted.dump();
    EXPECT_EQ(counted["opens"], 1);
    opened = simmac({"menu", "open", "kelvory.probe"});
    EXPECT_NE(opened.second.find("Opened 2 times"), std::string::npos) << opened.second;
    EXPECT_EQ(simmac({"menu", "close"}).first, 0);

    // Its page, and its place after the eight in the registry.
    const fs::path page = root / "page.png";
    auto shot = ctl({"screenshot", "settings", "probe", "--out", page.string()});
    EXPECT_EQ(shot.first, 0) << shot.second;
    auto status = ctl({"status", "--json"});
    ASSERT_EQ(status.first, 0) << status.second;
    std::vector<std::string> ids;
    const auto reply = json::parse(status.second, nullptr, false);
    ASSERT_FALSE(reply.is_discarded()) << status.second;
    for (const auto& utility : reply["utilities"]) ids.push_back(utility.value("id", ""));
    EXPECT_EQ(ids, (std::vector<std::string>{"menubar", "fans", "keepawake", "autoraise", "displays", "tablet",
                                             "cleaning", "servers", "probe"}));

    // Switched off by the registry, it takes its item away.
    EXPECT_EQ(ctl({"utility", "probe", "off"}).first, 0);
    EXPECT_TRUE(eventually([&] {
        auto bar = place.ask({{"op", "statusbar"}});
        if (!bar) return false;
        for (const auto& item : (*bar)["items"])
            if (item.value("autosaveName", "") == "kelvory.probe") return false;
        return true;
    }));

    EXPECT_EQ(ctl({"quit"}).first, 0);
    EXPECT_EQ(app.waitForExit(std::chrono::seconds(60)), 0);
}

}  // namespace
