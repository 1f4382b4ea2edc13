/*
 * Checks how AutoRaiseConflictScan tells an idle launcher from a process that really raises
 * windows, and how it asks both to quit, on a simulated machine. The fixture writes a small app
 * bundle to disk, load() gives the machine its list of processes and connects a Workspace to it,
 * and the tests hand that Workspace to the scan. Processes are simulated but the bundle is real,
 * because the launcher's entry points at its path.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "autoraise/AutoRaiseConflictScan.hpp"
#include "platform/appkit/Workspace.hpp"
#include "platform/dispatch/VirtualClock.hpp"
#include "platform/testing/LocalSimmac.hpp"

namespace kelvory {
namespace {

using nlohmann::json;

class ConflictScanTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process ID and test name make the folder unique, so tests running in parallel do not
        // delete each other's bundle in TearDown.
        folder_ = std::filesystem::temp_directory_path() / ("conflict-" + std::to_string(::getpid()) + "-" +
                                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder_ / "Launcher.app/Contents/Resources");
        const auto binary = folder_ / "Launcher.app/Contents/Resources/AutoRaise";
        std::ofstream(binary) << "#!/bin/sh\n";
        std::filesystem::permissions(binary, std::filesystem::perms::owner_all);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // Must run before a test touches workspace_, which is null until then. The profile is loaded
    // before connecting, so the Workspace starts with the full list of processes.
    void load(json applications) {
        json profile = {{"name", "conflict"},
                        {"screens", {{{"name", "Display"}, {"frame", {0, 0, 1000, 800}}, {"menuBarHeight", 24}}}},
                        {"applications", std::move(applications)}};
        local_.with([&](simmac::Machine& m) { m.loadProfile(profile); });
        workspace_ = Workspace::make(local_.connect({.pid = 7000, .executablePath = "/opt/K", .name = "K"}));
    }
    json launcher(int pid) {
        return {{"pid", pid}, {"bundleIdentifier", "com.example.launcher"}, {"name", "AutoRaise"}, {"bundlePath", (folder_ / "Launcher.app").string()}};
    }
    // Neither the name nor the bundle identifier mentions AutoRaise here; only the executable path
    // does. The launcher is the reverse case: its process has a bundle path and no executable
    // path, and the binary sits inside the bundle.
    json raiser(int pid) {
        return {{"pid", pid}, {"bundleIdentifier", "com.example.raiser"}, {"name", "Raiser"}, {"executablePath", "/opt/AutoRaise"}};
    }

    std::filesystem::path folder_;
    VirtualClock clock_;
    // Built from clock_, so it has to stay declared after it: members are initialised in
    // declaration order.
    simmac::LocalMachine local_{clock_};
    std::shared_ptr<Workspace> workspace_;
};

TEST_F(ConflictScanTest, NoStandaloneAppIsNoConflictAndNothingToQuit) {
    load(json::array({{{"pid", 4500001}, {"bundleIdentifier", "com.example.notes"}, {"name", "Notes"}}}));
    EXPECT_EQ(AutoRaiseConflictScan::currentStatus(*workspace_), ConflictStatus::none());
    // With nothing to quit the answer is true, and the unrelated app must still be running
    // afterwards.
    EXPECT_TRUE(AutoRaiseConflictScan::quitAll(*workspace_));
    EXPECT_EQ(workspace_->runningApplications().size(), 1u);
}

TEST_F(ConflictScanTest, TheLauncherAloneIsIdle) {
    load(json::array({launcher(4500001)}));
    const auto record = AutoRaiseConflictScan::recordFor(*workspace_->runningApplication(4500001));
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->embedsAutoRaiseBinary);
    // Having the binary inside the bundle is not a conflict by itself; a process has to be running
    // it.
    EXPECT_EQ(AutoRaiseConflictScan::currentStatus(*workspace_), ConflictStatus::launcherIdle());

}

TEST_F(ConflictScanTest, ARaisingProcessBesideTheLauncherIsAConflict) {
    load(json::array({launcher(4500001), raiser(4500002)}));
    EXPECT_EQ(AutoRaiseConflictScan::currentStatus(*workspace_), ConflictStatus::raising("AutoRaise"));
}

TEST_F(ConflictScanTest, QuittingAsksEachInstanceAndSaysWhenOneRefused) {
    load(json::array({launcher(4500001), raiser(4500002), {{"pid", 4500003}, {"name", "Notes"}}}));
    // A second connection plays the outside world and makes the raiser refuse to quit. One refusal
    // is enough for quitAll to return false, even though the launcher did not refuse.
    local_.connect({.pid = 900, .executablePath = "/usr/bin/simmac", .name = "simmac"})
        ->request({{"op", "ax.behave"}, {"pid", 4500002}, {"refusesTermination", true}});
    EXPECT_FALSE(AutoRaiseConflictScan::quitAll(*workspace_));
    local_.connect({.pid = 901, .executablePath = "/usr/bin/simmac", .name = "simmac"})
        ->request({{"op", "ax.behave"}, {"pid", 4500002}, {"refusesTermination", false}});
    EXPECT_TRUE(AutoRaiseConflictScan::quitAll(*workspace_));
    // Moves virtual time on before the list is read, so quits that take a while have finished.
    // Notes has to survive both rounds.
    clock_.advance(5);
    std::vector<std::string> names;
    for (const auto& app : workspace_->runningApplications()) names.push_back(app.localizedName);
    EXPECT_EQ(names, std::vector<std::string>{"Notes"});
}

}  // namespace
}  // namespace kelvory
