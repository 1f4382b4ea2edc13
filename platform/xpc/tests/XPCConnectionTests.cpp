/*
 * Runs connections and the listener over real Unix sockets, with the test process on both ends
 * except where a forked child writes. The fixture gives each test a temporary folder as its system
 * root and can open a bare service socket there. Some tests drive both ends through XPCConnection,
 * others write hand-made frames into a socket pair. Handlers run on other threads, so tests wait
 * on a Flag or a condition variable, guard what they share with a mutex, and have to end a
 * connection before the locals its handlers use go away.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <utility>
#include <thread>

#include <gtest/gtest.h>

#include "platform/dispatch/SystemDispatch.hpp"
#include "platform/testing/SocketTesting.hpp"
#include "platform/xpc/XPCConnection.hpp"
#include "platform/xpc/XPCListener.hpp"

namespace kelvory {
namespace {

using Values = XPCConnection::Values;

// Code this test is not: signed, with an identifier of its own.
const std::string kRequirement =
    "anchor apple generic and identifier \"com.example.service\" and certificate leaf[subject.OU] = \"ABCDE12345\"";

// Waits (generously) for what other threads do.
class Flag {
public:
    // Notifies while holding the lock, so a waiter can't return and destroy the flag before
    // notify_all has run.
    void set() {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }
    // Compares with the total since construction, so a set() that came before the wait is not
    // lost, and waitFor(2) after waitFor(1) needs one more set(). A false return after a minute
    // turns a hang into a test failure.
    bool waitFor(int count = 1) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return count_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// A bare client socket connected to the path.
int connectTo(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds, so the zero byte from the initializer
    // still ends the path.
    std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
    // EXPECT rather than ASSERT, as a fatal assertion can't be used in a function that returns a
    // value. The descriptor is returned either way and the caller closes it.
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return fd;
}

// The nonce of the greeting a service sends first on the socket.
std::string greetingNonce(int fd) {
    // The reader is local, so bytes that arrive after the greeting in the same read are dropped
    // with it. Use this before the service has any answer to send.
    XPCFrameReader reader;
    for (;;) {
        auto body = reader.next();
        if (!body) return {};
        if (*body) {
            auto greeting = decodeXPCMessage(**body);
            return greeting && greeting->kind == XPCMessage::Kind::hello ? greeting->nonce : std::string();
        }
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // The service's end closed or the read failed: the empty nonce makes the caller's own
        // check fail instead of looping here.
        if (n <= 0) return {};
        reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
}

class XPCConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so it needs a writable array, and root_ can be set
        // only after it.
        char folder[] = "/tmp/kelvory-xpc-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        root_ = folder;
        ::setenv("KELVORY_SYSTEM_ROOT", root_.c_str(), 1);
    }
    void TearDown() override {
        // Stays -1 in tests that never call listen().
        if (listenFd_ >= 0) ::close(listenFd_);
        ::unsetenv("KELVORY_SYSTEM_ROOT");
        std::filesystem::remove_all(root_);
    }

    // A bare service socket, whose connections the test accepts itself.
    void listen() {
        const auto path = xpcMachServiceSocketPath(service_);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Accepted sockets inherit SO_PASSCRED from the listening one, so bytes a client sends
        // before its connection is accepted carry their sender's pid too.
        int on = 1;
        ::setsockopt(listenFd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), path.size());
        ASSERT_EQ(::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listenFd_, 8), 0);
    }

    // The service's side of the next connection, trusting the test's own process.
    std::shared_ptr<XPCConnection> acceptOne() {
        // Blocks until a client connects, so the client must already be under way or this must run
        // on a thread of its own.
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return nullptr;
        // With no checked process in the peer, senders are matched by pid alone, so the test
        // binary needs no signature.
        return XPCConnection::accepted(fd, XPCPeer{::getpid(), ::getuid(), nullptr}, dispatch());
    }

    // Overrides any connectWait the caller passed, to leave time for a service that starts late. A
    // test that wants a short wait has to make its own connection. The connection is already
    // resumed on return, so handlers set afterwards must come before the event they wait for.
    std::shared_ptr<XPCConnection> client(XPCConnection::ClientOptions options = {}) {
        options.connectWait = 30;
        auto connection = XPCConnection::toMachService(service_, std::move(options), dispatch());
        connection->resume();
        return connection;
    }

    // One environment shared by all the tests: its threads outlive each of them, which is why
    // handlers must be stopped through finish().
    static DispatchEnvironment& dispatch() { return SystemDispatch::shared(); }

    // Ends a connection whose handlers capture the test's locals: once its queue has run the
    // invalidation, no handler of it runs again.
    static void finish(const std::shared_ptr<XPCConnection>& connection) {
        // Lets a test pass a service that was never accepted. Don't call this with a mutex held
        // that a handler takes, since the sync below waits for handlers still on the queue.
        if (!connection) return;
        connection->invalidate();
        connection->queue()->sync([] {});
    }

    std::string root_;
    std::string service_ = "com.example.test";
    int listenFd_ = -1;
};

// Two calls are held by the service and answered in reverse, so a reply can reach the right caller
// only through its id.
TEST_F(XPCConnectionTest, CallsAreAnsweredInAnyOrderOnTheConnectionQueue) {
    listen();
    auto caller = client();
    std::mutex mutex;
    std::vector<std::pair<std::string, XPCConnection::Reply>> calls;
    std::vector<std::uint64_t> nanBits;
    Flag arrived;
    std::shared_ptr<XPCConnection> service;
    // The accept blocks, hence the thread. It writes service, which the test reads only after the
    // join.
    std::thread accepter([&] { service = acceptOne(); });

    std::vector<std::string> answered;
    bool onOwnQueue = true;
    Flag replied;
    for (std::string name : {"first", "second"}) {
        // A NaN with a payload in its low bits, which a trip through decimal text would lose. The
        // name is captured by value because the loop variable is gone by the time the reply comes.
        caller->call(name, {std::bit_cast<double>(std::uint64_t{0x7ff800000000abcd})},
                     [&, name](Values values) {
                         std::lock_guard lock(mutex);
                         onOwnQueue = onOwnQueue && caller->queue()->isCurrent();
                         answered.push_back(name + ":" + std::get<XPCData>(values.at(0)).bytes);
                         replied.set();
                     },
                     [&](const std::string& error) { ADD_FAILURE() << error; });
    }
    accepter.join();
    ASSERT_TRUE(service);
    // Set before resume(), since both calls may already be waiting in the socket.
    service->setExportedHandler([&](const std::string& method, Values arguments, XPCConnection::Reply reply) {
        std::lock_guard lock(mutex);
        // Compared as bits because a NaN is not equal to itself.
        nanBits.push_back(std::bit_cast<std::uint64_t>(std::get<double>(arguments.at(0))));
        // The reply outlives the handler, which lets the test choose when and in which order to
        // answer.
        calls.emplace_back(method, std::move(reply));
        arrived.set();
    });
    service->resume();
    ASSERT_TRUE(arrived.waitFor(2));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(nanBits, (std::vector<std::uint64_t>{0x7ff800000000abcd, 0x7ff800000000abcd}));
        // The later call is answered first. Were replies matched by arrival, "b" would go to the
        // first caller and the result would read "first:b".
        calls[1].second({XPCData{"b"}});
        calls[1].second({XPCData{"again"}});  // a reply is sent once
        calls[0].second({XPCData{"a"}});
    }
    ASSERT_TRUE(replied.waitFor(2));
    finish(caller);
    finish(service);
    // Taken after both connections are finished: a handler waiting for this mutex would keep
    // finish() from returning.
    std::lock_guard lock(mutex);
    EXPECT_EQ(answered, (std::vector<std::string>{"second:b", "first:a"}));
    EXPECT_TRUE(onOwnQueue);
    EXPECT_EQ(service->processIdentifier(), ::getpid());
}

// The client starts with no socket to connect to, keeps its call while it looks the service up,
// and loses it when the service ends unanswered. The same connection object then has to reach a
// second run.
TEST_F(XPCConnectionTest, AClientAsksLaunchdWhenNobodyListensAndIsInterruptedWhenTheServiceEnds) {
    std::atomic<int> lookUps = 0;
    XPCConnection::ClientOptions options;
    options.lookUp = [&](const std::string& name) -> std::optional<std::string> {
        EXPECT_EQ(name, service_);
        // The old value is compared, so the third lookup opens the socket, and it alone: binding
        // the same path twice would fail. It still returns no path, so the client has to find the
        // socket at the service's usual place.
        if (lookUps++ == 2) listen();  // launchd starts the service
        return std::nullopt;
    };
    auto caller = client(std::move(options));
    Flag interrupted, failed;
    caller->setInterruptionHandler([&] { interrupted.set(); });
    std::string error;
    // Made before the service exists. The service below ends without a handler, so success here
    // would mean a reply nobody sent.
    caller->call("m", {}, [](Values) { ADD_FAILURE() << "no reply was sent"; },
                 [&](const std::string& why) {
                     error = why;
                     failed.set();
                 });
    std::shared_ptr<XPCConnection> service;
    while (!service) {
        if (listenFd_ >= 0) service = acceptOne();
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The socket first exists during the third lookup, so fewer could not have led to a
    // connection.
    EXPECT_GE(lookUps.load(), 3);
    service->resume();
    service->invalidate();
    // The handler writes error before set(), and the flag's mutex makes that write visible once
    // the wait returns.
    ASSERT_TRUE(failed.waitFor());
    ASSERT_TRUE(interrupted.waitFor());
    EXPECT_FALSE(error.empty());

    // The same connection reaches the next run of the service.
    std::thread accepter([&] {
        // The listening socket is still open from the first run, so this waits for the client to
        // connect again.
        service = acceptOne();
        service->setExportedHandler([](const std::string&, Values arguments, XPCConnection::Reply reply) {
            reply(std::move(arguments));
        });
        service->resume();
    });
    // Blocks this thread until the echo arrives, which is why the service's side is accepted on
    // another.
    auto values = caller->callSync("echo", {std::int64_t{42}}, 60);
    accepter.join();
    finish(caller);
    finish(service);
    // Checked after the join and both finishes: a fatal assertion leaves the function, and
    // destroying a thread not yet joined would end the whole test program.
    ASSERT_TRUE(values);
    EXPECT_EQ(std::get<std::int64_t>(values->at(0)), 42);
}

// A service connection over one end of a socket pair, the test writing raw bytes to the other.
struct RawPair {
    int service = -1;
    int raw = -1;
    RawPair() {
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        service = fds[0];
        raw = fds[1];
        // Makes the kernel attach the sender's pid to what the service end receives, which is what
        // the peer's pid is compared with. It is set before anything is written, so the first
        // bytes carry it too.
        int on = 1;
        ::setsockopt(service, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    }
    // Closes the test's end alone, as the service end is handed to the connection. A test that
    // closes raw itself must set it to -1.
    ~RawPair() { ::close(raw); }
};

// The first round sends a valid call from the wrong process, the second a header from the right
// process that announces too much. Both must end the connection before any handler runs.
TEST_F(XPCConnectionTest, ServiceEndsAConnectionOnBytesFromAnotherProcessOrAnOversizeFrame) {
    for (bool handedOver : {true, false}) {
        RawPair pair;
        auto service = XPCConnection::accepted(pair.service, XPCPeer{::getpid(), ::getuid(), nullptr}, dispatch());
        Flag invalidated;
        std::atomic<int> handled = 0;
        service->setExportedHandler([&](const std::string&, Values, XPCConnection::Reply) { ++handled; });
        service->setInvalidationHandler([&] { invalidated.set(); });
        service->resume();
        // Carries the real nonce, so in the first round the sender's pid is the one thing wrong
        // with the call.
        const auto frame = xpcFrame(XPCMessage{XPCMessage::Kind::call, 1, "m", {}, greetingNonce(pair.raw)});
        if (handedOver) {
            // The socket handed to a child, which writes a well-formed call of its own.
            const pid_t child = ::fork();
            // The frame was built before the fork. The child has just this one thread, so it takes
            // no lock another thread might have held, and _exit skips the exit handlers it shares
            // with the test program.
            if (child == 0) {
                (void)!::write(pair.raw, frame.data(), frame.size());
                ::_exit(0);
            }
            ::waitpid(child, nullptr, 0);
        } else {
            // Announces 2147483647 bytes against a limit of 1048576. Four bytes are enough, as the
            // length is judged before any body arrives.
            const std::string oversize("\x7f\xff\xff\xff", 4);
            ASSERT_EQ(::write(pair.raw, oversize.data(), oversize.size()), 4);
        }
        ASSERT_TRUE(invalidated.waitFor()) << handedOver;
        EXPECT_EQ(handled.load(), 0);
        char byte;
        // Zero means end of stream. The read waits for the close if the invalidation handler ran
        // ahead of it.
        EXPECT_EQ(::read(pair.raw, &byte, 1), 0) << "the service closed its end";
    }
}

// A process can connect, write calls and only then exec the service's trusted client, whose
// check then passes: the service greets every admitted connection with a fresh nonce, and a
// call that doesn't carry it (written before the greeting could be read) ends the connection.
TEST_F(XPCConnectionTest, ServiceEndsAConnectionOnACallWithoutItsNonce) {
    // First no nonce at all, which the encoder leaves out of the JSON, then one of the right
    // length that the service did not issue.
    for (std::string nonce : {std::string(), std::string("00112233445566778899aabbccddeeff")}) {
        RawPair pair;
        const auto early = xpcFrame(XPCMessage{XPCMessage::Kind::call, 1, "m", {}, nonce});
        // Written before the connection object exists, so the call is already waiting when the
        // service resumes.
        ASSERT_EQ(::write(pair.raw, early.data(), early.size()), static_cast<ssize_t>(early.size()));
        auto service = XPCConnection::accepted(pair.service, XPCPeer{::getpid(), ::getuid(), nullptr}, dispatch());
        Flag invalidated;
        std::atomic<int> handled = 0;
        service->setExportedHandler([&](const std::string&, Values, XPCConnection::Reply) { ++handled; });
        service->setInvalidationHandler([&] { invalidated.set(); });
        service->resume();
        // The greeting still arrives whole although the waiting call ends the connection, because
        // it is sent first.
        EXPECT_EQ(greetingNonce(pair.raw).size(), 32u);
        ASSERT_TRUE(invalidated.waitFor()) << nonce;
        EXPECT_EQ(handled.load(), 0) << nonce;
    }

    // The nonce read from the greeting is what makes a call count.
    RawPair pair;
    auto service = XPCConnection::accepted(pair.service, XPCPeer{::getpid(), ::getuid(), nullptr}, dispatch());
    Flag handled;
    service->setExportedHandler([&](const std::string&, Values, XPCConnection::Reply) { handled.set(); });
    service->resume();
    // Same id, method and arguments as the refused calls, so the nonce alone makes the difference.
    const auto frame = xpcFrame(XPCMessage{XPCMessage::Kind::call, 1, "m", {}, greetingNonce(pair.raw)});
    ASSERT_EQ(::write(pair.raw, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    ASSERT_TRUE(handled.waitFor());
    finish(service);
}

// Passes a pipe's write end along with a valid call. The call must be handled as usual, and the
// descriptor that came with it must not stay open in the service.
TEST_F(XPCConnectionTest, ServiceClosesADescriptorPassedAlongACall) {
    RawPair pair;
    auto service = XPCConnection::accepted(pair.service, XPCPeer{::getpid(), ::getuid(), nullptr}, dispatch());
    Flag handled;
    service->setExportedHandler([&](const std::string&, Values, XPCConnection::Reply) { handled.set(); });
    service->resume();
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    const auto frame = xpcFrame(XPCMessage{XPCMessage::Kind::call, 1, "m", {}, greetingNonce(pair.raw)});
    // The message in flight holds its own reference to the write end, so the test can close its
    // copy right after sending.
    ASSERT_EQ(testing::sendWithDescriptor(pair.raw, frame, pipe[1]), static_cast<ssize_t>(frame.size()));
    ::close(pipe[1]);

    ASSERT_TRUE(handled.waitFor());
    // Finished first, so that the service has read all it will read before the pipe is examined.
    finish(service);
    // The test has closed its own copy, so a write end still open here would be one the service
    // kept.
    EXPECT_TRUE(testing::pipeWriteEndIsClosed(pipe[0]));
    ::close(pipe[0]);
}

// The client is this test program, whose code doesn't meet kRequirement, so it has to be refused
// before the delegate is asked.
TEST_F(XPCConnectionTest, ListenerTurnsAwayCodeThatFailsTheRequirement) {
    auto listener = XPCListener::machService(service_, dispatch());
    listener->setConnectionCodeSigningRequirement(kRequirement);
    std::atomic<bool> delegated = false;
    // The assignment's value is also the answer: a delegate that was asked would both leave a
    // trace and admit the client.
    listener->setDelegate([&](const std::shared_ptr<XPCConnection>&) { return delegated = true; });
    Flag refused;
    pid_t refusedPid = 0;
    // Stores the pid before set(), so it can be read without a lock once the wait returns.
    listener->setRefusalHandler([&](pid_t pid, const std::string&) {
        refusedPid = pid;
        refused.set();
    });
    ASSERT_TRUE(listener->resume());
    struct stat folder {};
    ASSERT_EQ(::stat(xpcMachServiceFolder(service_).c_str(), &folder), 0);
    // The mask takes in the set-id and sticky bits as well, so a folder with mode 01755 would
    // fail. 0755 leaves writing to the owner.
    EXPECT_EQ(folder.st_mode & 07777, 0755u);

    auto caller = client();
    EXPECT_FALSE(caller->callSync("m", {}, 60));
    ASSERT_TRUE(refused.waitFor());
    EXPECT_EQ(refusedPid, ::getpid());
    EXPECT_FALSE(delegated.load());

    // Once invalidated, nobody is let in: the client finds no service.
    listener->invalidate();
    // Made directly, because client() would replace the short connectWait with 30.
    auto late = XPCConnection::toMachService(service_, {.connectWait = 0.2}, dispatch());
    late->resume();
    EXPECT_FALSE(late->callSync("m", {}, 60));
}

// Ten peers whose checks take long (as one reading a huge file would) are admitted first; a
// client that connects after them is checked, let in and answered beside them.
TEST_F(XPCConnectionTest, APeerWhoseCheckTakesLongDelaysNoOtherPeer) {
    auto listener = XPCListener::machService(service_, dispatch());
    std::mutex mutex;
    std::condition_variable changed;
    int checks = 0, slowEnded = 0;
    bool released = false;
    constexpr int slowPeers = 10;
    // The first ten checks to get the lock are the slow ones and any later one passes at once. The
    // count changes under the mutex, so exactly ten block however the threads interleave.
    listener->setPeerCheckForTesting([&](int, WallTime) -> std::expected<XPCPeer, std::string> {
        std::unique_lock lock(mutex);
        if (++checks <= slowPeers) {
            changed.notify_all();
            // The wait gives up the mutex, which lets the other checks enter; holding it would
            // make the test itself run them one after another.
            changed.wait(lock, [&] { return released; });
            ++slowEnded;
            changed.notify_all();
            return std::unexpected(std::string("a slow peer"));
        }
        return XPCPeer{::getpid(), ::getuid(), nullptr};
    });
    // Captures nothing, so a connection still alive after the test touches none of its locals.
    listener->setDelegate([](const std::shared_ptr<XPCConnection>& connection) {
        connection->setExportedHandler(
            [](const std::string&, Values, XPCConnection::Reply reply) { reply({std::int64_t{42}}); });
        connection->resume();
        return true;
    });
    ASSERT_TRUE(listener->resume());
    // Lets the slow checks end and waits until they have, as they use this test's locals.
    auto release = [&] {
        std::unique_lock lock(mutex);
        released = true;
        changed.notify_all();
        // Fewer than ten checks may have begun if the listener failed to run them side by side:
        // with seven under way, this waits for seven instead of forever.
        changed.wait(lock, [&] { return slowEnded == std::min(checks, slowPeers); });
    };

    std::vector<int> slow;
    // With the client below these make eleven connections of one user, under connectionsPerUser,
    // so no cap interferes.
    for (int i = 0; i < slowPeers; ++i) slow.push_back(connectTo(listener->socketPath()));
    {
        std::unique_lock lock(mutex);
        // Not fatal on purpose: leaving here would destroy the mutex and condition variable while
        // checks still wait on them.
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return checks >= slowPeers; }))
            << "only " << checks << " checks under way at once";
    }
    const auto start = std::chrono::steady_clock::now();
    auto caller = client();
    // The slow checks are still blocked throughout this call, so a client that had to queue behind
    // them would run into its limit of 10.
    auto answer = caller->callSync("m", {}, 10);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("a client behind %d peers whose checks hang was answered in %.3f s\n", slowPeers, seconds);
    release();
    finish(caller);
    for (int fd : slow) ::close(fd);
    listener->invalidate();
    // Asserted after the cleanup, since a fatal failure any earlier would skip release().
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (Values{std::int64_t{42}}));
    EXPECT_LT(seconds, 1.0);
}

// Each round gives the client one condition this process can't meet as a service: a different uid,
// then a signature it doesn't have.
TEST_F(XPCConnectionTest, AClientRefusesAServiceOfAnotherUserOrCode) {
    listen();
    for (auto options : {XPCConnection::ClientOptions{.serviceUser = ::getuid() + 1},
                         XPCConnection::ClientOptions{.requirement = kRequirement}}) {
        auto caller = client(options);
        Flag invalidated;
        // A service that merely goes away interrupts a client, as an earlier test shows.
        // Invalidation tells that the client itself refused.
        caller->setInvalidationHandler([&] { invalidated.set(); });
        // The accepted socket is closed at once, since the client has to decide from the peer and
        // not from anything it is sent.
        std::thread accepter([&] { ::close(::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC)); });
        EXPECT_FALSE(caller->callSync("m", {}, 60));
        accepter.join();
        EXPECT_TRUE(invalidated.waitFor());
        EXPECT_FALSE(caller->callSync("m", {}, 60)) << "invalidation is final";
    }
}

// Every complete frame the raw end can read within the deadline, decoded.
std::vector<XPCMessage> readMessages(int fd, std::size_t count) {
    XPCFrameReader reader;
    std::vector<XPCMessage> messages;
    std::array<char, 65536> buffer{};
    while (messages.size() < count) {
        pollfd ready{fd, POLLIN, 0};
        // The deadline of a minute applies to each wait, not to the whole read. Running out
        // returns what has come so far, and the caller's count check then fails.
        if (::poll(&ready, 1, 60000) <= 0) break;
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got <= 0) break;
        reader.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        // One read can bring several frames or end inside one, so complete bodies are drained
        // before polling again. The result can therefore hold more than count messages.
        for (;;) {
            auto body = reader.next();
            if (!body || !*body) break;
            // A body that doesn't decode is skipped, and shows up as a message missing from the
            // result.
            if (auto message = decodeXPCMessage(**body)) messages.push_back(std::move(*message));
        }
    }
    return messages;
}

// A service that keeps every call's reply for the test to answer when it likes.
struct HeldReplies {
    std::mutex mutex;
    std::vector<XPCConnection::Reply> replies;
    Flag arrived, invalidated;

    // The handlers capture this object, so it must outlive their last run. Calls may arrive as
    // soon as resume() is called, when the members are already built.
    explicit HeldReplies(XPCConnection& service) {
        service.setExportedHandler([this](const std::string&, Values, XPCConnection::Reply reply) {
            std::lock_guard lock(mutex);
            replies.push_back(std::move(reply));
            arrived.set();
        });
        service.setInvalidationHandler([this] { invalidated.set(); });
        service.resume();
    }
    std::vector<XPCConnection::Reply> takeAll() {
        std::lock_guard lock(mutex);
        // Leaves an empty list behind and hands the replies over, so the caller can answer them
        // without holding the mutex.
        return std::exchange(replies, {});
    }
    // Answers the oldest call still waiting, if any.
    void answerOne() {
        XPCConnection::Reply reply;
        {
            std::lock_guard lock(mutex);
            // Nothing waiting is no error, so a test may ask for more answers than there are
            // calls.
            if (replies.empty()) return;
            reply = std::move(replies.front());
            replies.erase(replies.begin());
        }
        // Called once the mutex is free: an answer lets the next call in, and its handler takes
        // the same mutex.
        reply({XPCData{"ok"}});
    }
};

TEST_F(XPCConnectionTest, AServiceNeverWaitsOnAPeerAndDropsOneThatLetsItsAnswersPileUp) {
    RawPair pair;
    auto service = XPCConnection::accepted(pair.service, XPCPeer{::getpid(), ::getuid(), nullptr}, dispatch());
    HeldReplies held(*service);
    auto& arrived = held.arrived;
    auto& invalidated = held.invalidated;
    // More calls than are taken at once: the rest wait in the socket until answers leave.
    const auto nonce = greetingNonce(pair.raw);
    // Four calls beyond the limit. The frames are small enough for the socket to hold, so these
    // writes don't wait for the service to read.
    for (std::uint64_t id = 1; id <= XPCConnection::callsInFlightLimit + 4; ++id) {
        const auto frame = xpcFrame(XPCMessage{XPCMessage::Kind::call, id, "m", {}, nonce});
        ASSERT_EQ(::write(pair.raw, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    }
    ASSERT_TRUE(arrived.waitFor(static_cast<int>(XPCConnection::callsInFlightLimit)));
    {
        std::lock_guard lock(held.mutex);
        // Waiting for the count shows that enough calls came; this shows that no more had been
        // taken by then.
        EXPECT_EQ(held.replies.size(), XPCConnection::callsInFlightLimit);
    }
    // Answers far larger than the socket and the connection hold together, sent from another
    // thread: none waits for the peer, which reads nothing.
    const std::string big(XPCConnection::outgoingLimit, 'x');  // more than the socket takes at once
    double slowest = 0;
    std::vector<XPCConnection::Reply> answering = held.takeAll();
    for (auto& reply : answering) {
        const auto started = std::chrono::steady_clock::now();
        reply({XPCData{big}});
        // Keeps the slowest single reply, so one that blocked can't hide among quick ones.
        slowest = std::max(slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    EXPECT_LT(slowest, 1.0);
    ASSERT_TRUE(invalidated.waitFor()) << "a peer that lets its answers pile up is dropped";
    // The four extra calls were sent long before, so a higher count would mean the service went on
    // reading with its answers stuck.
    EXPECT_EQ(arrived.count(), static_cast<int>(XPCConnection::callsInFlightLimit))
        << "no call is read while answers wait for the peer";
}

TEST_F(XPCConnectionTest, APeerThatReadsLateStillGetsEveryAnswerInOrder) {
    RawPair pair;
    auto service = XPCConnection::accepted(pair.service, XPCPeer{::getpid(), ::getuid(), nullptr}, dispatch());
    // In Base64 each answer takes about 43,700 characters: well under the frame limit, yet sixty
    // of them are far more than a socket usually buffers.
    const std::string answer(32 * 1024, 'y');
    service->setExportedHandler([&](const std::string&, Values, XPCConnection::Reply reply) { reply({XPCData{answer}}); });
    service->resume();
    constexpr std::uint64_t calls = 60;  // about 2 MB of answers
    const auto nonce = greetingNonce(pair.raw);
    std::string frames;
    for (std::uint64_t id = 1; id <= calls; ++id)
        frames += xpcFrame(XPCMessage{XPCMessage::Kind::call, id, "m", {}, nonce});
    // All sixty calls go out before any answer is read, so the service must hold back and resume
    // as the peer catches up.
    ASSERT_EQ(::write(pair.raw, frames.data(), frames.size()), static_cast<ssize_t>(frames.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the peer is busy elsewhere
    const auto messages = readMessages(pair.raw, calls);
    ASSERT_EQ(messages.size(), calls);
    for (std::uint64_t id = 1; id <= calls; ++id) {
        // The handler answers each call as it comes, so the answer to call 1 must be at index 0
        // and that to call 60 at index 59.
        EXPECT_EQ(messages[id - 1].id, id);
        EXPECT_EQ(std::get<XPCData>(messages[id - 1].values.at(0)).bytes.size(), answer.size());
    }
    finish(service);
}

// Reading stops while the limit of calls is unanswered, so the peer's departure can go unnoticed
// at first. The connection must notice it once answers let it read again.
TEST_F(XPCConnectionTest, AConnectionThatRestedStillEndsWhenItsPeerLeaves) {
    RawPair pair;
    auto service = XPCConnection::accepted(pair.service, XPCPeer{::getpid(), ::getuid(), nullptr}, dispatch());
    HeldReplies held(*service);
    auto& arrived = held.arrived;
    auto& invalidated = held.invalidated;
    // Four calls in one write: two are taken, two wait, and each answer lets one more in.
    const auto nonce = greetingNonce(pair.raw);
    std::string frames;
    for (std::uint64_t id = 1; id <= 4; ++id) frames += xpcFrame(XPCMessage{XPCMessage::Kind::call, id, "m", {}, nonce});
    ASSERT_EQ(::write(pair.raw, frames.data(), frames.size()), static_cast<ssize_t>(frames.size()));
    ASSERT_TRUE(arrived.waitFor(static_cast<int>(XPCConnection::callsInFlightLimit)));
    const auto answerOne = [&] { held.answerOne(); };
    answerOne();
    // One more call than the limit can arrive only because the answer above made room, which shows
    // that reading started again.
    ASSERT_TRUE(arrived.waitFor(static_cast<int>(XPCConnection::callsInFlightLimit) + 1));
    ::close(pair.raw);
    // Keeps the destructor from closing the number a second time, when it may already belong to
    // another descriptor.
    pair.raw = -1;
    // The peer is gone: once the calls it left are answered, the connection ends.
    for (int i = 0; i < 3; ++i) answerOne();
    // Four answers suffice for four calls. This fifth matters if a turn of the loop came before
    // the last call was taken and found nothing to answer.
    answerOne();
    EXPECT_TRUE(invalidated.waitFor());
}

}  // namespace
}  // namespace kelvory
