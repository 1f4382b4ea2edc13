/*
 * Exercises the receiving side of a control connection: who sent the bytes, what comes along with
 * them, and how long a message may take. Each test writes a framed request, or part of one, into
 * the client end of a Unix socket pair and reads it back from the server end, comparing every
 * sender against an expected peer. Outcomes are flattened to text so that one comparison covers
 * acceptance, refusal and wire failure. The timing tests swap the system clock for a virtual one,
 * so a deadline can pass without a real wait.
 */
#include "control/ControlConnection.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "platform/dispatch/SystemClock.hpp"
#include "platform/dispatch/VirtualClock.hpp"
#include "platform/testing/SocketTesting.hpp"

namespace kelvory {
namespace {

// A connected pair: `server` reads as the control server does, `client` writes.
struct SocketPair {
    int server = -1;
    int client = -1;
    explicit SocketPair(bool passCredentials) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        server = fds[0];
        client = fds[1];
        // Linux records credentials as data is sent, so the option is set before a test writes
        // anything.
        if (passCredentials) {
            int on = 1;
            EXPECT_EQ(::setsockopt(server, SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
        }
    }
    ~SocketPair() {
        if (server >= 0) ::close(server);
        if (client >= 0) ::close(client);
    }
};

// Built once before the tests run and never changed. Its first four bytes are the length header,
// which lets tests split it at offset 4 into header and body.
const std::string request = *controlFrame(*ControlRequest{1, {"status"}, false}.encoded());

ControlPeer thisProcess() { return ControlPeer{static_cast<std::int32_t>(::getpid()), ::getuid()}; }

ControlDeadline generous() {
    return ControlDeadline::after(SystemClock::shared(), SystemClock::shared().uptime(), 30, 30);
}

// A refusal gives its bare reason, while a wire error gets a prefix, so a timeout reads "dropped:
// timedOut" and can't be mistaken for a refusal.
std::string refusalOf(const std::expected<ControlRequest, ControlRequestFailure>& result) {
    if (result) return "accepted";
    if (auto* refusal = std::get_if<ControlRefusal>(&result.error())) return refusal->reason;
    return "dropped: " + std::get<ControlWireError>(result.error()).description();
}

TEST(ControlConnection, ReadsARequestItsPeerWrote) {
    SocketPair pair(true);
    ASSERT_TRUE(writeAll(request, pair.client));
    auto received = receiveCheckedRequest(pair.server, thisProcess(), generous());
    ASSERT_TRUE(received) << refusalOf(received);
    EXPECT_EQ(received->arguments, std::vector<std::string>{"status"});
}

TEST(ControlConnection, BytesWithoutCredentialsAreRefused) {
    SocketPair pair(false);  // nothing asks the kernel for the sender's credentials
    ASSERT_TRUE(writeAll(request, pair.client));
    EXPECT_EQ(refusalOf(receiveCheckedRequest(pair.server, thisProcess(), generous())),
              "couldn't read the client's audit token (errno 71)");
}

TEST(ControlConnection, BytesFromAnotherProcessAreRefusedEvenAfterTheRightOnes) {
    SocketPair pair(true);
    // The header comes from us, the peer; the body from a child sharing the socket, which
    // stays alive until its bytes have been read.
    ASSERT_TRUE(writeAll(std::string_view(request).substr(0, 4), pair.client));
    // Keeps the child alive: it blocks reading this pipe until the parent closes the write end.
    // The child must first close its own copy of that end, or its read would never see end of
    // file.
    int hold[2];
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(hold[1]);
        bool written = static_cast<bool>(writeAll(std::string_view(request).substr(4), pair.client));
        char byte;
        (void)::read(hold[0], &byte, 1);
        ::_exit(written ? 0 : 1);
    }
    ::close(hold[0]);
    // Must run before the parent closes its write end, which releases the child, and waitpid must
    // follow that close or both processes would wait forever. The result is checked only once the
    // child has been reaped.
    auto received = receiveCheckedRequest(pair.server, thisProcess(), generous());
    ::close(hold[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_FALSE(received);
    ASSERT_TRUE(std::holds_alternative<ControlRefusal>(received.error()));
    const auto& refusal = std::get<ControlRefusal>(received.error());
    EXPECT_EQ(refusal.reason, "couldn't find the client's code (OSStatus -67065)");
    // The refusal names the process that sent the offending bytes, not the expected peer.
    EXPECT_EQ(refusal.pid, child);
}

TEST(ControlConnection, BytesFromAnotherProcessNamedByItsPidAreRefused) {
    SocketPair pair(true);
    ASSERT_TRUE(writeAll(request, pair.client));
    ControlPeer other = thisProcess();
    // Only the pid differs; the uid still matches, so a matching user alone isn't enough.
    other.pid = ::getppid();  // the accepted peer was someone else
    auto received = receiveCheckedRequest(pair.server, other, generous());
    ASSERT_FALSE(received);
    const auto& refusal = std::get<ControlRefusal>(received.error());
    EXPECT_EQ(refusal.reason, "couldn't find the client's code (OSStatus -67065)");
    EXPECT_EQ(refusal.pid, ::getpid());
}

TEST(ControlConnection, DescriptorsPassedWithARequestAreClosedUnread) {
    SocketPair pair(true);
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    // The request's first bytes carry the pipe's write end.
    ASSERT_EQ(testing::sendWithDescriptor(pair.client, request, pipe[1]), static_cast<ssize_t>(request.size()));
    ::close(pipe[1]);

    auto received = receiveCheckedRequest(pair.server, thisProcess(), generous());
    ASSERT_TRUE(received) << refusalOf(received);
    // The test closed its own copy of the write end after sending, so only a copy left open by the
    // receiver could still hold the pipe open.
    EXPECT_TRUE(testing::pipeWriteEndIsClosed(pipe[0]));
    ::close(pipe[0]);
}

TEST(ControlConnection, OneDeadlineForTheWholeRequestHoweverItIsPaced) {
    SocketPair pair(true);
    VirtualClock clock;
    const auto deadline = ControlDeadline::after(clock, clock.uptime(), 10, 0.01);
    EXPECT_TRUE(deadline.nextWait());
    clock.advance(6.0);
    EXPECT_TRUE(deadline.nextWait());  // each gap is shorter than the deadline...
    clock.advance(5.0);
    EXPECT_FALSE(deadline.nextWait());  // ...but together they pass it
    // Three bytes are one short of a header, so the request can't complete. The clock already
    // stands at 6 + 5 = 11, past the limit of 10.
    ASSERT_TRUE(writeAll(std::string_view(request).substr(0, 3), pair.client));
    EXPECT_EQ(refusalOf(receiveCheckedRequest(pair.server, thisProcess(), deadline)), "dropped: timedOut");
}

TEST(ControlConnection, AReplyNobodyReadsEndsAtItsDeadline) {
    SocketPair pair(true);
    VirtualClock clock;
    const auto deadline = ControlDeadline::after(clock, clock.uptime(), 10, 0.01);
    // Each step moves virtual time by 1.0 for 10 ms of real time, so the limit of 10 passes after
    // about ten steps. The cap of 3000 steps ends the thread even if the deadline never passes.
    std::thread mover([&] {
        // Moves time on until the writer has given up (it cannot finish: nobody reads).
        for (int i = 0; i < 3000 && deadline.nextWait(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            clock.advance(1.0);
        }
    });
    auto written = writeControlMessage(std::string(8 << 20, 'x'), pair.server, deadline);
    // Joined before any ASSERT can return, because destroying a joinable std::thread ends the
    // process.
    mover.join();
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), ControlWireError::timedOut());
}

}  // namespace
}  // namespace kelvory
