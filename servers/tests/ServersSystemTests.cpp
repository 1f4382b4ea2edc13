/*
 * Checks how a server is to be stopped and how outside tools are found and run. The rule tests
 * compare returned values and texts and start nothing. The tool tests write real shell scripts
 * into a temporary folder and run them as child processes, so they depend on /bin/sh and /proc;
 * the lookup test points KELVORY_SYSTEM_ROOT into that folder, which keeps tools installed on the
 * machine out of the result.
 */
#include "servers/ServersSystem.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kelvory {
namespace {

using Kind = ServersStopMethod::Kind;

TEST(ServersStopRulesTest, MethodsAndRefusalTexts) {
    const ServersOrigin docker{ServersOrigin::Kind::container, "Docker"};
    const ServersOrigin brew{ServersOrigin::Kind::homebrewService, "postgresql@16"};
    EXPECT_EQ(ServersSystem::stopMethod(docker, false, "web", {"web"}), (ServersStopMethod{Kind::container, "web"}));
    // Being in the list of containers is not enough: a name with a leading dash would read as an
    // option on a command line.
    EXPECT_EQ(ServersSystem::stopMethod(docker, false, "-web", {"-web"}).text,
              "\u201C-web\u201D isn't a container that publishes these ports.");
    EXPECT_EQ(ServersSystem::stopMethod(docker, false, std::nullopt, {}).text,
              "Stop the container in Docker, or with docker stop. Kelvory couldn't tell which container publishes this port.");
    // The same origin gives the service method or a plain signal depending on the second argument
    // alone.
    EXPECT_EQ(ServersSystem::stopMethod(brew, true, std::nullopt, {}), (ServersStopMethod{Kind::homebrewService, "postgresql@16"}));
    EXPECT_EQ(ServersSystem::stopMethod(brew, false, std::nullopt, {}).kind, Kind::signal);
    // A space, a letter outside ASCII or a length of 129 makes the service name unusable, and the
    // method falls back to a signal.
    for (std::string bad : {std::string("a b"), std::string("\u00E9x"), std::string(129, 'a')})
        EXPECT_EQ(ServersSystem::stopMethod(ServersOrigin{ServersOrigin::Kind::homebrewService, bad}, true, std::nullopt, {}).kind,
                  Kind::signal)
            << bad;
    EXPECT_EQ(ServersSystem::stopMethod(std::nullopt, true, std::nullopt, {}).kind, Kind::signal);
    EXPECT_EQ(ServersSystem::stopRefusal({ServersStopRefusal::Kind::hidden, {ServersHiddenReason::Kind::macOS}}),
              "Servers won't stop that process: part of macOS.");
    EXPECT_EQ(ServersSystem::stopRefusal({ServersStopRefusal::Kind::hidden, {ServersHiddenReason::Kind::appleSigned}}),
              "Servers won't stop that process: signed by Apple and not started from a terminal.");
}

// The pid in the folder name keeps test processes that run at the same time apart.
struct ServersToolTest : ::testing::Test {
    std::filesystem::path folder = std::filesystem::temp_directory_path() / ("kelvory-tools-" + std::to_string(::getpid()));
    void SetUp() override { std::filesystem::create_directories(folder); }
    void TearDown() override { std::filesystem::remove_all(folder); }
    // `name` may hold a relative path, but its directories must exist already, as the stream
    // creates none.
    std::string script(const std::string& name, const std::string& body) {
        const auto path = folder / name;
        // The stream is a temporary, closed at the end of this statement; Linux refuses to execute
        // a file still open for writing.
        std::ofstream(path) << "#!/bin/sh\n" << body;
        ::chmod(path.c_str(), 0755);
        return path.string();
    }
};

TEST_F(ServersToolTest, RunsAToolWithItsOutputsAndStatus) {
    // Octal 377 is the byte FF, which is never valid UTF-8, so it comes back as U+FFFD.
    auto result = ServersSystem::run(script("t", "echo out; echo \"$1\" >&2; printf '\\377'; exit 3\n"), {"err"}, 30);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 3);
    EXPECT_EQ(result->output, "out\n\uFFFD");
    EXPECT_EQ(result->errorOutput, "err\n");
    EXPECT_FALSE(ServersSystem::run((folder / "missing").string(), {}, 30));
}

TEST_F(ServersToolTest, KeepsTheFirstMebibyteAndNeverBlocksTheTool) {
    auto result = ServersSystem::run(script("big", "head -c 5242880 /dev/zero\n"), {}, 60);
    ASSERT_TRUE(result);
    // The tool writes 5 MiB and 1 MiB is kept. Status 0 shows the rest was still read: a closed
    // pipe would have ended head with a signal, and a full one would have held it until the limit.
    EXPECT_EQ(result->status, 0);
    EXPECT_EQ(result->output.size(), 1'048'576u);
}

TEST_F(ServersToolTest, AToolPastItsLimitIsAskedToQuitAndGivesNone) {
    const auto pidFile = folder / "slow.pid";
    // exec keeps the shell's pid, so the number in the file is that of sleep itself.
    auto result = ServersSystem::run(script("slow", "echo $$ > '" + pidFile.string() + "'\nexec sleep 600\n"), {}, 0.3);
    EXPECT_FALSE(result);
    // The runner returned at once; the tool was sent SIGTERM (sleep's default is to end) and
    // is reaped later. A shell that got the signal before writing its pid ended too.
    std::ifstream in(pidFile);
    int pid = 0;
    if (in >> pid && pid > 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // An ended process stays in /proc until it is reaped, so this waits for both. The 60 s
        // deadline is far below the 600 s sleep, which therefore can't pass by ending on its own.
        while (std::filesystem::exists("/proc/" + std::to_string(pid)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
    }
}

TEST_F(ServersToolTest, ToolsAreLookedForUnderTheSystemRootOnly) {
    const std::string root = (folder / "root").string();
    ::setenv("KELVORY_SYSTEM_ROOT", root.c_str(), 1);
    EXPECT_EQ(ServersSystem::dockerPath((folder / "home").string()), std::nullopt);
    EXPECT_EQ(ServersSystem::brewPath(), std::nullopt);
    std::filesystem::create_directories(folder / "home/.orbstack/bin");
    std::filesystem::create_directories(folder / "root/usr/local/bin");
    std::filesystem::create_directories(folder / "root/opt/homebrew/bin");
    script("home/.orbstack/bin/docker", "");
    EXPECT_EQ(ServersSystem::dockerPath((folder / "home").string()), (folder / "home/.orbstack/bin/docker").string());
    script("root/usr/local/bin/docker", "");
    // Both copies exist now, and the one under the root goes before the one in the home folder.
    EXPECT_EQ(ServersSystem::dockerPath((folder / "home").string()), root + "/usr/local/bin/docker");
    script("root/usr/local/bin/brew", "");
    script("root/opt/homebrew/bin/brew", "");
    EXPECT_EQ(ServersSystem::brewPath(), root + "/opt/homebrew/bin/brew");
    // Nothing was created at this path: it is built from the root without a look at the disk.
    EXPECT_EQ(ServersSystem::launchctlPath(), root + "/bin/launchctl");
    ::unsetenv("KELVORY_SYSTEM_ROOT");
}

}  // namespace
}  // namespace kelvory
