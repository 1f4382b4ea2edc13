#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fan-control/tests/TempFolder.hpp"
#include "fan-helper/daemon/HelperListener.hpp"
#include "platform/dispatch/SystemDispatch.hpp"
#include "platform/oslog/LogCapture.hpp"

namespace kelvory {
namespace {

struct ListenerRig {
    testing::TempFolder folder;
    std::string executable = folder / "KelvoryFanHelper";
    std::atomic<int> replaced = 0;
    std::shared_ptr<FanControlEngine> engine;
    std::shared_ptr<ExecutableWatcher> watcher;
    std::shared_ptr<HelperListener> listener;
    std::vector<int> others;

    ListenerRig() {
        std::ofstream(executable) << "build 1";
        FanControlEngine::Setup setup;  // no SMC: statuses without fans
        setup.eventLogFolder = folder / "Logs";
        setup.holdRecordFolder = folder / "State";
        setup.owner = ::geteuid();
        engine = FanControlEngine::make(SystemDispatch::shared(), std::move(setup));
        watcher = ExecutableWatcher::make(SystemDispatch::shared(), executable, [this](const std::string&) { ++replaced; });
        listener = std::make_shared<HelperListener>(engine, watcher);
    }
    ~ListenerRig() {
        for (int fd : others) ::close(fd);
    }

    // A connection from this process, as the XPC listener hands it over.
    std::shared_ptr<XPCConnection> connection() {
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        others.push_back(fds[1]);
        return XPCConnection::accepted(fds[0], XPCPeer{::getpid(), ::getuid(), nullptr}, SystemDispatch::shared());
    }
};

TEST(HelperListener, NumbersConnectionsAndTurnsThemAwayOnceTheExecutableIsReplaced) {
    ListenerRig rig;
    LogCapture capture;
    EXPECT_TRUE(rig.listener->shouldAcceptNewConnection(rig.connection()));
    EXPECT_TRUE(capture.contains("client 1 connected (pid " + std::to_string(::getpid()) + ")"));

    // An update renames a new file over the executable.
    std::ofstream(rig.executable + ".new") << "build 2";
    std::filesystem::rename(rig.executable + ".new", rig.executable);
    EXPECT_FALSE(rig.listener->shouldAcceptNewConnection(rig.connection()));
    EXPECT_TRUE(capture.contains("client 2 (pid " + std::to_string(::getpid()) +
                                 ") turned away: the helper is retiring (executable replaced)"));
    EXPECT_EQ(rig.replaced.load(), 1);
    EXPECT_FALSE(rig.listener->shouldAcceptNewConnection(rig.connection()));
    EXPECT_TRUE(capture.contains("client 3 (pid "));
    EXPECT_EQ(rig.replaced.load(), 1) << "a replacement is reported once";
    EXPECT_TRUE(rig.watcher->stateText().starts_with("replaced, retiring (was inode "));
}

// A connection can be let go last on its own queue's thread, after the helper's owner let go of
// everything: it must not keep the engine (and the engine's queue) alive until then.
TEST(HelperListener, AConnectionOutlivingTheHelperLeavesTheEngineToItsOwner) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::shared_ptr<XPCConnection> lingering;
    std::weak_ptr<FanControlEngine> engine;
    {
        ListenerRig rig;
        engine = rig.engine;
        lingering = XPCConnection::accepted(fds[0], XPCPeer{::getpid(), ::getuid(), nullptr}, SystemDispatch::shared());
        ASSERT_TRUE(rig.listener->shouldAcceptNewConnection(lingering));
        lingering->queue()->sync([] {});  // its handlers are in place
    }
    // Work already on the engine's queue may hold it a moment longer; the connection must not.
    for (int waited = 0; !engine.expired() && waited < 3000; ++waited) ::usleep(10000);
    EXPECT_TRUE(engine.expired()) << "the connection's handlers still own the engine";
    lingering.reset();
    ::close(fds[1]);
}

TEST(ClientSession, AnswersSleepWithoutAServiceAndRefusesUnknownCalls) {
    ListenerRig rig;
    ClientSession session(rig.engine, 4, nullptr);
    std::vector<XPCConnection::Values> replies;
    auto reply = [&](XPCConnection::Values values) { replies.push_back(std::move(values)); };
    EXPECT_TRUE(session.handle(FanHelperXPC::setSleepDisabled, {XPCData{"{}"}}, reply));
    ASSERT_EQ(replies.size(), 1u);
    const auto answer = nlohmann::json::parse(std::get<XPCData>(replies[0].at(0)).bytes);
    EXPECT_EQ(answer, (nlohmann::json{{"protocolVersion", 5},
                                      {"state", "unknown"},
                                      {"callerOwns", false},
                                      {"error", "The helper can't change sleep."}}));
    EXPECT_FALSE(session.handle("eraseDisk:", {}, reply));
    EXPECT_FALSE(session.handle(FanHelperXPC::setFanSpeed, {std::int64_t{0}}, reply));
    EXPECT_FALSE(session.handle(FanHelperXPC::setFanSpeed, {1.0, 3000.0}, reply));
    EXPECT_FALSE(session.handle(FanHelperXPC::heartbeat, {std::int64_t{5}}, reply));
    EXPECT_EQ(replies.size(), 1u);

    // Once the helper let go of its engine the session answers nothing, so the call ends the connection.
    rig.listener.reset();
    rig.engine.reset();
    EXPECT_FALSE(session.handle(FanHelperXPC::resetAllFans, {}, reply));
    EXPECT_EQ(replies.size(), 1u);
}

}  // namespace
}  // namespace kelvory
