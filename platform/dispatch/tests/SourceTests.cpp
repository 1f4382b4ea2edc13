/*
 * Runs the signal, process exit, file, read and write sources against real signals, children,
 * files, pipes and sockets. The usual path is to make a source on the main queue of a
 * TestDispatch, set its handler, resume it, cause the event, and run the queue until a variable
 * written by the handler shows the result. Where silence is expected, the queue runs for a bounded
 * time with a condition that must stay false. Descriptors stay with the test, which closes them
 * itself.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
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
#include "platform/dispatch/WriteSource.hpp"

namespace kelvory {
namespace {

namespace fs = std::filesystem;

// A null new action makes sigaction only report the current one.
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
    // The source must have taken the signal over by now, since SIGHUP's default action would end
    // the test process.
    ASSERT_EQ(kill(getpid(), SIGHUP), 0);
    EXPECT_TRUE(env.runUntil([&] { return received >= 1; }));
    EXPECT_EQ(received, 1u);

    source->cancel();
    env.runUntilIdle();
    EXPECT_EQ(dispositionOf(SIGHUP), SIG_DFL);
}

// In a forked child: whether SIGTERM still kills after `setup`.
int termStatusAfter(void (*setup)()) {
    // Raising SIGTERM may end the process, so it happens in a forked copy and the parent reads the
    // outcome from the wait status.
    pid_t pid = fork();
    if (pid == 0) {
        setup();
        // raise returns only after the signal has been handled, so the next line is reached just
        // when SIGTERM did not kill.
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
    // A setup is a plain function pointer, to which only a lambda without captures converts, so
    // the queue must have static storage to be reachable.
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
             // The child never runs the queue after its setup, so the default action has to be
             // back without any queued work.
             s->cancel();
         }},
    };
    for (auto& c : cases) {
        int status = termStatusAfter(c.setup);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << c.name;
    }
    int status = termStatusAfter([] {
        // Static, so that the source is still installed when setup has returned and the signal is
        // raised.
        static auto kept = SignalSource::make(SIGTERM, queue);
        kept->resume();
    });
    EXPECT_TRUE(WIFEXITED(status)) << "an installed source takes the signal over";
    // Drops the static reference while env still exists; otherwise the queue would outlive the
    // environment it came from.
    queue.reset();
}

TEST(ProcessExitSource, ReportsTheExitOfASpawnedChildOnce) {
    TestDispatch env;
    auto child = ChildProcess::spawn({.executable = "/bin/sh", .arguments = {"sh", "-c", "sleep 0.05; exit 3"}});
    ASSERT_TRUE(child.has_value()) << child.error().message();
    // The source only reports the exit. The child stays unreaped until the handler's wait collects
    // its status.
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
    // The condition never holds, so this runs out its 50 ms and gives a wrong second report time
    // to arrive.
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
    // A single read returns once the pid is there. Reading to end of file would wait for the
    // background sleep too, as it inherited the pipe's writing end. Leaving out the last byte of
    // the zeroed buffer keeps the text terminated for stoi.
    ASSERT_GT(read(shell->stdoutFd(), buffer, sizeof buffer - 1), 0);
    pid_t grandchild = std::stoi(buffer);
    // With the shell gone the sleep has a new parent, so this process could not wait for it and
    // must learn of its end by other means.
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

// Gives each test a fresh folder holding the file "helper" and gathers in events the flags its
// source reports. Flags are combined, not overwritten, because one change to a file may arrive as
// several events in separate handler calls. A test clears them before a step whose events it wants
// to see alone.
class VnodeSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
        // X's.
        char pattern[] = "/tmp/kelvory-vnode-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        file = folder / "helper";
        std::ofstream(file) << "one";
    }
    void TearDown() override { fs::remove_all(folder); }

    // Returns a source already resumed. Its handler holds a raw pointer to it: a shared one,
    // stored inside the source, would keep the source alive through itself.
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
    // The temporary stream is destroyed at the end of the statement, which flushes and closes it,
    // so the write has reached the file before the queue runs.
    std::ofstream(file, std::ios::app) << "two";
    EXPECT_TRUE(env.runUntil([&] { return events & VnodeEvent::write; }));
    EXPECT_FALSE(events & VnodeEvent::deleted);

    events = 0;
    std::ofstream(folder / "helper.new") << "new build";
    // The rename takes the last name from the old file. The source watches that file and not the
    // path, so a replacement shows up as a deletion.
    fs::rename(folder / "helper.new", file);
    EXPECT_TRUE(env.runUntil([&] { return events & VnodeEvent::deleted; }));
    source->cancel();
}

TEST_F(VnodeSourceTest, SeesTheFileRenamedAwayAndDeleted) {
    auto source = watch();
    // The file lives on under its new name, so a rename is expected here and not a deletion.
    fs::rename(file, folder / "elsewhere");
    EXPECT_TRUE(env.runUntil([&] { return events & VnodeEvent::rename; }));
    source->cancel();

    // The first file now has another name, so a new one is needed at the watched path.
    std::ofstream(file) << "again";
    events = 0;
    auto second = watch();
    fs::remove(file);
    EXPECT_TRUE(env.runUntil([&] { return events & VnodeEvent::deleted; }));
    second->cancel();
}

TEST_F(VnodeSourceTest, MissingFileCannotBeWatched) {
    auto source = VnodeSource::make(folder / "absent", VnodeEvent::all, env.mainQueue());
    // A missing file already fails in make, so there is no source to resume or cancel.
    ASSERT_FALSE(source.has_value());
    EXPECT_EQ(source.error(), std::errc::no_such_file_or_directory);
}

TEST(ReadSource, DeliversReadableDataUntilEndOfFileAndClosesInItsCancelHandler) {
    TestDispatch env;
    int fds[2];
    // Non-blocking, so a read with nothing waiting returns an error instead of hanging the queue.
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    auto source = ReadSource::make(fds[0], env.mainQueue());
    std::string received;
    bool eof = false, closed = false;
    std::vector<std::uintptr_t> estimates;
    source->setEventHandler([&] {
        // On the first call this is 5, as the whole of "hello" was written before the queue ran.
        // The two-byte reads then need three calls: "he", "ll", "o".
        estimates.push_back(source->data());
        char buffer[2];  // small reads: the rest must be delivered again
        auto n = read(fds[0], buffer, sizeof buffer);
        if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
        if (n == 0) {
            eof = true;
            // A pipe at its end stays readable, so without the cancel the handler would be called
            // again and again.
            source->cancel();
        }
    });
    // The descriptor is closed here and not at end of file, because it has to stay open for as
    // long as the source may watch it.
    source->setCancelHandler([&] {
        close(fds[0]);
        closed = true;
    });
    source->resume();
    ASSERT_EQ(write(fds[1], "hello", 5), 5);
    EXPECT_TRUE(env.runUntil([&] { return received == "hello"; }));
    EXPECT_EQ(estimates.front(), 5u);
    // Closing the only writing end is what makes the reader's next read return 0.
    close(fds[1]);
    EXPECT_TRUE(env.runUntil([&] { return closed; }));
    EXPECT_TRUE(eof);
}


// A connected socket pair whose writing end has a small send buffer, so it fills quickly.
struct SocketPair {
    SocketPair() {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
        const int small = 4096;
        ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
    ~SocketPair() {
        // A test that closes an end itself sets its entry to -1, so that it isn't closed twice.
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    // Writes until the socket takes no more; the bytes written.
    std::size_t fill() const {
        const std::string block(4096, 'x');
        std::size_t total = 0;
        for (;;) {
            const ssize_t n = ::send(fds[0], block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            // Ends on a full socket and on a failure alike, so once the peer is gone this returns
            // 0; MSG_NOSIGNAL keeps SIGPIPE away.
            if (n <= 0) return total;
            total += static_cast<std::size_t>(n);
        }
    }
    // Reads everything waiting at the other end.
    std::size_t drain() const {
        char buffer[65536];
        std::size_t total = 0;
        for (;;) {
            const ssize_t n = ::recv(fds[1], buffer, sizeof buffer, MSG_DONTWAIT);
            // Nothing waiting gives -1 and a closed peer gives 0; both end the count.
            if (n <= 0) return total;
            total += static_cast<std::size_t>(n);
        }
    }
    int fds[2] = {-1, -1};
};

// The writer's view of a socket: it fires while there is room, stays quiet while the peer
// doesn't read, fires again once it has, and fires when the peer is gone so a write fails.
TEST(WriteSource, FiresWhileTheSocketTakesMoreAndWhenThePeerGoes) {
    TestDispatch env;
    SocketPair pair;
    auto source = WriteSource::make(pair.fds[0], env.mainQueue());
    int fired = 0;
    std::size_t written = 0;
    source->setEventHandler([&] {
        ++fired;
        // Leaves the socket full, so the next event has to wait until the peer reads.
        written += pair.fill();  // as a writer with more to send than the socket takes
    });
    source->resume();
    EXPECT_TRUE(env.runUntil([&] { return fired == 1; }));
    ASSERT_GT(written, 0u);

    // Full and unread: the source has nothing to say, however long one waits.
    EXPECT_FALSE(env.runUntil([&] { return fired > 1; }, std::chrono::milliseconds(300)));

    // The peer reads: there is room again, once.
    const std::size_t before = written;
    // The peer gets as many bytes as were counted as written, and its empty buffer makes room for
    // one more round of filling.
    EXPECT_EQ(pair.drain(), before);
    EXPECT_TRUE(env.runUntil([&] { return fired == 2; }));
    EXPECT_GT(written, before);
    EXPECT_FALSE(env.runUntil([&] { return fired > 2; }, std::chrono::milliseconds(300)));

    // The peer goes: the source fires and a write fails at once instead of blocking.
    ::close(pair.fds[1]);
    pair.fds[1] = -1;
    // Not an exact count: with the peer gone the socket stays ready, and the source may fire
    // several times before the loop looks.
    EXPECT_TRUE(env.runUntil([&] { return fired > 2; }));
    errno = 0;
    EXPECT_EQ(::send(pair.fds[0], "x", 1, MSG_DONTWAIT | MSG_NOSIGNAL), -1);
    EXPECT_EQ(errno, EPIPE);

    source->cancel();
    env.runUntilIdle();
    // F_GETFD fails on a closed descriptor, so this shows that cancelling closed no more than the
    // source's own duplicate.
    EXPECT_GE(::fcntl(pair.fds[0], F_GETFD), 0) << "the source leaves the descriptor to its owner";
}

// Watching for room beside a read source on the same descriptor: each sees its own events.
TEST(WriteSource, WorksBesideAReadSourceOnTheSameDescriptor) {
    TestDispatch env;
    SocketPair pair;
    auto reader = ReadSource::make(pair.fds[0], env.mainQueue());
    auto writer = WriteSource::make(pair.fds[0], env.mainQueue());
    int readable = 0, writable = 0;
    reader->setEventHandler([&] {
        char buffer[16];
        // Counted only when bytes were really read, so a call without data would not pass as an
        // event.
        if (::recv(pair.fds[0], buffer, sizeof buffer, MSG_DONTWAIT) > 0) ++readable;
    });
    writer->setEventHandler([&] {
        ++writable;
        // The idle socket has room all along, so the writer would otherwise fire without end.
        writer->cancel();
    });
    reader->resume();
    writer->resume();
    EXPECT_TRUE(env.runUntil([&] { return writable == 1; }));
    // Sent after the writer was cancelled, so it also shows that ending one watch leaves the other
    // on the same descriptor working.
    ASSERT_EQ(::send(pair.fds[1], "hi", 2, MSG_NOSIGNAL), 2);
    EXPECT_TRUE(env.runUntil([&] { return readable == 1; }));
    reader->cancel();
    env.runUntilIdle();
    EXPECT_EQ(writable, 1);
}

}  // namespace
}  // namespace kelvory
