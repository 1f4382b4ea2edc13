/*
 * Checks running processes against code requirements, using real children started from a signed
 * fixture in a temporary bundle. The cases find a process by pid or by the audit token of a
 * socket's peer, then check its code against a context made of that bundle and the current user.
 * They cover code in the wrong place, missing signatures, exited processes, replaced executables
 * and reused pids. Each child is killed and reaped when its Child object goes, so a failed
 * assertion leaves none running.
 */
#include "platform/security/SecCode.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "platform/security/tests/SecurityTestSupport.hpp"

// Children get the test's own environment through this.
extern char** environ;

namespace kelvory {
namespace {

using namespace kelvory::testing;

// A child process that is killed and reaped when the test ends.
class Child {
public:
    // The argv pointers lead into the strings of arguments, which live until the constructor
    // returns, after the spawn is done. posix_spawn doesn't search PATH, so the first argument
    // must be a path.
    explicit Child(std::vector<std::string> arguments) {
        std::vector<char*> argv;
        for (auto& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~Child() { stop(); }

    pid_t pid() const { return pid_; }
    void stop() {
        // After a failed spawn pid_ is -1, and kill(-1, SIGKILL) would signal every process this
        // user may signal.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        // Makes a second stop() do nothing, so a test can stop the child early and the destructor
        // can't hit a process that got the pid since.
        pid_ = -1;
    }
    // Waits until the child has exited, leaving it unreaped.
    void awaitExitWithoutReaping() const {
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    }

private:
    pid_t pid_ = -1;
};

SecRequirement requirement(const std::string& text) {
    auto made = SecRequirementCreateWithString(text);
    EXPECT_TRUE(made) << text;
    return std::move(*made);
}

class SecCodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        bundle_ = makeBundle(folder_.path(), "Test", "Fixture", fixtureExecutable);
        executable_ = bundle_ / "Contents/MacOS/Fixture";
        context_ = SecCheckContext{bundle_, ::getuid()};
    }

    // Gives the lookup's error or the check's status as one value, so a case can expect either
    // without telling them apart.
    OSStatus checkPid(pid_t pid, const std::string& text = fixtureRequirement()) {
        auto code = SecCodeCopyGuestWithAttributes({.pid = pid});
        if (!code) return code.error();
        auto made = requirement(text);
        return SecCodeCheckValidity(*code, kSecCSDefaultFlags, &made, context_);
    }

    TemporaryFolder folder_;
    std::filesystem::path bundle_, executable_;
    SecCheckContext context_;
};

TEST_F(SecCodeTest, ARunningSignedProcessInsideTheBundlePasses) {
    Child child({executable_.string(), "sleep"});
    ASSERT_GT(child.pid(), 0);
    auto code = SecCodeCopyGuestWithAttributes({.pid = child.pid()});
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(code->pid(), child.pid());
    EXPECT_TRUE(code->isRunning());
    auto made = requirement(fixtureRequirement());
    EXPECT_EQ(SecCodeCheckValidity(*code, kSecCSDefaultFlags, &made, context_), errSecSuccess);
    // The same process must fail a requirement made for another identifier, which shows that the
    // pass above depends on the text.
    EXPECT_EQ(checkPid(child.pid(), fixtureRequirement("com.pomerind.kelvory")), errSecCSReqFailed);

    // The code on disk, taken from the running process, must lead to the same file and pass the
    // same check.
    auto onDisk = SecCodeCopyStaticCode(*code);
    ASSERT_TRUE(onDisk);
    EXPECT_EQ(onDisk->path(), executable_);
    EXPECT_EQ(SecStaticCodeCheckValidity(*onDisk, 0, &made, context_), errSecSuccess);

    // Once it has exited, the code is gone.
    child.stop();
    EXPECT_FALSE(code->isRunning());
    EXPECT_EQ(SecCodeCheckValidity(*code, kSecCSDefaultFlags, &made, context_), errSecCSNoSuchCode);
}

TEST_F(SecCodeTest, ProcessesOutsideTheBundleOrUnsignedFail) {
    auto outside = folder_.path() / "Fixture";
    std::filesystem::copy_file(fixtureExecutable, outside);
    // The same bytes as the fixture that passes inside the bundle, so the location alone makes
    // this one fail.
    Child signedOutside({outside.string(), "sleep"});
    EXPECT_EQ(checkPid(signedOutside.pid()), errSecCSReqFailed);

    // The reverse case: the right place but no signature, which gives errSecCSUnsigned and not
    // errSecCSReqFailed.
    auto sleepCopy = bundle_ / "Contents/MacOS/sleep";
    std::filesystem::copy_file("/bin/sleep", sleepCopy);
    Child unsignedInside({sleepCopy.string(), "60"});
    EXPECT_EQ(checkPid(unsignedInside.pid()), errSecCSUnsigned);

    Child system({"/bin/sleep", "60"});
    EXPECT_EQ(checkPid(system.pid()), errSecCSReqFailed);  // the platform's own code, not ours

    auto self = SecCodeCopySelf();
    ASSERT_TRUE(self);
    EXPECT_EQ(self->pid(), ::getpid());
    // No requirement is passed, so the missing signature of the test program is itself what fails.
    EXPECT_EQ(SecCodeCheckValidity(*self, 0, nullptr, context_), errSecCSUnsigned);
}

TEST_F(SecCodeTest, ProcessesThatAreGoneOrStartedTooLate) {
    // Without the "sleep" argument the fixture exits by itself.
    Child exited({executable_.string()});
    pid_t gone = exited.pid();
    // Until it is reaped, the zombie still holds its pid, so the lookup meets an entry in the
    // process table with no program behind it.
    exited.awaitExitWithoutReaping();
    EXPECT_EQ(checkPid(gone), errSecCSNoSuchCode) << "a zombie";
    exited.stop();
    EXPECT_EQ(checkPid(gone), errSecCSNoSuchCode) << "reaped";

    // To kill and waitpid these values mean process groups or every process; a lookup must not
    // take them for a single one.
    for (pid_t pid : {0, -1, -gone}) {
        auto code = SecCodeCopyGuestWithAttributes({.pid = pid});
        ASSERT_FALSE(code);
        EXPECT_EQ(code.error(), errSecCSNoSuchCode) << pid;
    }
    // Naming no process at all is a different error from naming one that is gone.
    auto none = SecCodeCopyGuestWithAttributes({});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), errSecCSUnsupportedGuestAttributes);

