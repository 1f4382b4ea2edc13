/*
 * Spawns real children with ChildProcess and checks what they inherit, what passes through their
 * pipes and how their end is reported. The usual path is spawn, then talking to the child through
 * its pipes or /proc, then wait or tryWait, which hands out the result once. Signal dispositions
 * and the signal mask belong to the test process, so the test that changes them puts them back.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include "platform/dispatch/ChildProcess.hpp"

namespace kelvory {
namespace {

// Splits each line of the status file at its first colon and strips the blanks after it, so
// "SigIgn:\t00" gives the key SigIgn with the value 00. If the file can't be opened the map is
// empty.
std::map<std::string, std::string> statusOf(pid_t pid) {
    std::map<std::string, std::string> fields;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        fields[line.substr(0, colon)] = value;
    }
    return fields;
}

// Reads until end of file or an error. End of file comes only once every copy of the writing end
// is closed, so this blocks for as long as the child keeps its output open.
std::string readAll(int fd) {
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

TEST(ChildProcess, StartsWithDefaultDispositionsAndAnEmptyMask) {
    // The parent ignores SIGTERM and SIGPIPE and blocks SIGUSR1.
    struct sigaction ignore {}, oldTerm {}, oldPipe {};
    // Ignored signals and the blocked mask survive exec, so the child would start with these
    // settings unless spawn resets them.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGTERM, &ignore, &oldTerm);
    sigaction(SIGPIPE, &ignore, &oldPipe);
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &oldMask);

    // With a pipe as its input and nothing written to it, cat blocks in read and stays alive while
    // its status is looked up.
    auto child = ChildProcess::spawn({.executable = "/bin/cat",
                                      .arguments = {"cat"},
                                      .standardInput = ChildProcess::Stdio::pipe});

    // Restored before the first ASSERT, which would return early and leave the settings to later
    // tests.
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    sigaction(SIGPIPE, &oldPipe, nullptr);

    ASSERT_TRUE(child.has_value()) << child.error().message();
    auto status = statusOf(child->pid());
    EXPECT_EQ(status["SigIgn"], "0000000000000000");
    EXPECT_EQ(status["SigBlk"], "0000000000000000");

    EXPECT_TRUE(child->sendSignal(SIGTERM));  // and SIGTERM kills it
    auto exit = child->wait();
    ASSERT_TRUE(exit.has_value());
    EXPECT_FALSE(exit->exited);
    EXPECT_EQ(exit->signal, SIGTERM);
    EXPECT_FALSE(child->sendSignal(SIGTERM));  // reaped: never signals a reused pid
}

TEST(ChildProcess, PassesEnvironmentArgumentsAndPipes) {
    auto child = ChildProcess::spawn({.executable = "/bin/sh",
                                      .arguments = {"sh", "-c", "read line; echo \"$GREETING $line\"; echo oops >&2; exit 4"},
                                      .environment = std::vector<std::string>{"GREETING=hello"},
                                      .standardInput = ChildProcess::Stdio::pipe,
                                      .standardOutput = ChildProcess::Stdio::pipe,
                                      .standardError = ChildProcess::Stdio::pipe});
    ASSERT_TRUE(child.has_value());
    // The newline matters: the shell's read waits for the end of a line.
    ASSERT_EQ(write(child->stdinFd(), "world\n", 6), 6);
    child->closeStdin();
    // Reading one pipe to its end before the other can't deadlock here, since the five bytes on
    // standard error fit in its pipe and the child never blocks on them.
    EXPECT_EQ(readAll(child->stdoutFd()), "hello world\n");
    EXPECT_EQ(readAll(child->stderrFd()), "oops\n");
    auto exit = child->wait();
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->status, 4);
    EXPECT_FALSE(child->wait().has_value());
}

TEST(ChildProcess, AChildCollectedElsewhereEndsWithAnUnknownStatus) {
    auto child = ChildProcess::spawn({.executable = "/bin/sh", .arguments = {"sh", "-c", "exit 7"}});
    ASSERT_TRUE(child.has_value());
    int status = 0;
    // Reaps the child without the object knowing. It blocks until the exit, so the tryWait below
    // can't come too early.
    ASSERT_EQ(waitpid(child->pid(), &status, 0), child->pid());
    auto exit = child->tryWait();
    ASSERT_TRUE(exit.has_value());  // not "not yet": waiting again would fail for ever
    EXPECT_TRUE(exit->statusUnknown);
    EXPECT_FALSE(child->tryWait().has_value());
}

TEST(ChildProcess, OnlyTheGivenDescriptorsReachTheChild) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    auto child = ChildProcess::spawn({.executable = "/bin/sh",
                                      .arguments = {"sh", "-c", "ls /proc/self/fd"},
                                      .standardInput = ChildProcess::Stdio::null,
                                      .standardOutput = ChildProcess::Stdio::pipe,
                                      .standardError = ChildProcess::Stdio::null});
    ASSERT_TRUE(child.has_value());
    auto listing = readAll(child->stdoutFd());
    child->wait();
    close(fds[0]);
    close(fds[1]);
    // 0, 1, 2 and the descriptor ls opens for the listing; nothing of ours.
    int count = 0;
    // ls prints one name per line into a pipe, so the newlines count the descriptors.
    for (char c : listing) count += c == '\n';
    EXPECT_LE(count, 4) << listing;
}

TEST(ChildProcess, MissingExecutableIsAnError) {
    auto child = ChildProcess::spawn({.executable = "/nonexistent/tool", .arguments = {"tool"}});
    // A program that can't be executed is reported by spawn itself, not as a child that started
    // and then failed.
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error(), std::errc::no_such_file_or_directory);
}

TEST(IgnoreSigpipe, WritingToAClosedPipeFailsInsteadOfKilling) {
    // Without this, the default action of SIGPIPE would end the test process at the write below.
    ignoreSigpipe();
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    close(fds[0]);
    EXPECT_EQ(write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(fds[1]);
}

}  // namespace
}  // namespace kelvory
