/*
 * Runs SingleInstance in a made-up environment: start times, arguments and owners come from maps,
 * while signals, terminations and quit requests are only recorded. A test fills the maps and the
 * application list, builds the guard with make(), calls start() and then moves the TestDispatch
 * clock so that the guard's waiting can go on. The recorded results show how it ended: started,
 * terminated in favour of a newer copy, or settled by a quit request. The last test uses a real
 * child process instead, because signalInstance compares true start times.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "app/SingleInstance.hpp"
#include "platform/dispatch/ChildProcess.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/foundation/DistributedNotificationCenter.hpp"
#include "platform/foundation/ProcessInfo.hpp"
#include "platform/oslog/LogCapture.hpp"

namespace kelvory {
namespace {

// The guard and the test share this object, and list is read again on each call. Clearing list in
// the middle of a test is therefore how an older copy "quits".
struct FakeApplications : RunningApplications {
    std::vector<RunningApplication> list;
    std::vector<RunningApplication> withBundleIdentifier(const std::string& identifier) override {
        return identifier == "com.pomerind.kelvory" ? list : std::vector<RunningApplication>{};
    }
};

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name into its argument, so this has to be a writable array. A
        // folder per test keeps lock files apart.
        char pattern[] = "/tmp/kelvory-single-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    WallTime ago(double seconds) {
        // Times are relative to the test clock. The cast turns fractional seconds into the clock's
        // own duration type.
        return dispatch.clock().now() - std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(seconds));
    }

    // The guard plays pid 500 of user 501. The lookups capture the fixture and read its maps when
    // called, so a test may still add entries after make(), but an earlier entry for pid 500 in
    // starts is overwritten.
    std::shared_ptr<SingleInstance> make(DistributedNotificationCenter* center = nullptr) {
        SingleInstance::Environment environment;
        environment.mainQueue = dispatch.mainQueue();
        environment.notifications = center;
        environment.applications = applications;
        environment.bundleIdentifier = "com.pomerind.kelvory";
        environment.lockPath = (folder / "instance.lock").string();
        environment.ownPid = 500;
        environment.ownUser = 501;
        environment.userOf = [this](std::int32_t pid) -> std::optional<uid_t> {
            // A pid without an entry gives nullopt, which stands for a fact that couldn't be read.
            if (auto it = users.find(pid); it != users.end()) return it->second;
            return std::nullopt;
        };
        // One second old is the dividing line: ago(10) or ago(60) makes an older copy, ago(0) a
        // newer one.
        starts[500] = ago(1);
        environment.startTime = [this](std::int32_t pid) -> std::optional<WallTime> {
            if (auto it = starts.find(pid); it != starts.end()) return it->second;
            return std::nullopt;
        };
        environment.arguments = [this](std::int32_t pid) -> std::optional<std::vector<std::string>> {
            if (auto it = arguments.find(pid); it != arguments.end()) return it->second;
            return std::nullopt;
        };
        // Reports success but leaves the copy in the list, so a signalled copy goes on "running"
        // until the test clears the list.
        environment.sendSignal = [this](const RunningInstance& copy, int signal) {
            signals.emplace_back(copy.pid, signal);
            return true;
        };
        environment.terminate = [this] { ++terminations; };
        auto guard = SingleInstance::make(std::move(environment), [this] { ++quitRequests; });
        guard->setOnStart([this](bool replaced) { started = replaced; });
        return guard;
    }

    TestDispatch dispatch;
    LogCapture log;
    std::filesystem::path folder;
    std::shared_ptr<FakeApplications> applications = std::make_shared<FakeApplications>();
    std::map<std::int32_t, WallTime> starts;
    std::map<std::int32_t, std::vector<std::string>> arguments;
    std::map<std::int32_t, uid_t> users;  // none: unreadable, which still counts
    std::vector<std::pair<std::int32_t, int>> signals;
    // Empty until the start handler runs, then whether older copies were replaced.
    // EXPECT_EQ(started, false) thus needs a start to have happened, while EXPECT_FALSE(started)
    // means there was none.
    std::optional<bool> started;
    int terminations = 0;
    int quitRequests = 0;
};

TEST_F(SingleInstanceTest, LoneCopyStartsAtOnceAndHoldsTheLock) {
    // The guard's own pid is in the list too and must not count as another copy.
    applications->list = {{500, false}};
    auto guard = make();
    guard->start();
    EXPECT_EQ(started, false);
    EXPECT_TRUE(guard->settled());
    EXPECT_FALSE(log.contains("Older copies of Kelvory have quit; starting"));
    std::ifstream in(folder / "instance.lock");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The lock file holds the real process id, not the 500 given as ownPid.
    EXPECT_EQ(text, std::to_string(::getpid()) + "\n");
}

TEST_F(SingleInstanceTest, ClientDiagnosticsUnreadableTerminatedAndOtherUsersCopiesAreNotCounted) {
    // 601, 602 and 605 are 10 s old against the guard's 1 s, so counting any of them would make
    // the guard wait instead of starting at once.
    applications->list = {{0, false}, {601, false}, {602, false}, {603, false}, {604, true}, {605, false}};
    starts[601] = ago(10);
    arguments[601] = {"Kelvory", "--ctl", "status"};
    starts[602] = ago(10);
    arguments[602] = {"Kelvory", "--diagnose"};
    // 603: start time unreadable; 604: terminated; 605: another user's copy.
    starts[604] = ago(10);
    starts[605] = ago(10);
    users[605] = 0;
    auto guard = make();
    guard->start();
    EXPECT_EQ(started, false);
    EXPECT_TRUE(signals.empty());
}

TEST_F(SingleInstanceTest, CopyWithUnreadableArgumentsStillCounts) {
    applications->list = {{400, false}};
    starts[400] = ago(60);
    auto guard = make();
    guard->start();
    EXPECT_FALSE(guard->settled());
    EXPECT_TRUE(log.contains("Asking the older copy of Kelvory (pid 400) to quit"));
    // The next pass, at most 0.1 s later, finds no older copy and starts with replaced set to
    // true.
    applications->list.clear();
    dispatch.fastForwardBy(0.1);
    EXPECT_EQ(started, true);
    EXPECT_TRUE(log.contains("Older copies of Kelvory have quit; starting"));
}

TEST_F(SingleInstanceTest, HungOlderCopyGetsSigtermAt3sAndSigkillAt6s) {
    applications->list = {{400, false}};
    starts[400] = ago(60);
    users[400] = 501;  // this user's
    auto guard = make();
    guard->start();
    // 2.95 s is just short of the first limit. The next steps land at 3.05 s and 6.05 s, so each
    // signal is checked shortly after it falls due.
    dispatch.fastForwardBy(2.95);
    EXPECT_TRUE(signals.empty());
    dispatch.fastForwardBy(0.1);
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0], std::make_pair(400, SIGTERM));
    EXPECT_TRUE(log.contains("The older copy (pid 400) hasn't quit; sending SIGTERM"));
    dispatch.fastForwardBy(3.0);
    ASSERT_EQ(signals.size(), 2u);
    EXPECT_EQ(signals[1], std::make_pair(400, SIGKILL));
    applications->list.clear();  // the kill worked
    dispatch.fastForwardBy(0.2);
    EXPECT_EQ(started, true);
    EXPECT_EQ(terminations, 0);
}

TEST_F(SingleInstanceTest, NewerCopyMakesThisOneQuitWithoutStarting) {
    applications->list = {{900, false}};
    starts[900] = ago(0);
    auto guard = make();
    guard->start();
    // The terminate callback only counts, so the test process lives on and can check that the
    // start handler never ran.
    EXPECT_EQ(terminations, 1);
    EXPECT_FALSE(started);
    EXPECT_TRUE(log.contains("A newer copy of Kelvory is starting; quitting without starting anything"));
}

TEST_F(SingleInstanceTest, QuitRequestForThisPidSettlesAndCallsTheHandler) {
    DistributedNotificationCenter center(dispatch.mainQueue(), folder / "notify");
    applications->list = {{400, false}};
    starts[400] = ago(60);
    auto guard = make(&center);
    guard->start();  // waits for pid 400 and asks it (a datagram to the folder)
    // The posted text names the pid that should quit. 123 isn't this guard's, so quitRequests has
    // to end at 1, not 2.
    ASSERT_TRUE(center.post(SingleInstance::quitRequestNotification, std::string("123")));
    ASSERT_TRUE(center.post(SingleInstance::quitRequestNotification, std::string("500")));
    ASSERT_TRUE(dispatch.runUntil([&] { return quitRequests > 0; }));
    EXPECT_EQ(quitRequests, 1);
    EXPECT_TRUE(guard->settled());
    EXPECT_TRUE(log.contains("A newer copy of Kelvory asked this one to quit"));
    dispatch.fastForwardBy(1.0);  // no further pass
    EXPECT_FALSE(started);
}

TEST(SignalInstance, ReachesOnlyTheCopyWithTheSameStartTime) {
    ChildProcess::Options options;
    options.executable = "/bin/sleep";
    options.arguments = {"sleep", "30"};
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child);
    auto started = processStartTime(child->pid());
    ASSERT_TRUE(started);
    // The same pid with a start time 5 s off stands for a process id that was reused. It must be
    // refused, and the child must still be there for the matching call below.
    EXPECT_FALSE(signalInstance({child->pid(), *started - std::chrono::seconds(5)}, SIGTERM));
    EXPECT_TRUE(signalInstance({child->pid(), *started}, SIGTERM));
    auto exit = child->wait();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->signal, SIGTERM);
}

}  // namespace
}  // namespace kelvory
