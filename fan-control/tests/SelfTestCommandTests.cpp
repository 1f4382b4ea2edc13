// `KelvoryFanHelper --selftest` against a running simulated Mac, as a user runs it.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>

#include "platform/testing/SimmacServer.hpp"

namespace kelvory {
namespace {

namespace fs = std::filesystem;

const std::string kBuild = KELVORY_BUILD_DIR;
const std::string kHelper = kBuild + "/Kelvory.app/Contents/MacOS/KelvoryFanHelper";

// Status stays -1 if the command couldn't be started or didn't exit normally, so it can't be
// mistaken for an exit code.
struct CommandResult {
    int status = -1;
    std::string output;
};

class SelfTestCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running.
        if (!testing::SimmacServer::isBuilt() || !fs::exists(kHelper)) GTEST_SKIP() << "simmac or the helper is not built";
    }

    // Kept out of SetUp because SaysSoWhenThereIsNoSMC needs the server not to be running.
    void startSimmac() { ASSERT_TRUE(server_.start("laptop-14")); }

    CommandResult run(const std::string& command) {
        CommandResult result;
        // The two assignments apply to this command only and point it at the test server's socket
        // and folder instead of the user's home. Error output is merged in, so the checks on the
        // text cover both streams.
        const std::string line =
            "SIMMAC_SOCKET='" + server_.socket() + "' HOME='" + server_.folder() + "' " + command + " 2>&1";
        FILE* pipe = ::popen(line.c_str(), "r");
        if (!pipe) return result;
        // The output is read to its end before pclose, since a command facing a full pipe would
        // wait for a reader.
        std::array<char, 4096> buffer;
        while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) result.output.append(buffer.data(), n);
        const int status = ::pclose(pipe);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
    }

    testing::SimmacServer server_;
};

TEST_F(SelfTestCommandTest, PassesOnTheLaptop) {
    startSimmac();
    auto result = run(kHelper + " --selftest");
    EXPECT_EQ(result.status, 0) << result.output;
    // The leading newline makes sure the verdict is a whole line of its own, the last one.
    EXPECT_TRUE(result.output.ends_with("\nResult: OK: every read the fan helper needs works.\n")) << result.output;
    EXPECT_EQ(result.output.find("FAIL"), std::string::npos) << result.output;
}

TEST_F(SelfTestCommandTest, ReportsAFanCountAboveTen) {
    startSimmac();
    // Raises only the fan count in the simulated Mac and adds no fans, so the self-test looks for
    // keys such as F2Ac and fails. The single quotes keep the shell from touching the JSON.
    ASSERT_EQ(run(testing::SimmacServer::executable() + " --socket '" + server_.socket() + "' request '{\"op\":\"smc.set\",\"key\":\"FNum\",\"value\":12}'").status, 0);
    auto result = run(kHelper + " --selftest");
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find("  FAIL F2Ac: "), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("F10Ac"), std::string::npos) << "only fans 0 to 9 are checked";
    EXPECT_TRUE(result.output.ends_with("\nResult: PROBLEMS: see the FAIL lines above.\n")) << result.output;
}

TEST_F(SelfTestCommandTest, SaysSoWhenThereIsNoSMC) {
    // No server was started, so nothing answers on the socket passed to the helper, and it reports
    // a missing service with status 1.
    auto result = run(kHelper + " --selftest");
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.output.ends_with("  FAIL open AppleSMC: AppleSMC service not found\n")) << result.output;
}

}  // namespace
}  // namespace kelvory
