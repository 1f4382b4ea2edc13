// `KelvoryFanHelper --selftest` against a running simulated Mac, as a user runs it.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace kelvory {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kBuild = KELVORY_BUILD_DIR;
const std::string kSimmac = kBuild + "/bin/simmac";
const std::string kHelper = kBuild + "/Kelvory.app/Contents/MacOS/KelvoryFanHelper";

struct CommandResult {
    int status = -1;
    std::string output;
};

class SelfTestCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(kSimmac) || !fs::exists(kHelper)) GTEST_SKIP() << "simmac or the helper is not built";
        char folder[] = "/tmp/selftest-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        folder_ = folder;
        socket_ = folder_ + "/simmac.sock";
    }

    void TearDown() override {
        if (server_ > 0) {
            ::kill(server_, SIGTERM);
            ::waitpid(server_, nullptr, 0);
        }
        if (!folder_.empty()) fs::remove_all(folder_);
    }

    void startSimmac() {
        std::vector<std::string> args = {kSimmac, "serve", "--profile", "laptop-14", "--socket", socket_};
        std::vector<std::string> env = {"HOME=" + folder_, "PATH=/usr/bin:/bin"};
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        for (auto& e : env) envp.push_back(e.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        ASSERT_EQ(::posix_spawn(&server_, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
        for (int i = 0; i < 500 && !fs::exists(socket_); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(fs::exists(socket_));
    }

    CommandResult run(const std::string& command) {
        CommandResult result;
        const std::string line = "SIMMAC_SOCKET='" + socket_ + "' HOME='" + folder_ + "' " + command + " 2>&1";
        FILE* pipe = ::popen(line.c_str(), "r");
        if (!pipe) return result;
        std::array<char, 4096> buffer;
        while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) result.output.append(buffer.data(), n);
        const int status = ::pclose(pipe);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
    }

    std::string folder_, socket_;
    pid_t server_ = -1;
};

TEST_F(SelfTestCommandTest, PassesOnTheLaptop) {
    startSimmac();
    auto result = run(kHelper + " --selftest");
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(result.output.ends_with("\nResult: OK: every read the fan helper needs works.\n")) << result.output;
    EXPECT_EQ(result.output.find("FAIL"), std::string::npos) << result.output;
}

TEST_F(SelfTestCommandTest, ReportsAFanCountAboveTen) {
    startSimmac();
    ASSERT_EQ(run(kSimmac + " --socket '" + socket_ + "' request '{\"op\":\"smc.set\",\"key\":\"FNum\",\"value\":12}'").status, 0);
    auto result = run(kHelper + " --selftest");
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find("  FAIL F2Ac: "), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("F10Ac"), std::string::npos) << "only fans 0 to 9 are checked";
    EXPECT_TRUE(result.output.ends_with("\nResult: PROBLEMS: see the FAIL lines above.\n")) << result.output;
}

TEST_F(SelfTestCommandTest, SaysSoWhenThereIsNoSMC) {
    auto result = run(kHelper + " --selftest");
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.output.ends_with("  FAIL open AppleSMC: AppleSMC service not found\n")) << result.output;
}

}  // namespace
}  // namespace kelvory
