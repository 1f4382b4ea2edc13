/*
 * Runs the power-setting calls and the simmac command-line tool against one server, to check that
 * each side sees what the other changes. The calls go through a loader on a connection to the
 * server's socket, and each tool command is a process of its own on the same socket. The test
 * alternates the two, so its steps depend on the state left by those before.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "platform/private/PowerManagementCalls.hpp"
#include "platform/testing/SimmacServer.hpp"
#include "simmac/Connection.hpp"

namespace kelvory {
namespace {

const std::string kIOKit = "/System/Library/Frameworks/IOKit.framework/IOKit";

// `simmac ARGUMENTS...` against the test's server: its exit status and what it printed.
std::pair<int, std::string> runTool(const testing::SimmacServer& server, const std::string& arguments) {
    // Standard error is merged into the pipe, so the checks on a refused command can find its
    // message in the output.
    const auto command = testing::SimmacServer::executable() + " --socket " + server.socket() + " " + arguments + " 2>&1";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {-1, ""};
    // A longer line arrives in pieces of at most 511 characters, joined again in order.
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    const int status = ::pclose(pipe);
    // pclose returns a wait status, not an exit code: on Linux an exit with 64 arrives as 16384. A
    // tool ended by a signal gives -1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(PowerSettingsOverServer, TheToolSwitchesSleepDisabledAndItsFaultsAsTheCallsSeeThem) {
    if (!testing::SimmacServer::isBuilt()) GTEST_SKIP() << "simmac is not built";
    testing::SimmacServer server;
    ASSERT_TRUE(server.start());
    auto connection = simmac::Connection::open(server.socket());
    ASSERT_TRUE(connection) << connection.error().message;
    DynamicLoader loader(std::shared_ptr<simmac::MachineAccess>(std::move(*connection)));
    auto iokit = loader.open(kIOKit, RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(iokit) << loader.error();
    auto set = setSystemPowerSettingEntry(*iokit->symbol("IOPMSetSystemPowerSetting"));
    auto copy = copySystemPowerSettingsEntry(*iokit->symbol("IOPMCopySystemPowerSettings"));

    EXPECT_EQ(runTool(server, "power sleep-disabled on").first, 0);
    EXPECT_EQ(copy()->dictionary()->boolean("SleepDisabled"), true);

    EXPECT_EQ(runTool(server, "power fault set-fails 0xE00002BC").first, 0);
    EXPECT_EQ(static_cast<std::uint32_t>(set("SleepDisabled", PropertyList(false))), 0xE00002BCu);
    // The refused set asked for false, so true here shows that the failure left the setting alone.
    EXPECT_EQ(copy()->dictionary()->boolean("SleepDisabled"), true);

    EXPECT_EQ(runTool(server, "power fault read-fails").first, 0);
    EXPECT_FALSE(copy());
    const auto [status, shown] = runTool(server, "show power --json");
    EXPECT_EQ(status, 0);
    EXPECT_NE(shown.find("read-fails"), std::string::npos) << shown;

    const auto [refused, message] = runTool(server, "power fault sometimes");
    EXPECT_NE(refused, 0);
    EXPECT_NE(message.find("no power-settings fault “sometimes”"), std::string::npos) << message;
    EXPECT_EQ(runTool(server, "power fault set-fails twelve").first, 64);

    // Clearing the fault brings both calls back without binding them again.
    EXPECT_EQ(runTool(server, "power fault none").first, 0);
    EXPECT_EQ(set("SleepDisabled", PropertyList(false)), 0);
    EXPECT_EQ(copy()->dictionary()->boolean("SleepDisabled"), false);
}

}  // namespace
}  // namespace kelvory