    // A full second before the spawn, so the child surely started later and must be refused as
    // though its pid had been given to another process.
    WallTime beforeStart = std::chrono::system_clock::now() - std::chrono::seconds(1);
    Child child({executable_.string(), "sleep"});
    auto tooLate = SecCodeCopyGuestWithAttributes({.pid = child.pid(), .startedBefore = beforeStart});
    ASSERT_FALSE(tooLate);
    EXPECT_EQ(tooLate.error(), errSecCSNoSuchCode);
    auto inTime = SecCodeCopyGuestWithAttributes(
        {.pid = child.pid(), .startedBefore = std::chrono::system_clock::now()});
    EXPECT_TRUE(inTime);
}

TEST_F(SecCodeTest, AReplacedExecutableIsJudgedByTheFileTheProcessRuns) {
    Child child({executable_.string(), "sleep"});
    ASSERT_GT(child.pid(), 0);
    // A rebuild puts a new file in its place; the running file keeps its old path.
    std::filesystem::remove(executable_);
    // The stream is a temporary, so the file is written and closed by the end of this statement. A
    // script has no signature, so judging the new file at the path would fail the check below.
    std::ofstream(executable_) << "#!/bin/sh\n";
    std::filesystem::permissions(executable_, std::filesystem::perms(0755));

    auto code = SecCodeCopyGuestWithAttributes({.pid = child.pid()});
    ASSERT_TRUE(code);
    // The kernel reports a removed file's path with " (deleted)" added; the code must give it
    // without that ending.
    EXPECT_EQ(code->staticCode().path(), executable_);
    auto made = requirement(fixtureRequirement());
    EXPECT_EQ(SecCodeCheckValidity(*code, 0, &made, context_), errSecSuccess);
}

