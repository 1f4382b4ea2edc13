#include <gtest/gtest.h>

#include <filesystem>

#include <poll.h>
#include <unistd.h>

#include "app/QuitSequencer.hpp"
#include "platform/dispatch/ChildProcess.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/oslog/LogCapture.hpp"

namespace kelvory {
namespace {

class QuitSequencerTest : public ::testing::Test {
protected:
    TestDispatch dispatch;
    LogCapture log;
    std::vector<std::string> calls;
    std::vector<int> exits;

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
    dispatch.fastForwardBy(1.99);
    EXPECT_TRUE(exits.empty());
    dispatch.fastForwardBy(0.01);
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_TRUE(log.contains("Quit didn't complete in 2 s; exiting"));
}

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
    EXPECT_EQ(relaunchScript(),
              "i=0\n"
              "while /bin/kill -0 \"$1\" 2>/dev/null && [ \"$i\" -lt 100 ]; do /bin/sleep 0.2; i=$((i + 1)); done\n"
              "exec /usr/bin/open \"$2\" --args --show-settings");
    auto arguments = relaunchArguments(4242, "/Applications/Kelvory.app");
    ASSERT_EQ(arguments.size(), 6u);
    EXPECT_EQ(arguments[0], "/bin/sh");
    EXPECT_EQ(arguments[1], "-c");
    EXPECT_EQ(arguments[3], "kelvory-relaunch");
    EXPECT_EQ(arguments[4], "4242");
    EXPECT_EQ(arguments[5], "/Applications/Kelvory.app");
}

// What the relaunch script prints when it runs for real with the old process already gone.
std::string runRelaunch(const std::string& bundle, const std::string& openCommand) {
    ChildProcess::Options gone;
    gone.executable = "/bin/true";
    gone.arguments = {"true"};
    auto child = ChildProcess::spawn(gone);
    if (!child) return "no child";
    int deadPid = child->pid();
    child->wait();

    ChildProcess::Options options;
    options.executable = "/bin/sh";
    options.arguments = relaunchArguments(deadPid, bundle, openCommand);
    options.standardOutput = ChildProcess::Stdio::pipe;
    auto relaunch = ChildProcess::spawn(options);
    if (!relaunch) return "no relaunch";
    std::string output;
    char buffer[256];
    pollfd fd{relaunch->stdoutFd(), POLLIN, 0};
    while (::poll(&fd, 1, 5000) > 0) {
        auto count = ::read(relaunch->stdoutFd(), buffer, sizeof buffer);
        if (count <= 0) break;
        output.append(buffer, static_cast<std::size_t>(count));
    }
    auto exit = relaunch->wait();
    if (!exit || !exit->exited) return "did not exit";
    return output;
}

TEST(Relaunch, ScriptOpensTheBundleOnceTheOldProcessIsGone) {
    EXPECT_EQ(runRelaunch("/tmp/My Kelvory.app", "/bin/echo"), "/tmp/My Kelvory.app --args --show-settings\n");
}

// An open command in a folder whose name needs quoting still runs as one word.
TEST(Relaunch, OpenCommandPathWithBlanksAndQuotes) {
    char folder[] = "/tmp/kelvory-relaunch-XXXXXX";
    ASSERT_TRUE(::mkdtemp(folder));
    const std::filesystem::path odd = std::filesystem::path(folder) / "Kelvory's build; rm x";
    std::filesystem::create_directories(odd);
    std::filesystem::create_symlink("/bin/echo", odd / "open");
    EXPECT_EQ(runRelaunch("/tmp/K.app", (odd / "open").string()), "/tmp/K.app --args --show-settings\n");
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kelvory
