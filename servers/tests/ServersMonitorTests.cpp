/*
 * Drives ServersMonitor through scans and stop requests on a simulated dispatch, with a made-up
 * process table and canned tool output, so no real service is stopped and no real time has to
 * pass. The fixture hands the monitor an environment whose callbacks read and write the fixture's
 * own fields. A typical test fills the table, starts the monitor, runs the dispatch until a scan
 * has landed in entries(), then asks for a stop and compares the outcome word for word. Tests
 * steer a stop tool through toolResult and toolTakes, and read back what happened from runs and
 * the scan counters. The pid parsing test at the end needs none of this.
 */
#include "servers/ServersMonitor.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/dispatch/TestDispatch.hpp"
#include "servers/tests/FakeProc.hpp"

namespace kelvory {
namespace {

// Member order matters: scanQueue is made from dispatch, so dispatch has to be declared before it.
// The environment's callbacks capture this fixture, so it must outlive any monitor that can still
// call them.
struct ServersMonitorTest : ::testing::Test {
    TestDispatch dispatch;
    testing::FakeProc proc;
    DispatchQueuePtr scanQueue = dispatch.makeSerialQueue("scan");
    int scans = 0;
    // One command line for each stop tool run, program path first. Queries to launchctl are left
    // out.
    std::vector<std::vector<std::string>> runs;
    // Read when the tool runs, so a test can change it between two stops. An empty optional plays
    // a tool that ran out of time.
    std::optional<ServersSystem::RunResult> toolResult = ServersSystem::RunResult{0, "", ""};
    std::string launchctlOutput;
    double toolTakes = 0;  // seconds a stop tool runs
    int scansDuringTool = 0;

    // The default ownPID differs from the test's real pid, which addOwnListener puts in the table;
    // with the same number that listener would count as Kelvory itself.
    std::shared_ptr<ServersMonitor> make(std::int32_t ownPID = 1) {
        ServersMonitor::Environment environment{
            .mainQueue = dispatch.mainQueue(),
            .scanQueue = scanQueue,
            .makeToolQueue = [this] { return dispatch.makeSerialQueue("tool"); },
            .discovery = ServersDiscovery(ProcessTable(proc.root())),
            .scan = {.now =
                         [this] {
                             // A scan is counted by its reading of the clock on the scan queue;
                             // readings made on other queues don't count. The clock's value is
                             // fixed, so timers advance with the dispatch and not with it.
                             if (scanQueue->isCurrent()) ++scans;
                             return 1'800'000'000.0;
                         },
                     .run = [this](const std::string& path, const std::vector<std::string>& arguments,
                                   double) -> std::optional<ServersSystem::RunResult> {
                         // Answered before the delay and the recording below, so the launchctl
                         // query neither takes simulated time nor shows up in runs.
                         if (path == "/bin/launchctl") return ServersSystem::RunResult{0, launchctlOutput, ""};
                         if (toolTakes > 0) {
                             // blockFor holds up this queue while the others carry on, so the
                             // difference in scans is what ran alongside the tool.
                             const int before = scans;
                             dispatch.blockFor(toolTakes);
                             scansDuringTool = scans - before;
                         }
                         auto call = arguments;
                         call.insert(call.begin(), path);
                         runs.push_back(call);
                         return toolResult;
                     },
                     .dockerPath = [](const std::string&) -> std::optional<std::string> { return std::nullopt; },
                     .launchctlPath = "/bin/launchctl",
                     .checkAppleSignature = [](const std::string&) { return false; },
                     .packageName = [](const std::string&, const std::string&) { return std::nullopt; }},
            .context = {.ownPID = ownPID, .ownBundlePath = "/Applications/Kelvory.app", .home = "/home/ann"},
            .uid = static_cast<std::uint32_t>(::getuid()),
            .ownPGID = static_cast<std::int32_t>(::getpgrp()),
            .brewPath = [] { return std::optional<std::string>("/opt/homebrew/bin/brew"); }};
        return ServersMonitor::make(std::move(environment));
    }

    ServersMonitor::StopOutcome stop(ServersMonitor& monitor, const ServersEntry& entry, bool force = false) {
        auto box = std::make_shared<TaskResult<ServersMonitor::StopOutcome>>();
        auto handle = spawn(dispatch.mainQueue(), monitor.stopServer(entry, force, std::nullopt), box);
        // The limit is in simulated seconds and has to exceed the longest toolTakes in use, 20, or
        // the outcome would be taken before the task is done.
        dispatch.fastForwardUntil([&] { return handle.isDone(); }, 60);
        return box->take();
    }

