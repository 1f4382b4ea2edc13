#pragma once

// Tests that need root. Where the run is not root, a test that needs only uid 0 (files it
// creates owned by root, root's rights over them) runs again as root of a user namespace of
// its own (`unshare -r`), and its outcome is this test's. A test that needs other users too
// (giving a file to "nobody", running as another user) can't get them there: one user is
// all an unprivileged namespace maps. It is skipped with its reason, and CTest lists it as
// skipped, never as passed.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace kelvory::testing {

inline constexpr const char* kInUserNamespace = "KELVORY_TEST_IN_USER_NAMESPACE";

// Whether this process may act as other users: real root, or root of a namespace that maps
// the user "nobody" (65534) as well.
inline bool canActAsOtherUsers() {
    if (::geteuid() != 0) return false;
    std::ifstream map("/proc/self/uid_map");
    for (unsigned long inside, outside, count; map >> inside >> outside >> count;)
        if (inside <= 65534 && 65534 - inside < count) return true;
    return false;
}

struct NamespaceRun {
    enum class Outcome { passed, failed, unavailable } outcome = Outcome::unavailable;
    std::string text;  // the run's output, or why it couldn't run
};

// Runs the current test again, alone, as root of a new user namespace.
inline NamespaceRun runInUserNamespace() {
    NamespaceRun run;
    if (std::getenv(kInUserNamespace)) {
        run.text = "needs root, and is not root even in its user namespace";
        return run;
    }
    const char* unshare = "/usr/bin/unshare";
    if (::access(unshare, X_OK) != 0) {
        run.text = "needs root, and unshare isn't installed to run it in a user namespace";
        return run;
    }
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::error_code error;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
    char pattern[] = "/tmp/kelvory-userns-XXXXXX";
    const int out = ::mkstemp(pattern);
    if (error || !test || out < 0) {
        if (out >= 0) ::close(out);
        run.text = "needs root, and couldn't start itself again";
        return run;
    }
    std::vector<std::string> arguments = {unshare, "-r", self,
                                          std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name(),
                                          "--gtest_color=no"};
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
    environment.push_back(std::string(kInUserNamespace) + "=1");
    std::vector<char*> argv, envp;
    for (auto& a : arguments) argv.push_back(a.data());
    for (auto& e : environment) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out, STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, unshare, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out);
    int status = 0;
    if (spawned == 0) ::waitpid(pid, &status, 0);
    std::ifstream file(pattern);
    std::stringstream text;
    text << file.rdbuf();
    ::unlink(pattern);
    const std::string output = text.str();

    if (spawned != 0 || output.find("[==========]") == std::string::npos) {
        run.text = "needs root, and no user namespace could be made here: " + output;
        return run;
    }
    const bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                        output.find("[  PASSED  ] 1 test") != std::string::npos &&
                        output.find("[  SKIPPED ]") == std::string::npos;
    if (passed) {
        run.outcome = NamespaceRun::Outcome::passed;
    } else if (output.find("[  SKIPPED ]") != std::string::npos && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        run.text = "skipped in its user namespace: " + output;
    } else {
        run.outcome = NamespaceRun::Outcome::failed;
    }
    if (run.outcome != NamespaceRun::Outcome::unavailable) run.text = output;
    return run;
}

}  // namespace kelvory::testing

// The test needs uid 0 only: not root, it runs as root of its own user namespace.
#define KELVORY_REQUIRE_ROOT()                                                                              \
    do {                                                                                                    \
        if (::geteuid() != 0) {                                                                             \
            auto kelvoryRun_ = ::kelvory::testing::runInUserNamespace();                                    \
            using KelvoryOutcome_ = ::kelvory::testing::NamespaceRun::Outcome;                              \
            if (kelvoryRun_.outcome == KelvoryOutcome_::passed) {                                           \
                std::printf("ran as root of its own user namespace\n");                                     \
                return;                                                                                     \
            }                                                                                               \
            if (kelvoryRun_.outcome == KelvoryOutcome_::failed) {                                           \
                ADD_FAILURE() << "as root of its own user namespace:\n" << kelvoryRun_.text;                \
                return;                                                                                     \
            }                                                                                               \
            GTEST_SKIP() << kelvoryRun_.text;                                                               \
        }                                                                                                   \
    } while (false)

// The test acts as other users (gives files to "nobody", runs as another user): real root only.
#define KELVORY_REQUIRE_OTHER_USERS(why)                                                                    \
    do {                                                                                                    \
        if (!::kelvory::testing::canActAsOtherUsers()) GTEST_SKIP() << "needs root to " << why;             \
    } while (false)
