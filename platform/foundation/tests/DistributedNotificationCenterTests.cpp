/*
 * Tests a notification center that carries posts between processes as datagrams on Unix sockets
 * kept in one folder. Each test gets its own temporary folder from the fixture, so centers built
 * on that folder meet only each other. One test starts this binary again as a second process and
 * reads its output through a pipe. Others send raw datagrams to the socket files to see what the
 * receiver drops. Observers are registered before anything is posted, since a socket file must
 * exist for a datagram to reach it.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "platform/dispatch/ChildProcess.hpp"
#include "platform/dispatch/MainLoop.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/foundation/DistributedNotificationCenter.hpp"
#include "platform/testing/RootTesting.hpp"

extern char** environ;

namespace kelvory {
namespace {

namespace fs = std::filesystem;

constexpr const char* testName = "com.pomerind.kelvory.tests.ping";
constexpr const char* doneName = "com.pomerind.kelvory.tests.done";

// The second process: this test binary started again with KELVORY_NOTIFY_CHILD set.
// It observes pings for object "A", prints each, and quits on "done".
int childMain() {
    MainLoop loop;
    // No folder is passed here, so the center takes it from KELVORY_NOTIFY_DIR, which the parent
    // sets to the fixture's folder.
    DistributedNotificationCenter center(loop.queue());
    auto ping = center.addObserver(testName, "A", [](const Notification& n) {
        std::printf("got %s %s\n", n.name.c_str(), n.object.value_or("-").c_str());
        // Standard output is a pipe here and therefore fully buffered, and the process ends
        // through _Exit, which does not flush it. Without this flush the line would be lost.
        std::fflush(stdout);
    });
    auto done = center.addObserver(doneName, std::nullopt, [&](const Notification&) { loop.stop(); });
    if (auto error = center.receiveError()) {
        std::printf("error %s\n", error->c_str());
        return 1;
    }
    // Printed only after both observers are registered. The parent waits for this line before it
    // posts, because an earlier datagram would find no listener.
    std::printf("ready\n");
    std::fflush(stdout);
    loop.run();
    return 0;
}

// Runs during static initialisation, before main, so the relaunched binary becomes the child and
// never starts the tests. In the parent the variable is not set and this does nothing.
[[maybe_unused]] const bool childRole = [] {
    if (std::getenv("KELVORY_NOTIFY_CHILD")) std::_Exit(childMain());
    return false;
}();

class DistributedNotificationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this must be a writable array. It creates
        // the folder with mode 0700, which the center insists on: a folder open to others is
        // refused in a later test.
        char pattern[] = "/tmp/kelvory-notify-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override { fs::remove_all(folder); }

    fs::path folder;
};

// Reads lines from fd until `until` is seen or EOF or 5 s pass.
std::string readUntil(int fd, const std::string& until) {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (text.find(until) == std::string::npos) {
        // The time left is worked out anew on each pass, so many small reads share one limit of 5
        // s instead of getting 5 s each.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        // Zero is a timeout and a negative value an error. Both end the loop, and the caller gets
        // the text read so far, so a failed comparison shows the partial output.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[256];
        auto n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        // Whole chunks are appended, so the result can run on past `until`.
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

TEST_F(DistributedNotificationTest, ReachesAnotherProcessWithItsObjectFilter) {
    std::vector<std::string> environment;
    // This list becomes the child's environment, so the parent's variables are copied first and
    // the two test variables added after them.
    for (char** e = environ; *e; ++e) environment.emplace_back(*e);
    environment.push_back("KELVORY_NOTIFY_CHILD=1");
    environment.push_back("KELVORY_NOTIFY_DIR=" + folder.string());
    auto child = ChildProcess::spawn({.executable = "/proc/self/exe",
                                      .arguments = {"notify-child"},
                                      .environment = environment,
                                      .standardOutput = ChildProcess::Stdio::pipe});
    ASSERT_TRUE(child.has_value()) << child.error().message();
    ASSERT_EQ(readUntil(child->stdoutFd(), "ready\n"), "ready\n");

    TestDispatch env;
    DistributedNotificationCenter center(env.mainQueue(), folder);
    // The first post has the right name but the wrong object and the second the right object but
    // the wrong name, so only the third may be printed. "Done" goes last: Unix datagrams to one
    // socket keep their order, so the child has met the others before it stops.
    ASSERT_TRUE(center.post(testName, "B").has_value());
    ASSERT_TRUE(center.post("com.pomerind.kelvory.tests.other", "A").has_value());
    ASSERT_TRUE(center.post(testName, "A").has_value());
    ASSERT_TRUE(center.post(doneName).has_value());

    auto output = readUntil(child->stdoutFd(), "\n");
    auto rest = readUntil(child->stdoutFd(), "never");  // until the child exits
    // The two parts are joined because the first read may already have taken more than one line.
    // Any unwanted notification would show up as extra text.
    EXPECT_EQ(output + rest, std::string("got ") + testName + " A\n");
    auto exit = child->wait();
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->exited && exit->status == 0);
    // The child's socket is gone with it; the next post clears any leftover.
    ASSERT_TRUE(center.post(doneName).has_value());
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(DistributedNotificationTest, ObserversInThisProcessRunOnTheirQueue) {
    TestDispatch env;
    DistributedNotificationCenter receiver(env.mainQueue(), folder);
    auto other = env.makeSerialQueue("other");
    std::vector<std::string> seen;
    bool onOther = false;
    // Without an object filter this observer gets both posts, the one with no object (recorded as
    // "-") and the one for "B".
    auto any = receiver.addObserver(testName, std::nullopt,
                                    [&](const Notification& n) { seen.push_back(n.object.value_or("-")); });
    // The last argument names the queue for this handler, which checks from inside that it really
    // runs there and not on the center's own queue.
    auto onlyB = receiver.addObserver(testName, "B", [&](const Notification&) { onOther = other->isCurrent(); },
                                      other);
    DistributedNotificationCenter sender(env.mainQueue(), folder);
    ASSERT_TRUE(sender.post(testName).has_value());
    ASSERT_TRUE(sender.post(testName, "B").has_value());
    // The two handlers run on different queues with no fixed order between them, so the wait is
    // for both results.
    EXPECT_TRUE(env.runUntil([&] { return seen.size() == 2 && onOther; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"-", "B"}));
}

TEST_F(DistributedNotificationTest, MalformedDatagramsAndStaleSocketsAreHandled) {
    TestDispatch env;
    DistributedNotificationCenter center(env.mainQueue(), folder);
    std::vector<std::string> seen;
    // With neither name nor object given this observer matches everything, so a malformed datagram
    // that got through would show in `seen`.
    auto token = center.addObserver(std::nullopt, std::nullopt, [&](const Notification& n) { seen.push_back(n.name); });

    // A stale socket: bound, then its owner went away.
    auto stale = folder / "999999-0.sock";
    int dead = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, stale.c_str());
    ASSERT_EQ(bind(dead, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Closing a bound socket leaves its file in the folder, and that file is what makes it stale.
    close(dead);

    // Garbage straight to every socket in the folder.
    int raw = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (auto& entry : fs::directory_iterator(folder)) {
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        std::strcpy(to.sun_path, entry.path().c_str());
        // In turn: no JSON at all, a name of the wrong type, an array instead of an object, and an
        // object field of the wrong type. Sends to the stale socket fail and their result is
        // ignored. MSG_DONTWAIT keeps a full queue from blocking the test.
        for (std::string junk : {"not json", "{\"name\": 5}", "[]", "{\"name\":\"x\",\"object\":7}"})
            sendto(raw, junk.data(), junk.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    close(raw);

    ASSERT_TRUE(center.post("valid").has_value());
    EXPECT_TRUE(env.runUntil([&] { return !seen.empty(); }));
    // "valid" was sent after the junk on a socket that keeps order, so finding it alone shows that
    // the junk was dropped and did not stop the receiver.
    EXPECT_EQ(seen, std::vector<std::string>{"valid"});
    EXPECT_FALSE(fs::exists(stale));
}

std::size_t openDescriptors() {
    // The count includes the descriptor the iterator itself holds open. Each call has that same
    // extra one, so it cancels out when two counts are compared.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Any process of the user can send to the centre's socket; descriptors passed along with the
// datagrams must not pile up in the receiver.
TEST_F(DistributedNotificationTest, DescriptorsPassedWithDatagramsAreClosed) {
    TestDispatch env;
    DistributedNotificationCenter center(env.mainQueue(), folder);
    std::vector<std::string> seen;
    auto token = center.addObserver(std::nullopt, std::nullopt, [&](const Notification& n) { seen.push_back(n.name); });
    fs::path target;
    // The observer's socket is the only entry in the folder at this point, so whichever entry the
    // loop ends on is the target.
    for (auto& entry : fs::directory_iterator(folder)) target = entry.path();
    ASSERT_FALSE(target.empty());
    // Counted before `raw` and the four passed descriptors are opened. Those are closed again
    // before the second count, so any surplus then comes from descriptors the center received.
    const auto before = openDescriptors();

    int raw = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::strcpy(to.sun_path, target.c_str());
    int passed[4];
    for (int& fd : passed) fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // A datagram socket queues only a few datagrams, so send in rounds the centre reads.
    constexpr std::size_t rounds = 5, perRound = 8;
    for (std::size_t i = 0; i < rounds * perRound; ++i) {
        // A well-formed body, so that the center delivers each one and `seen` can be used to pace
        // the sending.
        const auto text = DistributedNotificationCenter::datagram("carrier", std::nullopt);
        iovec io{const_cast<char*>(text.data()), text.size()};
        // The CMSG macros read and write a cmsghdr in place, so the buffer needs that type's
        // alignment. CMSG_SPACE includes the padding the buffer must hold, while cmsg_len below
        // uses CMSG_LEN, which leaves trailing padding out.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof passed)] = {};
        msghdr message{};
        message.msg_name = &to;
        message.msg_namelen = sizeof to;
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof passed);
        std::memcpy(CMSG_DATA(header), passed, sizeof passed);
        // The kernel gives the receiver a new copy of each descriptor: 40 datagrams with 4 each
        // make 160 that would stay open if the center did not close them.
        ASSERT_GT(sendmsg(raw, &message, 0), 0) << std::strerror(errno);
        // After datagrams 8, 16, 24, 32 and 40 the test waits until that many have been delivered.
        // The sends block when the queue is full, so the center must get its turn to empty it.
        if ((i + 1) % perRound == 0) {
            ASSERT_TRUE(env.runUntil([&] { return seen.size() == i + 1; }));
        }
    }
    for (int fd : passed) close(fd);
    close(raw);

    EXPECT_LE(openDescriptors(), before);
}

TEST_F(DistributedNotificationTest, AnotherUsersDatagramsAreDropped) {
    KELVORY_REQUIRE_OTHER_USERS("send as another user");
    TestDispatch env;
    DistributedNotificationCenter center(env.mainQueue(), folder);
    std::vector<std::string> seen;
    auto token = center.addObserver(std::nullopt, std::nullopt, [&](const Notification& n) { seen.push_back(n.name); });
    fs::path target;
    for (auto& entry : fs::directory_iterator(folder)) target = entry.path();
    ASSERT_FALSE(target.empty());

    pid_t pid = fork();
    if (pid == 0) {
        // Connect while still allowed into the folder, then become another user and send.
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        std::strcpy(to.sun_path, target.c_str());
        if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) _exit(2);
        // The group goes first, because a process that has given up the root user may no longer
        // change its group. Each failing step has its own exit code, and _exit keeps the forked
        // child from running the test program's cleanup.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        // The message is well formed, so the sender's identity is the only ground for dropping it.
        // The length sent leaves out the closing zero byte.
        const char message[] = "{\"name\":\"intruder\",\"object\":null}";
        _exit(send(fd, message, sizeof message - 1, 0) > 0 ? 0 : 4);
    }
    int status = 0;
    // Waiting here puts the other user's datagram in the queue ahead of "own". Had it been
    // accepted, it would stand first in `seen`.
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(center.post("own").has_value());
    EXPECT_TRUE(env.runUntil([&] { return !seen.empty(); }));
    EXPECT_EQ(seen, std::vector<std::string>{"own"});
}

TEST_F(DistributedNotificationTest, FolderOpenToOthersIsRefused) {
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    TestDispatch env;
    DistributedNotificationCenter center(env.mainQueue(), folder);
    auto token = center.addObserver(testName, std::nullopt, [](const Notification&) {});
    // The failed registration is reported through receiveError, while post returns its own error.
    EXPECT_TRUE(center.receiveError().has_value());
    auto posted = center.post(testName);
    ASSERT_FALSE(posted.has_value());
    EXPECT_NE(posted.error().find("open to other users"), std::string::npos);
}

TEST_F(DistributedNotificationTest, FolderComesFromTheEnvironmentOverride) {
    // This folder does not exist yet, so the call must create it, and with mode 0700 as checked
    // below.
    auto sub = folder / "made";
    setenv("KELVORY_NOTIFY_DIR", sub.c_str(), 1);
    auto resolved = DistributedNotificationCenter::notificationFolder();
    // Cleared before the assertions, since a failing ASSERT returns at once and would leave the
    // variable set for later tests in this process.
    unsetenv("KELVORY_NOTIFY_DIR");
    ASSERT_TRUE(resolved.has_value()) << resolved.error();
    EXPECT_EQ(*resolved, sub);
    struct stat st {};
    ASSERT_EQ(stat(sub.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace kelvory