    // A listening process of this test's own pid in the made-up table, so its pidfd opens
    // while its facts come from the table.
    void addOwnListener(std::uint64_t ticks = 100, std::uint32_t uid = ::getuid(), std::string exe = "/home/ann/bin/app") {
        // Address and port are hexadecimal as in /proc/net/tcp: 0BB8 is port 3000. The last
        // argument ties the socket to the process below that lists 1 among its sockets.
        proc.socket("tcp", "00000000:0BB8", "00000000:0000", "0A", 1);
        proc.add({.pid = ::getpid(), .ppid = 200, .uid = uid, .startTicks = ticks, .exe = exe, .sockets = {1}});
        proc.add({.pid = 200, .ppid = 100, .exe = "/bin/zsh"});
    }
};

TEST_F(ServersMonitorTest, StartScansOnceAndSchedulesTheIdleTimer) {
    auto monitor = make();
    monitor->start();
    monitor->start();
    dispatch.runUntilIdle();
    EXPECT_EQ(scans, 1);
    EXPECT_EQ(monitor->timerInterval(), 15.0);
    EXPECT_TRUE(monitor->lastScan());
    // Just past one 15 second interval and well short of two, so exactly one more scan is due.
    dispatch.fastForwardBy(15.5);
    EXPECT_EQ(scans, 2);
}

TEST_F(ServersMonitorTest, WatchersSpeedTheTimerUpAndFiveRequestsFoldIntoOneScan) {
    auto monitor = make();
    monitor->addWatcher("menu");  // while off: only recorded
    EXPECT_EQ(scans, 0);
    monitor->start();
    EXPECT_EQ(monitor->timerInterval(), 3.0);
    monitor->addWatcher("settings");
    // The dispatch hasn't run since start(), so the first scan is still pending when these
    // requests arrive. The total of two is that scan plus a single follow-up for all of them.
    for (int i = 0; i < 5; ++i) monitor->rescan();
    dispatch.runUntilIdle();
    EXPECT_EQ(scans, 2);
    monitor->removeWatcher("menu");
    // One watcher is left, so the short interval stays until the last one goes.
    EXPECT_EQ(monitor->timerInterval(), 3.0);
    monitor->removeWatcher("settings");
    EXPECT_EQ(monitor->timerInterval(), 15.0);
}

TEST_F(ServersMonitorTest, StoppingDuringAScanDropsItsResult) {
    addOwnListener();
    auto monitor = make();
    monitor->start();
    // Comes before the dispatch has run at all, so the scan can't have delivered yet. The table
    // does hold a listener, so an empty list means the result was dropped and not that nothing was
    // found.
    monitor->stop();
    dispatch.runUntilIdle();
    EXPECT_TRUE(monitor->entries().empty());
    EXPECT_FALSE(monitor->lastScan());
    EXPECT_FALSE(monitor->isScanning());
}

TEST_F(ServersMonitorTest, StopsAreRefusedWithTheRulesWords) {
    addOwnListener();
    auto monitor = make();
    const ServersEntry unlisted = [&] {
        ServersEntry e;
        // The same pid as the listed server but otherwise default facts: the refusal further down
        // shows that a matching number alone doesn't make an entry listed.
        e.candidate.process.pid = ::getpid();
        return e;
    }();
    EXPECT_EQ(stop(*monitor, unlisted).text, "Servers is off. Turn it on to stop servers.");
    monitor->start();
    dispatch.runUntilIdle();
    ASSERT_EQ(monitor->entries().size(), 1u);
    const ServersEntry listed = monitor->entries()[0];
    EXPECT_EQ(stop(*monitor, unlisted).text, "Servers doesn't list that process, so it won't stop it.");

    struct Case {
        const char* name;
        std::function<void(ServersEntry&)> change;  // of the listed entry, as the engine sees it
        std::function<void()> world;                // of the made-up process table
        std::string text;
    };
    // Replaces the process's folder in the table, keeping pid, program and socket, so that just
    // start time and owner can differ from the scanned ones. The listed process started at tick
    // 100; 999 therefore means a later process under the same number.
    auto pidTable = [&](std::uint64_t ticks, std::uint32_t uid) {
        return [this, ticks, uid] {
            std::filesystem::remove_all(std::filesystem::path(proc.root()) / std::to_string(::getpid()));
            proc.add({.pid = ::getpid(), .ppid = 200, .uid = uid, .startTicks = ticks, .exe = "/home/ann/bin/app", .sockets = {1}});
        };
    };
    // Order matters, as a change to the table lasts into the next case: the last two put back tick
    // 100 and the real user, or they would be refused for the wrong reason. Pid 1 isn't listed
    // either, so its wording shows that rule is checked before the list.
    const Case cases[] = {
        {"kernel", [](ServersEntry& e) { e.candidate.process.pid = 1; }, [] {}, "Servers never signals the kernel or launchd."},
        {"reused pid", [](ServersEntry&) {}, pidTable(999, ::getuid()),
         "That process has quit and its number now belongs to another one, so nothing was stopped."},
        {"other user", [](ServersEntry&) {}, pidTable(100, ::getuid() + 1),
         "That process belongs to another user, so Servers won't stop it."},
        {"macOS", [](ServersEntry& e) { e.verdict = ServersVerdict::hide({ServersHiddenReason::Kind::macOS}); }, pidTable(100, ::getuid()),
         "Servers won't stop that process: part of macOS."},
        {"Kelvory", [](ServersEntry& e) { e.verdict = ServersVerdict::hide({ServersHiddenReason::Kind::kelvory}); },
         pidTable(100, ::getuid()), "That's Kelvory itself."},
    };
    for (const auto& c : cases) {
        ServersEntry entry = listed;
        c.change(entry);
        c.world();
        // The dispatch isn't run inside this loop, so no new scan brings the list in line with the
        // altered table.
        auto outcome = monitor->requestStop(entry, false);
        EXPECT_FALSE(outcome.sent) << c.name;
        EXPECT_EQ(outcome.text, c.text) << c.name;
    }
    EXPECT_TRUE(monitor->stopping().empty());
}

TEST_F(ServersMonitorTest, AHomebrewServiceIsStoppedThroughBrewEvenWhenForced) {
    // 18EB is port 6379. Process 300 owns the socket, and the launchctl line below ties the same
    // pid to the Homebrew label from which the service name redis is taken.
    proc.socket("tcp", "00000000:18EB", "00000000:0000", "0A", 5);
    proc.add({.pid = 300, .ppid = 1, .exe = "/opt/homebrew/bin/redis-server", .sockets = {5}});
    launchctlOutput = "300\t0\thomebrew.mxcl.redis\n";
    auto monitor = make();
    monitor->start();
    dispatch.runUntilIdle();
    ASSERT_EQ(monitor->entries().size(), 1u);
    ASSERT_TRUE(monitor->entries()[0].verdict.isShown(ServersOrigin::Kind::homebrewService));
    toolResult = ServersSystem::RunResult{1, "", "Error: boom\n\n\n"};
    auto outcome = stop(*monitor, monitor->entries()[0], true);
    // Compared before the later stops, which append to runs. Force changes nothing here: the
    // service still goes through brew and the process gets no direct signal in its place.
    EXPECT_EQ(runs, (std::vector<std::vector<std::string>>{{"/opt/homebrew/bin/brew", "services", "stop", "--", "redis"}}));
    EXPECT_EQ(outcome, ServersMonitor::StopOutcome::failed("brew services stop redis failed (exit status 1).", "Error: boom"));
    // The made-up process stays in the table whatever brew answers, so the same entry can be
    // stopped again.
    toolResult = std::nullopt;
    EXPECT_EQ(stop(*monitor, monitor->entries()[0]).text, "brew services stop redis failed: it didn't finish within 30 seconds.");
    toolResult = ServersSystem::RunResult{0, "", ""};
    EXPECT_EQ(stop(*monitor, monitor->entries()[0]), ServersMonitor::StopOutcome::succeeded("Ran brew services stop redis."));
}

TEST_F(ServersMonitorTest, ASlowStopToolHoldsUpNoScan) {
    proc.socket("tcp", "00000000:18EB", "00000000:0000", "0A", 5);
    proc.add({.pid = 300, .ppid = 1, .exe = "/opt/homebrew/bin/redis-server", .sockets = {5}});
    launchctlOutput = "300\t0\thomebrew.mxcl.redis\n";
    auto monitor = make();
    monitor->addWatcher("menu");  // scans every 3 s
    monitor->start();
    dispatch.runUntilIdle();
    ASSERT_EQ(monitor->entries().size(), 1u);
    toolTakes = 20;
    EXPECT_EQ(stop(*monitor, monitor->entries()[0]), ServersMonitor::StopOutcome::succeeded("Ran brew services stop redis."));
    // Any 20 second stretch holds at least six ticks of a 3 second timer, so five leaves one to
    // spare. A tool run on the scan queue would hold them all back.
    EXPECT_GE(scansDuringTool, 5) << "the list stays fresh while brew runs";
}

TEST(ServersPIDTest, ParsesOnlyPlainProcessNumbers) {
    // Leading zeros are read as decimal, so 0123 is 123. Zero, signs and trailing letters are
    // refused, and 2147483647 is the largest 32-bit value, so one more is refused instead of
    // wrapping round to a negative pid.
    for (auto [text, pid] : std::initializer_list<std::pair<const char*, std::optional<std::int32_t>>>{
             {"0123", 123}, {"12a", std::nullopt}, {"+12", std::nullopt}, {"12345678901", std::nullopt}, {"0", std::nullopt},
             {"2147483647", 2147483647}, {"2147483648", std::nullopt}, {"", std::nullopt}, {"-5", std::nullopt}})
        EXPECT_EQ(ServersMonitor::parsePID(std::string(text)), pid) << text;
    EXPECT_EQ(ServersMonitor::parsePID(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace kelvory
