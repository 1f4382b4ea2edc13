/*
 * Checks what is read about processes: arguments, start time, user, executable and whether they
 * are alive. The parser is tested alone on hand-built bytes, and the reading functions on this
 * process and on children. Expected values come from a second source, such as /proc, the clocks or
 * the list a child was started with. Children go through a fixed order: start, read all facts, end
 * and reap, and in the tests with a running child the checks on those facts come last, so a failed
 * one leaves no child behind.
 */
#include "platform/foundation/ProcessInfo.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace kelvory {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Texts = std::vector<std::string>;

// A raw argument area: count, then the given pieces verbatim.
Bytes area(std::int32_t count, std::string_view rest) {
    std::string raw(sizeof count, '\0');
    std::memcpy(raw.data(), &count, sizeof count);
    raw += rest;
    return Bytes(raw.begin(), raw.end());
}

using namespace std::string_view_literals;

// In expected, nullopt means the bytes are refused, while an empty list means a valid area with no
// arguments.
struct ParseCase {
    const char* name;
    Bytes bytes;
    std::optional<Texts> expected;
};

TEST(ParseProcessArguments, FollowsTheKernelLayout) {
    const std::string fffd = "\xEF\xBF\xBD";
    // The layout is count, path, zero padding, then arguments that each end in a zero. With count
    // 2 and "/bin/x\0\0b\0", both zeros pass as padding, "b" becomes the first argument and the
    // second is missing, so the result is nullopt. Invalid UTF-8 becomes one U+FFFD for each
    // longest valid beginning: E2 82 could still have grown into a character and gives one, while
    // F0 can't be followed by 80, so F0 80 80 gives three.
    const ParseCase cases[] = {
        {"empty", {}, std::nullopt},
        {"four bytes only", area(0, ""), std::nullopt},
        {"three bytes", {1, 0, 0}, std::nullopt},
        {"negative count", area(-1, "/bin/x\0\0a\0"sv), std::nullopt},
        {"count 3 but 2 arguments", area(3, "/bin/x\0\0\0x\0-v\0"sv), std::nullopt},
        {"count 0, only the path", area(0, "/bin/x\0"sv), Texts{}},
        {"count 0, path without zero", area(0, "/bin/x"), Texts{}},
        {"count 1, path without zero", area(1, "/bin/x"), std::nullopt},
        {"count 1, path then padding only", area(1, "/bin/x\0\0\0\0"sv), std::nullopt},
        {"padding skipped", area(2, "/bin/x\0\0\0\0\0\0x\0--ctl\0"sv), Texts{"x", "--ctl"}},
        {"environment never read", area(2, "/bin/x\0\0x\0a\0HOME=/root\0PATH=/bin\0"sv), Texts{"x", "a"}},
        {"last argument unterminated", area(2, "/bin/x\0x\0last"sv), Texts{"x", "last"}},
        {"empty argument inside", area(3, "/bin/x\0x\0\0b\0"sv), Texts{"x", "", "b"}},
        // Zero bytes after the path are all padding, so an empty first argument vanishes.
        {"empty first argument", area(2, "/bin/x\0\0b\0"sv), std::nullopt},
        {"non-ASCII kept", area(2, "/bin/x\0Kelvory\0Grüße – ✓\0"sv), Texts{"Kelvory", "Grüße – ✓"}},
        {"lone invalid byte", area(1, "/p\0a\xFF" "b\0"sv), Texts{"a" + fffd + "b"}},
        {"truncated sequence is one subpart", area(1, "/p\0\xE2\x82x\0"sv), Texts{fffd + "x"}},
        {"bad second byte", area(1, "/p\0\xF0\x80\x80\0"sv), Texts{fffd + fffd + fffd}},
        {"surrogate", area(1, "/p\0\xED\xA0\x80\0"sv), Texts{fffd + fffd + fffd}},
        {"overlong", area(1, "/p\0\xC0\xAF\0"sv), Texts{fffd + fffd}},
        {"cut at the end", area(1, "/p\0ok\xF0\x9F\x98"sv), Texts{"ok" + fffd}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseProcessArguments(c.bytes), c.expected) << c.name;
    }
}

// Streams up to the end of the file instead of asking for its size, because files under /proc
// report a size of zero.
std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

double realNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CLOCK_BOOTTIME also counts time spent suspended, so its distance to the wall clock gives the
// moment of boot.
double bootNow() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double toSeconds(WallTime t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// Forks a child that exits at once; returns its pid, not yet reaped.
pid_t exitedChild() {
    // The child leaves by _exit, so it neither runs the test program's exit handlers nor flushes
    // output buffers copied by the fork.
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    return pid;
}

// WNOWAIT leaves the child waitable, so on return it has surely exited and is still a zombie. The
// caller must reap it later.
void waitForExitWithoutReaping(pid_t pid) {
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
}

TEST(ProcessStartTime, OwnProcessMatchesTheKernelsRecord) {
    // Start ticks since boot from /proc/self/stat, placed on the wall clock by the
    // current distance between the wall clock and the boot clock.
    std::string stat = readWhole("/proc/self/stat");
    // The command name stands in parentheses and may itself hold spaces or a ")", so counting
    // starts after the last one. The first field read is then the third of the line, and the
    // twentieth read is field 22, the start time in clock ticks.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 0; i < 20; ++i) fields >> field;
    double startSinceBoot = std::stod(field) / static_cast<double>(sysconf(_SC_CLK_TCK));
    // With a wall clock of 1000, a boot clock of 400 and a start 390 seconds after boot, the
    // process started at 1000 - 400 + 390 = 990.
    double expected = realNow() - bootNow() + startSinceBoot;

    auto start = processStartTime(getpid());
    ASSERT_TRUE(start);
    // The boot time the kernel reports is in whole seconds.
    EXPECT_NEAR(toSeconds(*start), expected, 1.05);
    EXPECT_LE(toSeconds(*start), realNow());
    EXPECT_EQ(processStartTime(getpid()), start) << "a process's start time must not drift between reads";
    EXPECT_EQ(currentProcessStartTime(), start);
}

TEST(ProcessStartTime, NewChildStartedAfterItWasForked) {
    double before = realNow();
    pid_t child = fork();
    // The child sleeps until it is killed, so it is sure to exist while its start time is read.
    if (child == 0) {
        pause();
        _exit(0);
    }
    auto start = processStartTime(child);
    double after = realNow();
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(start);
    // The lower bound is wide because a boot time cut to whole seconds can place the start up to a
    // second too early.
    EXPECT_GE(toSeconds(*start), before - 1.05);
    EXPECT_LE(toSeconds(*start), after + 0.02);
}

TEST(ProcessStartTime, UnusedAndInvalidPidsGiveNone) {
    pid_t reaped = exitedChild();
    waitpid(reaped, nullptr, 0);
    // The last pid did belong to a process, but waitpid has removed its record, so it must look
    // the same as one that never existed.
    for (std::int32_t pid : {-1, 0, INT32_MAX, static_cast<std::int32_t>(reaped)}) {
        EXPECT_FALSE(processStartTime(pid)) << pid;
        EXPECT_FALSE(processArguments(pid)) << pid;
        EXPECT_FALSE(processIsAlive(pid)) << pid;
        EXPECT_FALSE(processExecutablePath(pid)) << pid;
    }
}

TEST(ProcessStartTime, ZombieGivesNone) {
    pid_t zombie = exitedChild();
    // Without this wait the child might still be running, and the checks below would depend on
    // timing.
    waitForExitWithoutReaping(zombie);
    EXPECT_FALSE(processStartTime(zombie));
    EXPECT_FALSE(processIsAlive(zombie));
    EXPECT_FALSE(processArguments(zombie));
    EXPECT_TRUE(processUserID(zombie)) << "the zombie still exists";
    waitpid(zombie, nullptr, 0);
}

TEST(ProcessArguments, SpawnedChildWithKnownArguments) {
    // The shell waits on a pipe for stdin, keeping its argument list as started.
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    // The child must not keep a copy of the write end, or its read would never see the end of
    // input once the parent closes its own.
    posix_spawn_file_actions_addclose(&actions, input[1]);
    // The texts after the command only become the shell's parameters, so they can be anything:
    // non-ASCII, empty, like an option, or invalid UTF-8.
    const Texts argv = {"sh-ñ", "-c", "read line", "ärg0", "naïve ✓", "", "--ctl", "\xFF"};
    std::vector<char*> cArgv;
    for (const auto& a : argv) cArgv.push_back(const_cast<char*>(a.c_str()));
    cArgv.push_back(nullptr);
    char environment[] = "KELVORY_SECRET=never-an-argument";
    char* envp[] = {environment, nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, "/bin/sh", &actions, nullptr, cArgv.data(), envp), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);

    // posix_spawn returns while the kernel may still be laying out the new image,
    // when the argument list reads as empty for a moment.
    auto arguments = processArguments(child);
    // Waits at most 500 times 2 ms, about one second, so a child that never shows its arguments
    // fails the test instead of hanging it.
    for (int tries = 0; tries < 500 && (!arguments || arguments->empty()); ++tries) {
        usleep(2000);
        arguments = processArguments(child);
    }
    // All facts are taken while the write end is still open, because the shell exits soon after it
    // closes.
    auto area = processArgumentArea(child);
    auto executable = processExecutablePath(child);
    auto uid = processUserID(child);
    bool alive = processIsAlive(child);

    close(input[1]);  // the shell's read ends and it exits
    waitpid(child, nullptr, 0);

    Texts expected = argv;
    // The lone FF byte comes back as U+FFFD, while the other arguments must match exactly.
    expected.back() = "\xEF\xBF\xBD";
    EXPECT_EQ(arguments, expected);
    ASSERT_TRUE(area);
    std::string raw(area->begin(), area->end());
    EXPECT_NE(raw.find("KELVORY_SECRET=never-an-argument"), std::string::npos) << "the area carries the environment";
    ASSERT_TRUE(executable);
    // /bin/sh is often a link to another shell, so both sides are resolved before they are
    // compared.
    EXPECT_EQ(std::filesystem::canonical(*executable), std::filesystem::canonical("/bin/sh"));
    EXPECT_EQ(uid, geteuid());
    EXPECT_TRUE(alive);
}

TEST(ProcessInfo, OwnProcessFacts) {
    EXPECT_TRUE(processIsAlive(getpid()));
    EXPECT_EQ(processUserID(getpid()), geteuid());
    EXPECT_EQ(processExecutablePath(getpid()), std::filesystem::read_symlink("/proc/self/exe").string());

    std::string cmdline = readWhole("/proc/self/cmdline");
    Texts expected;
    // Each argument ends in a zero, the last one included, and the loop relies on that. For
    // "a\0b\0" it takes "a" from 0, moves to 2, takes "b" and stops at 4.
    for (std::size_t at = 0; at < cmdline.size();) {
        auto end = cmdline.find('\0', at);
        expected.push_back(cmdline.substr(at, end - at));
        at = end + 1;
    }
    EXPECT_EQ(processArguments(getpid()), expected);
}

}  // namespace
}  // namespace kelvory
