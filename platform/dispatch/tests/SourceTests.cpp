#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/dispatch/ChildProcess.hpp"
#include "platform/dispatch/ProcessExitSource.hpp"
#include "platform/dispatch/ReadSource.hpp"
#include "platform/dispatch/SignalSource.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/dispatch/VnodeSource.hpp"

namespace kelvory {
namespace {

namespace fs = std::filesystem;

sighandler_t dispositionOf(int signal) {
    struct sigaction current {};
    sigaction(signal, nullptr, &current);
    return current.sa_handler;
}

TEST(SignalSource, CatchesSignalOnlyWhileInstalledAndRestoresTheDefault) {
    TestDispatch env;
    auto source = SignalSource::make(SIGHUP, env.mainQueue());
    std::uintptr_t received = 0;
    source->setEventHandler([&] { received += source->data(); });
    EXPECT_EQ(dispositionOf(SIGHUP), SIG_DFL);  // made but not resumed: nothing taken over

    source->resume();
    EXPECT_NE(dispositionOf(SIGHUP), SIG_DFL);
    ASSERT_EQ(kill(getpid(), SIGHUP), 0);
    EXPECT_TRUE(env.runUntil([&] { return received >= 1; }));
    EXPECT_EQ(received, 1u);

    source->cancel();
    env.runUntilIdle();
    EXPECT_EQ(dispositionOf(SIGHUP), SIG_DFL);
}

// In a forked child: whether SIGTERM still kills after `setup`.
int termStatusAfter(void (*setup)()) {
    pid_t pid = fork();
    if (pid == 0) {
        setup();
        raise(SIGTERM);
        _exit(0);  // survived
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST(SignalSource, SigtermKillsWhenNoSourceIsInstalled) {
    struct Case {
        const char* name;
        void (*setup)();
    };
    static std::shared_ptr<DispatchQueue> queue;  // for the captureless setups
    TestDispatch env;
    queue = env.mainQueue();
    Case cases[] = {
        {"nothing made", [] {}},
        {"made, never resumed", [] { static auto s = SignalSource::make(SIGTERM, queue); }},
        {"installed then cancelled",
         [] {
             auto s = SignalSource::make(SIGTERM, queue);
             s->resume();
             s->cancel();
         }},
    };
    for (auto& c : cases) {
        int status = termStatusAfter(c.setup);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << c.name;
    }
    int status = termStatusAfter([] {
        static auto kept = SignalSource::make(SIGTERM, queue);
        kept->resume();
    });
    EXPECT_TRUE(WIFEXITED(status)) << "an installed source takes the signal over";
    queue.reset();
}

TEST(ProcessExitSource, ReportsTheExitOfASpawnedChildOnce) {
    TestDispatch env;
    auto child = ChildProcess::spawn({.executable = "/bin/sh", .arguments = {"sh", "-c", "sleep 0.05; exit 3"}});
    ASSERT_TRUE(child.has_value()) << child.error().message();
    auto source = ProcessExitSource::makeForPidfd(child->pidfd(), env.mainQueue());
    int calls = 0;
    std::optional<ChildProcess::Exit> exit;
    source->setEventHandler([&] {
        ++calls;
        exit = child->wait();
    });
    source->resume();
    EXPECT_TRUE(env.runUntil([&] { return calls > 0; }));
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->status, 3);
    env.runUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(calls, 1);
    source->cancel();
}

TEST(ProcessExitSource, WatchesAProcessThatIsNotOurChild) {
    TestDispatch env;
    // The shell prints the pid of a background sleep and exits; the sleep is not ours.
    auto shell = ChildProcess::spawn({.executable = "/bin/sh",
                                      .arguments = {"sh", "-c", "sleep 0.1 & echo $!"},
                                      .standardOutput = ChildProcess::Stdio::pipe});
    ASSERT_TRUE(shell.has_value());
    char buffer[32] = {};
    ASSERT_GT(read(shell->stdoutFd(), buffer, sizeof buffer - 1), 0);
    pid_t grandchild = std::stoi(buffer);
    shell->wait();
    auto source = ProcessExitSource::make(grandchild, env.mainQueue());
    bool exited = false;
    source->setEventHandler([&] { exited = true; });
    source->resume();
    EXPECT_TRUE(env.runUntil([&] { return exited; }));

    auto gone = ProcessExitSource::make(grandchild, env.mainQueue());  // already gone: reported at once
    bool reported = false;
    gone->setEventHandler([&] { reported = true; });
    gone->resume();
    EXPECT_TRUE(env.runUntil([&] { return reported; }));
}

class VnodeSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kelvory-vnode-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        file = folder / "helper";
        std::ofstream(file) << "one";
    }
    void TearDown() override { fs::remove_all(folder); }

    std::shared_ptr<VnodeSource> watch() {
        auto source = VnodeSource::make(file, VnodeEvent::all, env.mainQueue());
        EXPECT_TRUE(source.has_value());
        (*source)->setEventHandler([this, s = source->get()] { events |= s->events(); });
        (*source)->resume();
        return *source;
    }

    TestDispatch env;
    fs::path folder, file;
    std::uintptr_t events = 0;
};

TEST_F(VnodeSourceTest, SeesWritesAndTheFileReplacedByRename) {
    auto source = watch();
    std::ofstream(file, std::ios::app) << "two";
    EXPECT_TRUE(env.runUntil([&] { return events & VnodeEvent::write; }));
    EXPECT_FALSE(events & VnodeEvent::deleted);

    events = 0;
    std::ofstream(folder / "helper.new") << "new build";
    fs::rename(folder / "helper.new", file);
    EXPECT_TRUE(env.runUntil([&] { return events & VnodeEvent::deleted; }));
    source->cancel();
}

TEST_F(VnodeSourceTest, SeesTheFileRenamedAwayAndDeleted) {
    auto source = watch();
    fs::rename(file, folder / "elsewhere");
    EXPECT_TRUE(env.runUntil([&] { return events & VnodeEvent::rename; }));
    source->cancel();

    std::ofstream(file) << "again";
    events = 0;
    auto second = watch();
    fs::remove(file);
    EXPECT_TRUE(env.runUntil([&] { return events & VnodeEvent::deleted; }));
    second->cancel();
}

TEST_F(VnodeSourceTest, MissingFileCannotBeWatched) {
    auto source = VnodeSource::make(folder / "absent", VnodeEvent::all, env.mainQueue());
    ASSERT_FALSE(source.has_value());
    EXPECT_EQ(source.error(), std::errc::no_such_file_or_directory);
}

TEST(ReadSource, DeliversReadableDataUntilEndOfFileAndClosesInItsCancelHandler) {
    TestDispatch env;
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    auto source = ReadSource::make(fds[0], env.mainQueue());
    std::string received;
    bool eof = false, closed = false;
    std::vector<std::uintptr_t> estimates;
    source->setEventHandler([&] {
        estimates.push_back(source->data());
        char buffer[2];  // small reads: the rest must be delivered again
        auto n = read(fds[0], buffer, sizeof buffer);
        if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
        if (n == 0) {
            eof = true;
            source->cancel();
        }
    });
    source->setCancelHandler([&] {
        close(fds[0]);
        closed = true;
    });
    source->resume();
    ASSERT_EQ(write(fds[1], "hello", 5), 5);
    EXPECT_TRUE(env.runUntil([&] { return received == "hello"; }));
    EXPECT_EQ(estimates.front(), 5u);
    close(fds[1]);
    EXPECT_TRUE(env.runUntil([&] { return closed; }));
    EXPECT_TRUE(eof);
}

}  // namespace
}  // namespace kelvory
