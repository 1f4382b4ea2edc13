/*
 * Checks the order in which Kelvory quits, the watchdog that ends a quit that hangs, the choice of
 * Settings page at start, and the shell script that opens the application again. The sequencer
 * tests run on a simulated clock and record its hooks, so nothing really terminates. The watchdog
 * and relaunch tests use real processes and pipes instead: each child's output is read first, then
 * the child is reaped and its exit judged. Those waits run in real time.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "app/QuitSequencer.hpp"
#include "platform/dispatch/ChildProcess.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/oslog/LogCapture.hpp"
#include "platform/testing/ProcessTesting.hpp"

namespace kelvory {
namespace {

// The hooks write into these vectors, so a test reads the order of a quit from calls and the
// watchdog's firing from exits.
class QuitSequencerTest : public ::testing::Test {
protected:
    TestDispatch dispatch;
    LogCapture log;
    std::vector<std::string> calls;
    std::vector<int> exits;

    // The hooks capture the fixture, so a sequencer must not outlive it. The exit hook only
    // records its status and returns, which lets a test go on after the watchdog has fired.
    QuitSequencer make() {
        return QuitSequencer({[this] { calls.push_back("stopAll"); }, [this] { calls.push_back("synchronize"); },
                              [this] { calls.push_back("terminate"); }, [this](int status) { exits.push_back(status); }},
                             dispatch.makeSerialQueue("watchdog"));
    }
};

TEST_F(QuitSequencerTest, StopsThenSynchronisesThenTerminatesWithAWatchdog) {
    auto quit = make();
    quit.quit();
    EXPECT_EQ(calls, (std::vector<std::string>{"stopAll", "synchronize", "terminate"}));
    EXPECT_TRUE(quit.quitting());
    EXPECT_TRUE(log.contains("Stopping utilities and quitting"));
    // The clock stops just short of the limit: 1.99 s leaves exits empty, and 0.01 s more reaches
    // 2 s and records a single 0.
    dispatch.fastForwardBy(1.99);
    EXPECT_TRUE(exits.empty());
    dispatch.fastForwardBy(0.01);
    EXPECT_EQ(exits, std::vector<int>{0});
    // Written on a thread of its own; waited for rather than assumed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!log.contains("Quit didn't complete in 2 s; exiting") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(log.contains("Quit didn't complete in 2 s; exiting"));
}

// The watchdog's own exit, in a child whose main thread holds the stdio locks as a thread
// hung inside stdio would: it still exits, with its line only when it could write it.
TEST(QuitWatchdog, ExitsWhileAnotherThreadHoldsStdio) {
    // The process id in the name keeps test runs going on at the same time out of each other's log
    // store.
    const auto store = std::filesystem::temp_directory_path() / ("kelvory-watchdog-" + std::to_string(::getpid()));
    std::filesystem::create_directories(store);
    for (bool logHeld : {false, true}) {
        int err[2];
        ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::dup2(err[1], 2);
            ::setenv("KELVORY_LOG_STDERR", "1", 1);
            ::setenv("KELVORY_LOG_STORE", store.c_str(), 1);
            // Without a newline the text stays in stdout's buffer, so an exit that flushes stdio
            // would need the lock taken next and would hang.
            std::fputs("pending output a flush would have to write", stdout);
            ::flockfile(stdout);
            if (logHeld) ::flockfile(stderr);
            // A stdio lock doesn't stop the thread that owns it, so the watchdog has to run on
            // another thread to meet the locks as held.
            std::thread([] { QuitSequencer::watchdogFired(nullptr); }).detach();
            // The main thread never returns, so the child can end by itself only through the
            // watchdog.
            for (;;) ::pause();
        }
        ::close(err[1]);
        std::string output;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        pollfd entry{err[0], POLLIN, 0};
        for (;;) {
            // Worked out anew each round, so the 30 s cover the whole read and not each poll.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[256];
            auto n = ::read(err[0], buffer, sizeof buffer);
            // Zero is the end of the pipe, which comes once the child is gone, since the parent
            // has closed its own write end.
            if (n <= 0) break;
            output.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(err[0]);
        ::kill(child, SIGKILL);  // only if it is still there
        int status = 0;
        // A child that had already exited keeps its own status despite the SIGKILL, so WIFEXITED
        // is false when the signal had to end it.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "the watchdog did not exit (log held: " << logHeld << ")";
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(output.find("Quit didn't complete in 2 s; exiting") != std::string::npos, !logHeld) << output;
    }
    std::filesystem::remove_all(store);
}

// The first quit comes by signal at 0 s and the second at 1 s. The clock ends at 6 s, so a second
// watchdog would have fired by 3 s and left two zeros in exits.
TEST_F(QuitSequencerTest, ASecondQuitOnlyStopsAndSynchronisesAgain) {
    auto quit = make();
    quit.onSignal(15);
    dispatch.fastForwardBy(1.0);
    quit.quit();
    EXPECT_TRUE(log.contains("Received signal 15"));
    EXPECT_EQ(calls, (std::vector<std::string>{"stopAll", "synchronize", "terminate", "stopAll", "synchronize"}));
    dispatch.fastForwardBy(5.0);
    EXPECT_EQ(exits, std::vector<int>{0});  // one watchdog, counted from the first quit
}

TEST_F(QuitSequencerTest, ACompletedTerminationCancelsTheWatchdog) {
    {
        // The sequencer is destroyed at the end of this block with its watchdog pending, and 5 s
        // later nothing has fired.
        auto quit = make();
        quit.quit();
    }
    dispatch.fastForwardBy(5.0);
    EXPECT_TRUE(exits.empty());
}

TEST(SettingsAtStart, WhichPageStartUpOpens) {
    struct Case {
        bool atLogin, menuBarOn, replaced, asked;
        SettingsAtStart expected;
    };
    // With the menu bar utility off, a start by hand opens its page, while a start at login opens
    // the last page if a copy was replaced and otherwise none.
    const Case cases[] = {
        {false, true, false, false, SettingsAtStart::none},
        {false, true, false, true, SettingsAtStart::lastPage},
        {false, true, true, false, SettingsAtStart::lastPage},
        {false, false, true, true, SettingsAtStart::menuBarPage},
        {true, false, false, false, SettingsAtStart::none},
        {true, false, true, false, SettingsAtStart::lastPage},
        {true, true, false, true, SettingsAtStart::lastPage},
    };
    for (const auto& c : cases)
        EXPECT_EQ(settingsAtStart(c.atLogin, c.menuBarOn, c.replaced, c.asked), c.expected)
            << c.atLogin << c.menuBarOn << c.replaced << c.asked;
}

TEST(Relaunch, ScriptText) {
    // The loop looks at most 100 times, 0.2 s apart, so after about 20 s the script opens the
    // bundle even if the old process still runs.
    EXPECT_EQ(relaunchScript(),
              "i=0\n"
              "while /bin/kill -0 \"$1\" 2>/dev/null && [ \"$i\" -lt 100 ]; do /bin/sleep 0.2; i=$((i + 1)); done\n"
              "exec /usr/bin/open \"$2\" --args --show-settings");
    auto arguments = relaunchArguments(4242, "/Applications/Kelvory.app");
    ASSERT_EQ(arguments.size(), 6u);
    EXPECT_EQ(arguments[0], "/bin/sh");
    EXPECT_EQ(arguments[1], "-c");
    // After -c and the script, sh takes this word as $0, which makes the process id $1 and the
    // bundle $2.
    EXPECT_EQ(arguments[3], "kelvory-relaunch");
    EXPECT_EQ(arguments[4], "4242");
    EXPECT_EQ(arguments[5], "/Applications/Kelvory.app");
}

// Everything a running relaunch script prints, until it ends.
std::string outputOf(ChildProcess& relaunch) {
    std::string output;
    char buffer[256];
    pollfd fd{relaunch.stdoutFd(), POLLIN, 0};
    while (::poll(&fd, 1, 60'000) > 0) {
        auto count = ::read(relaunch.stdoutFd(), buffer, sizeof buffer);
        if (count <= 0) break;
        output.append(buffer, static_cast<std::size_t>(count));
    }
    auto exit = relaunch.wait();
    // The added text makes the callers' exact comparison fail when the script ended by a signal.
    if (!exit || !exit->exited) return output + "(did not exit)";
    return output;
}

// What the relaunch script prints when it runs for real with the old process already gone.
std::string runRelaunch(const std::string& bundle, const std::string& openCommand) {
    ChildProcess::Options gone;
    gone.executable = "/bin/true";
    gone.arguments = {"true"};
    auto child = ChildProcess::spawn(gone);
    if (!child) return "no child";
    int deadPid = child->pid();
    // Once reaped, the process no longer answers kill -0, so the script goes straight to its open
    // command.
    child->wait();

    ChildProcess::Options options;
    options.executable = "/bin/sh";
    options.arguments = relaunchArguments(deadPid, bundle, openCommand);
    options.standardOutput = ChildProcess::Stdio::pipe;
    auto relaunch = ChildProcess::spawn(options);
    if (!relaunch) return "no relaunch";
    return outputOf(*relaunch);
}

// The old process still runs when the script starts: the script waits in its loop, and the
// open command, which says whether the old process is still there, runs only once it is gone.
TEST(Relaunch, ScriptOpensTheBundleOnceTheOldProcessIsGone) {
    // mkdtemp writes the real name over the X's, so this must be a writable array.
    char folder[] = "/tmp/kelvory-relaunch-XXXXXX";
    ASSERT_TRUE(::mkdtemp(folder));
    ChildProcess::Options running;
    running.executable = "/bin/sleep";
    running.arguments = {"sleep", "600"};
    auto old = ChildProcess::spawn(running);
    ASSERT_TRUE(old);
    const std::string open = std::string(folder) + "/open";
    std::ofstream(open) << "#!/bin/sh\n"
                        << "if /bin/kill -0 " << old->pid() << " 2>/dev/null; then echo \"opened too early\"; "
                        << "else echo \"$@\"; fi\n";
    ASSERT_EQ(::chmod(open.c_str(), 0755), 0);

    ChildProcess::Options options;
    options.executable = "/bin/sh";
    options.arguments = relaunchArguments(old->pid(), "/tmp/My Kelvory.app", open);
    options.standardOutput = ChildProcess::Stdio::pipe;
    auto relaunch = ChildProcess::spawn(options);
    ASSERT_TRUE(relaunch);
    // The script is in its wait loop once it sleeps between two looks.
    const std::string children = "/proc/" + std::to_string(relaunch->pid()) + "/task/" +
                                 std::to_string(relaunch->pid()) + "/children";
    auto sleeping = [&] {
        std::istringstream pids(testing::fileContents(children));
        for (std::string pid; pids >> pid;)
            if (testing::fileContents("/proc/" + pid + "/comm") == "sleep\n") return true;
        return false;
    };
    // Kept and checked only after the old process is killed and reaped, so a failure here doesn't
    // leave that process running.
    const bool waiting = testing::eventually(sleeping, std::chrono::seconds(60));
    ::kill(old->pid(), SIGTERM);
    old->wait();  // reaped: a zombie would still answer kill -0
    EXPECT_TRUE(waiting) << "the script never waited for the old process";
    EXPECT_EQ(outputOf(*relaunch), "/tmp/My Kelvory.app --args --show-settings\n");
    std::filesystem::remove_all(folder);
}

// An open command in a folder whose name needs quoting still runs as one word.
TEST(Relaunch, OpenCommandPathWithBlanksAndQuotes) {
    char folder[] = "/tmp/kelvory-relaunch-XXXXXX";
    ASSERT_TRUE(::mkdtemp(folder));
    // Unquoted, the blanks would split this path, the apostrophe would open a string and the
    // semicolon would end the command.
    const std::filesystem::path odd = std::filesystem::path(folder) / "Kelvory's build; rm x";
    std::filesystem::create_directories(odd);
    // As echo under the name open, it prints the arguments it was given.
    std::filesystem::create_symlink("/bin/echo", odd / "open");
    EXPECT_EQ(runRelaunch("/tmp/K.app", (odd / "open").string()), "/tmp/K.app --args --show-settings\n");
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kelvory
