#include "platform/security/RuntimeIntegrity.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/ProcessInfo.hpp"
#include "platform/security/SecCode.hpp"
#include "platform/security/tests/SecurityTestSupport.hpp"

namespace kelvory {
namespace {

using namespace kelvory::testing;

// The fixture, run from a bundle of the test's, with an environment of the case's own.
class RuntimeIntegrityTest : public ::testing::Test {
protected:
    void SetUp() override {
        bundle_ = makeBundle(folder_.path(), "Test", "Fixture", fixtureExecutable);
        executable_ = (bundle_ / "Contents/MacOS/Fixture").string();
        context_ = SecCheckContext{bundle_, ::getuid()};
    }
    void TearDown() override {
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
        child_ = -1;
    }

    // Runs `Fixture sleep`; when traced, it stops at its exec with the test as its tracer.
    void start(std::vector<std::string> environment, bool traced = false) {
        std::vector<std::string> arguments{executable_, "sleep"};
        std::vector<char*> argv, envp;
        for (auto& a : arguments) argv.push_back(a.data());
        for (auto& e : environment) envp.push_back(e.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        if (!traced) {
            ASSERT_EQ(::posix_spawn(&child_, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
            // posix_spawn returns once the child has let go of this process's memory, which is
            // before the kernel has laid out the new program's environment; until then the child
            // reads as having none. The cases are about what the started program carries.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            const std::string first = environment.front() + '\0';
            auto started = [&] {
                std::ifstream file("/proc/" + std::to_string(child_) + "/environ", std::ios::binary);
                std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
                return text.starts_with(first);
            };
            while (!started() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_TRUE(started()) << "the fixture never started";
            return;
        }
        child_ = ::fork();
        if (child_ == 0) {
            ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child_, &status, 0), child_);
        ASSERT_TRUE(WIFSTOPPED(status));
    }

    std::optional<std::string> problem() {
        auto code = SecCodeCopyGuestWithAttributes({.pid = child_});
        if (!code) return "no code";
        return runtimeIntegrityProblem(*code, context_);
    }

    TemporaryFolder folder_;
    std::filesystem::path bundle_;
    std::string executable_;
    SecCheckContext context_;
    pid_t child_ = -1;
};

TEST_F(RuntimeIntegrityTest, ACleanProcessPassesAndLoaderVariablesOrATracerFail) {
    // The sanitizer runtime and the C++ library come from the system's folders: allowed.
    start({"PATH=/usr/bin:/bin"});
    EXPECT_EQ(problem(), std::nullopt);
    TearDown();

    const std::pair<std::string, const char*> cases[] = {
        {"LD_LIBRARY_PATH=/nonexistent", "its environment sets LD_LIBRARY_PATH"},
        {"LD_AUDIT=/nonexistent.so", "its environment sets LD_AUDIT"},
        {"LD_PRELOAD=", "its environment sets LD_PRELOAD"},
    };
    for (const auto& [variable, expected] : cases) {
        start({"PATH=/usr/bin:/bin", variable});
        EXPECT_EQ(problem(), std::optional<std::string>(expected)) << variable;
        TearDown();
    }

    start({"PATH=/usr/bin:/bin"}, true);
    EXPECT_EQ(problem(), "it is being traced by pid " + std::to_string(::getpid()));
}

// A preloaded library that erases LD_PRELOAD from the environment it was started with is
// still found: its file is mapped executable, and it lies outside the bundle and the system.
TEST_F(RuntimeIntegrityTest, ALibraryFromElsewhereFailsEvenWithItsTracesWiped) {
    start({"PATH=/usr/bin:/bin", std::string("LD_PRELOAD=") + KELVORY_PRELOAD_ATTACK, "KELVORY_ATTACK_WIPE=1",
           "ASAN_OPTIONS=verify_asan_link_order=0"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto wiped = [&] {
        auto area = processArgumentArea(child_);
        if (!area) return false;
        return std::string(area->begin(), area->end()).find("XXXXXXXXXX=") != std::string::npos;
    };
    while (!wiped() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(wiped()) << "the library never ran";
    std::error_code error;
    const auto library = std::filesystem::canonical(KELVORY_PRELOAD_ATTACK, error).string();
    EXPECT_EQ(problem(), "it runs code from " + library);
}

TEST_F(RuntimeIntegrityTest, AProcessThatHasExitedFails) {
    start({"PATH=/usr/bin:/bin"});
    auto code = SecCodeCopyGuestWithAttributes({.pid = child_});
    ASSERT_TRUE(code);
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
    child_ = -1;
    EXPECT_EQ(runtimeIntegrityProblem(*code, context_), "it has exited");
}

}  // namespace
}  // namespace kelvory