TEST_F(SecCodeTest, ThePeerOfASocketIsFoundByItsAuditToken) {
    auto socketPath = folder_.path() / "s";
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, because strcpy also writes the closing zero byte into sun_path.
    ASSERT_LT(socketPath.string().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);

    // Started only after listen(), so its connect finds a listening socket.
    Child child({executable_.string(), "connect", socketPath.string()});
    pollfd waiting{listener, POLLIN, 0};
    // Waits ten seconds at most, so a child that doesn't connect fails the test instead of
    // blocking accept4 for good.
    ASSERT_EQ(::poll(&waiting, 1, 10'000), 1) << "the child did not connect";
    int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    ASSERT_GE(connection, 0);

    auto token = AuditToken::forSocketPeer(connection);
    ASSERT_TRUE(token) << std::strerror(token.error());
    EXPECT_EQ(token->pid(), child.pid());
    EXPECT_EQ(token->uid(), ::getuid());
    EXPECT_GE(token->pidfd(), 0);

    // The token alone names the process here; no pid is given.
    auto code = SecCodeCopyGuestWithAttributes({.audit = &*token});
    ASSERT_TRUE(code) << code.error();
    auto made = requirement(fixtureRequirement());
    EXPECT_EQ(SecCodeCheckValidity(*code, 0, &made, context_), errSecSuccess);

    // The pid is the test's own while the token is the child's. The two disagree, and the lookup
    // must refuse rather than pick one.
    auto mismatch = SecCodeCopyGuestWithAttributes({.pid = ::getpid(), .audit = &*token});
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error(), errSecCSInvalidAttributeValues);

    // The token holds the process that connected: once it is gone, nothing is found,
    // even if its pid were used again.
    child.stop();
    auto gone = SecCodeCopyGuestWithAttributes({.audit = &*token});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), errSecCSNoSuchCode);
    EXPECT_FALSE(AuditToken::forSocketPeer(connection));
    ::close(connection);

    // A pipe is a valid descriptor but no socket, so the caller should get the system's own error
    // for that.
    int notASocket[2];
    ASSERT_EQ(::pipe2(notASocket, O_CLOEXEC), 0);
    auto failed = AuditToken::forSocketPeer(notASocket[0]);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), ENOTSOCK);
    ::close(notASocket[0]);
    ::close(notASocket[1]);
}

// Where the kernel can't hand over the peer's own pidfd, the process found at the peer's pid
// must hold the other end of the connection: the peer that connected passes, a process that
// was given the pid of one that connected and exited does not.
TEST_F(SecCodeTest, WithoutTheKernelsPeerPidfdThePidsProcessMustHoldTheConnection) {
    // The switch outlives this test, so the destructor turns it back even when an assertion or a
    // skip returns early; later tests would otherwise run without the peer's pidfd.
    struct Withheld {
        Withheld() { AuditToken::withholdPeerPidfdForTesting(true); }
        ~Withheld() { AuditToken::withholdPeerPidfdForTesting(false); }
    } withheld;
    auto socketPath = folder_.path() / "s";
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);

    Child peer({executable_.string(), "connect", socketPath.string()});
    int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    auto token = AuditToken::forSocketPeer(connection);
    ASSERT_TRUE(token) << std::strerror(token.error());
    EXPECT_EQ(token->pid(), peer.pid());
    ::close(connection);

    if (::geteuid() != 0 || ::access("/proc/sys/kernel/ns_last_pid", W_OK) != 0) {
        ::close(listener);
        GTEST_SKIP() << "needs root of the first pid namespace to have a pid given again";
    }
    // This child connects and exits before anything is accepted. Its connection waits in the
    // listener's queue, still carrying the pid of a process that is gone.
    const pid_t gone = ::fork();
    if (gone == 0) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ::_exit(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : 2);
    }
    int status = 0;
    ::waitpid(gone, &status, 0);
    // The child exits with 0 only if it connected; with 2 there would be no connection to accept
    // below.
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::unique_ptr<Child> successor;
    // Any process started elsewhere in between can take the pid first, so this is tried up to 100
    // times.
    for (int attempt = 0; attempt < 100 && !(successor && successor->pid() == gone); ++attempt) {
        // Kills and reaps the child of the last attempt before the counter is set again.
        successor.reset();
        // The kernel gives out the next free pid after this number: if gone is 5000, writing 4999
        // makes 5000 the next candidate. The temporary stream is flushed and closed here, before
        // the spawn.
        std::ofstream("/proc/sys/kernel/ns_last_pid") << gone - 1;
        successor = std::make_unique<Child>(std::vector<std::string>{executable_.string(), "sleep"});
    }
    if (successor->pid() != gone) {
        ::close(listener);
        GTEST_SKIP() << "the pid was taken by another process each time";
    }
    // Takes the queued connection of the exited child, while the successor now runs at its pid.
    connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    auto reused = AuditToken::forSocketPeer(connection);
    ASSERT_FALSE(reused) << "the process now at pid " << gone << " was taken for the peer";
    // The successor is alive but doesn't hold the other end, so the peer counts as gone: ESRCH, no
    // such process.
    EXPECT_EQ(reused.error(), ESRCH);
    ::close(connection);
}

}  // namespace
}  // namespace kelvory
