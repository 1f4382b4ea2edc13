/*
 * Tests the link that asks a helper to keep the Mac awake with the lid closed, using two fixtures.
 * In the first, the connection factory returns null, so the tests can count attempts and look at
 * states, heartbeats and process activities. In the second, the link talks over a unix socket to a
 * helper that plays back scripted answers from its own threads. Heartbeats in both come only when
 * a test advances the TestDispatch clock, whereas scripted replies take real time and have to be
 * waited for. Tests therefore wait for one step to settle before they advance to the next.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "fan-helper/records/FanHelperIdentity.hpp"
#include "keepawake/KeepAwakeLidClosed.hpp"
#include "platform/dispatch/SystemDispatch.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/oslog/LogCapture.hpp"
#include "platform/testing/LocalSimmac.hpp"
#include "platform/xpc/XPCConnection.hpp"

namespace kelvory {
namespace {

using KeepAwake::LidClosedState;

// The link over a helper that is never reachable: every request goes unanswered at once.
struct LidClosedTest : ::testing::Test {
    TestDispatch dispatch;
    simmac::LocalMachine machine{dispatch.clock()};
    std::unique_ptr<simmac::MachineAccess> tool = machine.connect({.pid = 900, .name = "simmac"});
    // Read again through the lambda at each call, so a test can change it midway. With 1 requests
    // go out; 2 shows as needsHelper(true) and 0 as needsHelper(false).
    std::int64_t daemonStatus = 1;
    int connectionsMade = 0;
    int changes = 0;
    // Declared after the dispatch, machine and counters because its initializer and lambdas use
    // them; it is also destroyed before them.
    std::shared_ptr<KeepAwakeLidClosed> lid = std::make_shared<KeepAwakeLidClosed>(KeepAwakeLidClosed::Environment{
        .mainQueue = dispatch.mainQueue(),
        .daemonStatus = [this] { return daemonStatus; },
        .makeConnection = [this]() -> std::shared_ptr<XPCConnection> {
            ++connectionsMade;
            return nullptr;
        },
        .activities = std::make_shared<ProcessActivities>(machine.connect({.pid = 4242, .name = "Kelvory"}))});

    LidClosedTest() {
        lid->onChange = [this] { ++changes; };
    }
    // Asks as pid 900 for the activities the machine knows of. A request without a result becomes
    // JSON null, whose size is 0, so the test looks for a size of 1 before it expects an empty
    // list.
    nlohmann::json activities() { return tool->request({{"op", "activities"}}).value_or(nlohmann::json(nullptr)); }
};

TEST_F(LidClosedTest, WaitsForASessionAndNeedsAnApprovedHelperBeforeItAsks) {
    // The first argument decides whether sleep should be disabled now. While it is false, the
    // second picks the idle state: true shows waitingForSession, false shows off.
    lid->setWanted(false, true);
    EXPECT_EQ(lid->state(), LidClosedState::waitingForSession());
    EXPECT_EQ(connectionsMade, 0);

    daemonStatus = 2;
    lid->setWanted(true, true);
    lid->setWanted(true, true);
    EXPECT_EQ(lid->state(), LidClosedState::needsHelper(true));
    dispatch.fastForwardBy(3.1);
    EXPECT_EQ(connectionsMade, 0) << "nothing is sent before the helper is allowed";
    // No setWanted call follows this change: the heartbeat itself reads the status again and moves
    // the state.
    daemonStatus = 0;
    dispatch.fastForwardBy(3);
    EXPECT_EQ(lid->state(), LidClosedState::needsHelper(false));
}

TEST_F(LidClosedTest, AnUnansweredRequestIsRetriedOnceAtOnceThenOncePerHeartbeat) {
    lid->setWanted(true, true);
    dispatch.runUntilIdle();
    EXPECT_EQ(lid->state(), LidClosedState::problem(KeepAwakeLidClosed::notAnswering));
    // Only the first request gets the extra attempt: 1 + 1 = 2 here, then each heartbeat adds a
    // single one, giving 3 and 4.
    EXPECT_EQ(connectionsMade, 2) << "the request and one immediate retry";
    // The extra 0.1 puts the clock just past a heartbeat instead of on it, and the following step
    // of 3 keeps that margin.
    dispatch.fastForwardBy(3.1);
    EXPECT_EQ(connectionsMade, 3);
    dispatch.fastForwardBy(3);
    EXPECT_EQ(connectionsMade, 4);

    lid->setWanted(false, false);
    dispatch.runUntilIdle();
    EXPECT_EQ(lid->state(), LidClosedState::off());
    // Taken after the release has run, so the checks below hold whether or not releasing tried a
    // connection of its own.
    const int afterRelease = connectionsMade;
    dispatch.fastForwardBy(10);
    EXPECT_EQ(connectionsMade, afterRelease) << "no heartbeat once released";

    lid->stop();
    EXPECT_EQ(lid->state(), LidClosedState::off());
    EXPECT_EQ(connectionsMade, afterRelease) << "stop asks nothing when nothing was asked since the release";
}

TEST_F(LidClosedTest, TheHeartbeatRunsUnderOneProcessActivityWhileWanted) {
    lid->setWanted(true, true);
    // Repeating the same call must not begin a second activity; the size check below would then
    // see 2.
    lid->setWanted(true, true);
    dispatch.fastForwardBy(3.1);
    auto held = activities();
    ASSERT_EQ(held.size(), 1u) << held.dump();
    EXPECT_EQ(held[0]["pid"], 4242);
    EXPECT_EQ(held[0]["reason"], KeepAwakeLidClosed::activityReason);
    EXPECT_EQ(held[0]["options"], nlohmann::json({"userInitiatedAllowingIdleSystemSleep"}));

    // The queue is not run before the check, so the activity has to end within setWanted itself.
    lid->setWanted(false, true);
    EXPECT_TRUE(activities().empty()) << "released";
    lid->setWanted(true, true);
    EXPECT_EQ(activities().size(), 1u);
    lid->stop();
    EXPECT_TRUE(activities().empty()) << "stopped";
}

// A helper on a real service socket that answers the link from a script: each request to
// disable sleep takes the next answer (none: it is held, unanswered, until the test answers it);
// a request to allow sleep again gets `releaseAnswer`.
class ScriptedHelper {
public:
    // Binds and listens before the accepting thread starts. A failure is kept in `ready` instead
    // of thrown, so each test asserts it first.
    explicit ScriptedHelper(const std::string& service) {
        const auto path = xpcMachServiceSocketPath(service);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Asks the kernel to pass on senders' credentials; on Linux, accepted sockets take this
        // option over from the listening one.
        int on = 1;
        ::setsockopt(listenFd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), path.size());
        ready = ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(listenFd_, 8) == 0;
        accepter_ = std::thread([this] { acceptAll(); });
    }
    // The order matters: shutdown makes the blocked accept4 fail, which ends the thread, and the
    // descriptor is closed only after the join so that the thread can't use a reused number. After
    // the join no connection can be added, so the copy below is complete.
    ~ScriptedHelper() {
        ::shutdown(listenFd_, SHUT_RDWR);
        accepter_.join();
        ::close(listenFd_);
        std::vector<std::shared_ptr<XPCConnection>> connections;
        {
            // Copied so that invalidation happens without the lock: the invalidation handler takes
            // mutex_ itself and would deadlock if it ran while this thread held it and waited.
            std::lock_guard lock(mutex_);
            connections = connections_;
            held_.clear();
        }
        // Once a connection's queue has run its invalidation, none of its handlers runs again.
        for (auto& connection : connections) {
            connection->invalidate();
            connection->queue()->sync([] {});
        }
    }

    bool ready = false;

    // Replaces whatever was left of the previous script. The answers are used up one by one, while
    // `release` serves every request to allow sleep.
    void script(std::deque<std::optional<SleepDisableReply>> answers, SleepDisableReply release) {
        std::lock_guard lock(mutex_);
        answers_ = std::move(answers);
        releaseAnswer_ = std::move(release);
    }
    // What each request asked: true to disable sleep.
    std::vector<bool> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    int connectionsEnded() {
        std::lock_guard lock(mutex_);
        return ended_;
    }
    // Answers the oldest held request.
    void answerHeld(const SleepDisableReply& reply) {
        // The reply is moved out under the lock but called after it is dropped, so sending never
        // happens with mutex_ held. With nothing held, the call does nothing.
        XPCConnection::Reply held;
        {
            std::lock_guard lock(mutex_);
            if (held_.empty()) return;
            held = std::move(held_.front());
            held_.pop_front();
        }
        held({XPCData{reply.encode()}});
    }
    std::size_t heldCount() {
        std::lock_guard lock(mutex_);
        return held_.size();
    }

private:
    void acceptAll() {
        for (;;) {
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            // Client and helper share this process, so its own pid and uid describe the peer
            // correctly.
            auto connection = XPCConnection::accepted(fd, XPCPeer{::getpid(), ::getuid(), nullptr}, SystemDispatch::shared());
            // Both handlers are set before resume(), so the first request already finds them.
            connection->setInvalidationHandler([this] {
                std::lock_guard lock(mutex_);
                ++ended_;
            });
            connection->setExportedHandler([this](const std::string&, XPCConnection::Values arguments, XPCConnection::Reply reply) {
                // Stays empty if the argument is missing, is not data or doesn't decode. Such a
                // request is recorded as false, yet takes the next scripted answer like a request
                // to disable sleep.
                std::optional<SleepDisableRequest> request;
                if (!arguments.empty())
                    if (const auto* data = std::get_if<XPCData>(&arguments.front())) request = SleepDisableRequest::decode(data->bytes);
                // Still empty after the block in two cases: the script entry was nullopt, or the
                // script had run out. Either way the request is held.
                std::optional<SleepDisableReply> answer;
                {
                    std::lock_guard lock(mutex_);
                    requests_.push_back(request && request->on);
                    if (request && !request->on) {
                        answer = releaseAnswer_;
                    } else if (!answers_.empty()) {
                        answer = answers_.front();
                        answers_.pop_front();
                    }
                    // Moves `reply` away only when there is no answer, so the call after the block
                    // still has it when there is one.
                    if (!answer) held_.push_back(std::move(reply));
                }
                if (answer) reply({XPCData{answer->encode()}});
            });
            connection->resume();
            // Keeps the connection so the destructor can invalidate it and drain its queue.
            std::lock_guard lock(mutex_);
            connections_.push_back(std::move(connection));
        }
    }

    int listenFd_ = -1;
    std::thread accepter_;
    // Guards the fields below it, which the test thread shares with the accepting thread and the
    // connections' handlers.
    std::mutex mutex_;
    std::deque<std::optional<SleepDisableReply>> answers_;
    SleepDisableReply releaseAnswer_;
    std::vector<bool> requests_;
    std::deque<XPCConnection::Reply> held_;
    std::vector<std::shared_ptr<XPCConnection>> connections_;
    int ended_ = 0;
};

SleepDisableReply reply(SleepDisableState state, std::optional<std::string> error = std::nullopt) {
    return {.protocolVersion = FanHelperIdentity::protocolVersion, .state = state, .callerOwns = true, .error = std::move(error)};
}

// The link against a helper that answers.
struct LidClosedRepliesTest : ::testing::Test {
    // The variable is set before the helper is made, since the helper looks up its socket path on
    // construction. The link already exists by then, but it connects only when makeConnection is
    // called.
    LidClosedRepliesTest() {
        char folder[] = "/tmp/kelvory-lid-XXXXXX";
        root = ::mkdtemp(folder);
        ::setenv("KELVORY_SYSTEM_ROOT", root.c_str(), 1);
        helper = std::make_unique<ScriptedHelper>(service);
    }
    // Stops the link and gives the release 100 ms of real time while the helper can still answer,
    // then drops the link before the helper. The folder goes last, once nothing uses the socket in
    // it.
    ~LidClosedRepliesTest() override {
        lid->stop();
        dispatch.runUntil([] { return false; }, std::chrono::milliseconds(100));
        lid.reset();
        helper.reset();
        ::unsetenv("KELVORY_SYSTEM_ROOT");
        std::filesystem::remove_all(root);
    }

    // Replies come on the connections' own threads and reach the link through the main queue;
    // what the helper saw changes on its threads alone, so it is looked at again every few
    // milliseconds.
    bool settles(const std::function<bool()>& done) {
        // Uses the real clock, because the dispatch clock moves only when a test advances it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!dispatch.runUntil(done, std::chrono::milliseconds(20)))
            if (std::chrono::steady_clock::now() > deadline) return false;
        return true;
    }
    bool becomes(const LidClosedState& state) {
        return settles([&] { return lid->state() == state; });
    }

    std::string root;
    const std::string service = "com.example.lidclosed";
    TestDispatch dispatch;
    std::unique_ptr<ScriptedHelper> helper;
    LogCapture log;
    std::shared_ptr<KeepAwakeLidClosed> lid = std::make_shared<KeepAwakeLidClosed>(KeepAwakeLidClosed::Environment{
        .mainQueue = dispatch.mainQueue(),
        .daemonStatus = [] { return std::int64_t{1}; },
        .makeConnection = [this] {
            XPCConnection::ClientOptions options;
            options.connectWait = 30;
            return XPCConnection::toMachService(service, options, SystemDispatch::shared());
        }});
};

TEST_F(LidClosedRepliesTest, EachReplyStateShowsAndTurnedOffElsewhereEndsTheHeartbeat) {
    ASSERT_TRUE(helper->ready);
    // The first answer meets setWanted and the other four meet one heartbeat each. The third pairs
    // a good state with an error, and the fourth has no error, so the link supplies its own
    // message.
    helper->script({reply(SleepDisableState::disabledByKelvory), reply(SleepDisableState::disabledElsewhere),
                    reply(SleepDisableState::disabledByKelvory, "Another copy of Kelvory is keeping the Mac awake."),
                    reply(SleepDisableState::sleepAllowed), reply(SleepDisableState::turnedOffElsewhere)},
                   reply(SleepDisableState::sleepAllowed));
    lid->setWanted(true, true);
    EXPECT_EQ(lid->state(), LidClosedState::asking());
    ASSERT_TRUE(becomes(LidClosedState::keepingAwake()));
    // Each heartbeat's answer: an error wins over the state it comes with.
    for (const auto& expected : {LidClosedState::disabledElsewhere(),
                                 LidClosedState::problem("Another copy of Kelvory is keeping the Mac awake."),
                                 LidClosedState::problem("The helper didn't disable sleep."), LidClosedState::turnedOffElsewhere()}) {
        // One interval at a time, waiting for each result: a heartbeat that finds the last request
        // unanswered would switch to a new connection instead.
        dispatch.fastForwardBy(KeepAwakeLidClosed::heartbeatInterval);
        ASSERT_TRUE(becomes(expected)) << expected.message;
    }

    // Turned off outside Kelvory: no more requests this session.
    dispatch.fastForwardBy(10);
    // Waits in real time so that a stray request would have reached the helper's threads before
    // the list is compared.
    dispatch.runUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(helper->requests(), (std::vector<bool>{true, true, true, true, true}));
    EXPECT_TRUE(log.contains("lid closed: sleep was turned back on outside Kelvory; not disabling it again this session"));

    // The session ends: sleep is allowed again, and the helper confirms it.
    lid->setWanted(false, true);
    EXPECT_EQ(lid->state(), LidClosedState::waitingForSession());
    // The state changed before the helper answered, so only the log shows the confirmation.
    ASSERT_TRUE(settles([&] { return log.contains("lid closed: sleep re-enabled (sleepAllowed)"); }));
    EXPECT_EQ(helper->requests().back(), false);
    EXPECT_EQ(helper->connectionsEnded(), 0) << "a confirmed release keeps the connection";
}

TEST_F(LidClosedRepliesTest, ALateReplyIsIgnoredAndTheSilentConnectionEndsOnceTheNewOneAnswers) {
    ASSERT_TRUE(helper->ready);
    helper->script({std::nullopt, reply(SleepDisableState::disabledByKelvory)}, reply(SleepDisableState::sleepAllowed));
    lid->setWanted(true, true);
    // The first request must take the nullopt entry before time advances, or the second could take
    // it instead.
    ASSERT_TRUE(settles([&] { return helper->heldCount() == 1; }));
    EXPECT_EQ(lid->state(), LidClosedState::asking());

    // No reply within one heartbeat: the next one says so and asks on a new connection.
    dispatch.fastForwardBy(KeepAwakeLidClosed::heartbeatInterval);
    ASSERT_TRUE(becomes(LidClosedState::keepingAwake()));
    // Looked up in the log because the state has already moved on to keepingAwake.
    EXPECT_TRUE(log.contains(std::string("lid closed: ") + KeepAwakeLidClosed::notAnswering));
    EXPECT_TRUE(settles([&] { return helper->connectionsEnded() == 1; })) << "the silent connection is let go";

    // The first request's answer comes at last: too late to count.
    helper->answerHeld(reply(SleepDisableState::turnedOffElsewhere));
    // Had the late answer counted, the state would turn to turnedOffElsewhere within this time.
    dispatch.runUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(lid->state(), LidClosedState::keepingAwake());
}

TEST_F(LidClosedRepliesTest, AReleaseTheHelperDoesNotConfirmClosesTheConnection) {
    ASSERT_TRUE(helper->ready);
    helper->script({reply(SleepDisableState::disabledByKelvory)},
                   reply(SleepDisableState::disabledByKelvory, "The helper is stopping."));
    lid->setWanted(true, false);
    ASSERT_TRUE(becomes(LidClosedState::keepingAwake()));
    lid->setWanted(false, false);
    // The state is off at once, without waiting for the helper; what the helper answers affects
    // only the log and the connection.
    EXPECT_EQ(lid->state(), LidClosedState::off());
    ASSERT_TRUE(settles([&] {
        return log.contains("lid closed: re-enabling sleep wasn't confirmed (The helper is stopping.); closing the connection");
    }));
    EXPECT_TRUE(settles([&] { return helper->connectionsEnded() == 1; })) << "ending the connection makes the helper clear it";
}

}  // namespace
}  // namespace kelvory
