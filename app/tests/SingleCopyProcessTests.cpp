// Runs real copies of Kelvory against a real simmac in a temporary home and checks that a
// second copy replaces the first, that a hung first copy is signalled and then killed, and
// that client and diagnostics runs leave the running copy alone.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/InstanceReplacement.hpp"
#include "platform/oslog/LogStore.hpp"
#include "platform/testing/ProcessTesting.hpp"

namespace kelvory {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string simmacPath = testing::simmacPath();
const std::string kelvoryPath = testing::kelvoryPath();
const std::string hungKelvoryPath = HUNG_KELVORY_PATH;

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The copies run the replacement's waits at their real length (3/6/9/12 s): a sanitized copy
// on a loaded machine can take longer than half of them to stop its utilities, and would then
// be killed where it should have quit. The schedule itself is tested in virtual time. Only
// lower bounds are checked here: a loaded machine may make any step late, never early.
constexpr double kScale = 1.0;

using testing::eventually;
using Child = testing::TestChild;
const auto contents = testing::fileContents;

class SingleCopyProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& path : {simmacPath, kelvoryPath, hungKelvoryPath})
            if (!fs::exists(path)) GTEST_SKIP() << path << " isn't in this build";
        ASSERT_TRUE(place.isReady());
        root = place.root();
        socketPath = place.socket();
        environment = place.environment;
        environment.push_back("KELVORY_LOG_STORE=" + (root / "logs").string());
        environment.push_back(std::string(InstanceReplacement::timeScaleVariable) + "=" + std::to_string(kScale));

        simmac = start({simmacPath, "serve", "--socket", socketPath}, "simmac");
        ASSERT_TRUE(eventually([&] { return ask({{"op", "ping"}}).has_value(); })) << "simmac never answered";
    }

    void TearDown() override {
        // Copies first, simmac last: a copy that loses simmac only says so.
        children.clear();
        simmac.reset();
        if (root.empty()) return;
        if (HasFailure())
            for (const auto& entry : fs::directory_iterator(root))
                if (entry.path().extension() == ".out")
                    std::cerr << "--- " << entry.path().filename() << ":\n" << contents(entry.path());
    }

    std::unique_ptr<Child> start(const std::vector<std::string>& arguments, const std::string& name) {
        return std::make_unique<Child>(arguments, environment, root / (name + ".out"));
    }

    Child& startKelvory(const std::string& name, std::vector<std::string> arguments = {}) {
        arguments.insert(arguments.begin(), kelvoryPath);
        children.push_back(start(arguments, name));
        return *children.back();
    }

    std::optional<json> ask(const json& request) { return place.ask(request); }
    bool listed(pid_t pid) { return place.listsKelvory(pid); }

    std::vector<LogRecord> logOf(pid_t pid) {
        std::vector<LogRecord> found;
        if (auto entries = LogStore((root / "logs").string()).entries({}))
            for (auto& record : *entries)
                if (record.pid == pid) found.push_back(std::move(record));
        return found;
    }
    std::optional<LogRecord> logLine(pid_t pid, const std::string& message) {
        for (auto& record : logOf(pid))
            if (record.message == message) return record;
        return std::nullopt;
    }
    bool hasStarted(pid_t pid) { return logLine(pid, "Started servers").has_value(); }

    fs::path lockFile() const {
        return root / "home/Library/Application Support/com.pomerind.kelvory/instance.lock";
    }

    testing::TestHome place{"kelvory-singlecopy"};
    fs::path root;
    std::string socketPath;
    std::vector<std::string> environment;
    std::unique_ptr<Child> simmac;
    std::vector<std::unique_ptr<Child>> children;
};

// The line of the single-copy guard, in the "platform" category at the given level.
void expectGuardLine(const std::optional<LogRecord>& record, const std::string& message, LogLevel level) {
    ASSERT_TRUE(record.has_value()) << "missing: " << message;
    EXPECT_EQ(record->category, "platform") << message;
    EXPECT_EQ(record->level, level) << message;
}

TEST_F(SingleCopyProcessTest, SecondCopyMakesTheFirstQuitAndStarts) {
    // The full waits: the polite path has the Mac's own 3 s before any signal.
    std::erase_if(environment, [](const std::string& e) { return e.starts_with(InstanceReplacement::timeScaleVariable); });
    Child& first = startKelvory("first");
    const pid_t a = first.pid();
    ASSERT_TRUE(eventually([&] { return listed(a) && hasStarted(a); })) << "the first copy never started";
    EXPECT_EQ(contents(lockFile()), std::to_string(a) + "\n");

    Child& second = startKelvory("second");
    const pid_t b = second.pid();
    EXPECT_EQ(first.waitForExit(60s), 0);
    ASSERT_TRUE(eventually([&] { return listed(b) && hasStarted(b); })) << "the second copy never started";
    EXPECT_FALSE(listed(a));
    EXPECT_EQ(contents(lockFile()), std::to_string(b) + "\n");

    expectGuardLine(logLine(a, "A newer copy of Kelvory asked this one to quit"),
                    "A newer copy of Kelvory asked this one to quit", LogLevel::notice);
    std::vector<std::string> started, stopped;
    for (const auto& record : logOf(a)) {
        if (record.message.starts_with("Started ")) started.push_back(record.message.substr(8));
        if (record.message.starts_with("Stopped ")) stopped.push_back(record.message.substr(8));
    }
    ASSERT_FALSE(started.empty());
    EXPECT_EQ(stopped, std::vector<std::string>(started.rbegin(), started.rend()));

    const std::string asking = "Asking the older copy of Kelvory (pid " + std::to_string(a) + ") to quit";
    expectGuardLine(logLine(b, asking), asking, LogLevel::notice);
    expectGuardLine(logLine(b, "Older copies of Kelvory have quit; starting"),
                    "Older copies of Kelvory have quit; starting", LogLevel::notice);
    // A loaded machine may let the 3 s pass before the first copy is done stopping (SIGTERM
    // then only repeats the request); it must never come to SIGKILL.
    for (const auto& record : logOf(b)) EXPECT_EQ(record.message.find("sending SIGKILL"), std::string::npos) << record.message;

    ASSERT_EQ(::kill(b, SIGTERM), 0);
    EXPECT_EQ(second.waitForExit(60s), 0);
}

TEST_F(SingleCopyProcessTest, TwoCopiesStartedTogetherLeaveOnlyTheNewerRunning) {
    Child& first = startKelvory("first");
    Child& second = startKelvory("second");
    const pid_t a = first.pid(), b = second.pid();
    // Started within the same clock tick, the larger pid is the newer copy.
    if (b < a) GTEST_SKIP() << "pids wrapped around between the two starts";

    EXPECT_EQ(first.waitForExit(60s), 0);
    ASSERT_TRUE(eventually([&] { return listed(b) && hasStarted(b); })) << "the newer copy never started";
    EXPECT_FALSE(listed(a));
    EXPECT_EQ(contents(lockFile()), std::to_string(b) + "\n");

    ASSERT_EQ(::kill(b, SIGTERM), 0);
    EXPECT_EQ(second.waitForExit(60s), 0);
}

TEST_F(SingleCopyProcessTest, HungFirstCopyIsAskedThenGetsSigtermThenSigkill) {
    const fs::path events = root / "hung-events";
    children.push_back(start({hungKelvoryPath, events.string()}, "hung"));
    Child& hung = *children.back();
    const pid_t h = hung.pid();
    ASSERT_TRUE(eventually([&] { return contents(events).starts_with("ready ") && listed(h); }))
        << "the hung copy never registered";
    EXPECT_EQ(contents(lockFile()), std::to_string(h) + "\n");

    const double begun = wallSeconds();
    Child& kelvory = startKelvory("kelvory");
    const pid_t k = kelvory.pid();
    EXPECT_EQ(hung.waitForExit(60s), 128 + SIGKILL);
    const double killed = wallSeconds();
    ASSERT_TRUE(eventually([&] { return listed(k) && hasStarted(k); })) << "Kelvory never started after the kill";

    std::vector<double> asked, terminated;
    std::istringstream lines(contents(events));
    std::string event;
    for (double at = 0; lines >> event >> at;) {
        if (event == "asked") asked.push_back(at - begun);
        if (event == "SIGTERM") terminated.push_back(at - begun);
    }
    // Asked first, then one SIGTERM no sooner than 3 s (scaled) after Kelvory started asking,
    // then SIGKILL no sooner than 6 s (scaled). Times are when the hung copy saw each.
    ASSERT_GE(asked.size(), 1u);
    ASSERT_EQ(terminated.size(), 1u);
    EXPECT_GE(terminated.front(), 3.0 * kScale);
    EXPECT_GE(killed - begun, 6.0 * kScale);

    const std::string pid = std::to_string(h);
    expectGuardLine(logLine(k, "The older copy (pid " + pid + ") hasn't quit; sending SIGTERM"), "SIGTERM line",
                    LogLevel::notice);
    expectGuardLine(logLine(k, "The older copy (pid " + pid + ") still hasn't quit; sending SIGKILL"), "SIGKILL line",
                    LogLevel::error);
    expectGuardLine(logLine(k, "Older copies of Kelvory have quit; starting"), "start line", LogLevel::notice);
    EXPECT_EQ(contents(lockFile()), std::to_string(k) + "\n");

    ASSERT_EQ(::kill(k, SIGTERM), 0);
    EXPECT_EQ(kelvory.waitForExit(60s), 0);
}

TEST_F(SingleCopyProcessTest, ThirdCopyEndsASecondThatIsStillWaitingAndReplacesTheHungFirst) {
    const fs::path events = root / "hung-events";
    children.push_back(start({hungKelvoryPath, events.string()}, "hung"));
    Child& hung = *children.back();
    ASSERT_TRUE(eventually([&] { return contents(events).starts_with("ready ") && listed(hung.pid()); }))
        << "the hung copy never registered";

    Child& second = startKelvory("second");
    const pid_t b = second.pid();
    // The second copy is waiting once it has asked the hung one.
    ASSERT_TRUE(eventually([&] { return contents(events).find("asked ") != std::string::npos; }));
    const double begun = wallSeconds();
    Child& third = startKelvory("third");
    const pid_t c = third.pid();

    EXPECT_EQ(second.waitForExit(60s), 0) << "a copy still waiting didn't end";
    EXPECT_EQ(hung.waitForExit(60s), 128 + SIGKILL);
    EXPECT_GE(wallSeconds() - begun, 6.0 * kScale);
    ASSERT_TRUE(eventually([&] { return listed(c) && hasStarted(c); })) << "the third copy never started";

    const bool asked = logLine(b, "A newer copy of Kelvory asked this one to quit").has_value();
    const bool sawNewer = logLine(b, "A newer copy of Kelvory is starting; quitting without starting anything").has_value();
    EXPECT_TRUE(asked || sawNewer);
    for (const auto& record : logOf(b)) EXPECT_FALSE(record.message.starts_with("Started ")) << record.message;
    // The second copy may reach its own SIGTERM before the third makes it quit; the third, which
    // found the hung copy already asked, sends at most one.
    const std::string fromThird = "SIGTERM-from-" + std::to_string(c) + " ";
    const std::string seen = contents(events);
    EXPECT_EQ(seen.find(fromThird, seen.find(fromThird) + 1), std::string::npos) << "SIGTERM more than once\n" << seen;
    EXPECT_EQ(contents(lockFile()), std::to_string(c) + "\n");

    ASSERT_EQ(::kill(c, SIGTERM), 0);
    EXPECT_EQ(third.waitForExit(60s), 0);
}

TEST_F(SingleCopyProcessTest, LockHeldByACopyNobodyListsIsAskedButNeverSignalledAndGivenUp) {
    const fs::path events = root / "holder-events";
    children.push_back(start({hungKelvoryPath, events.string(), "--unlisted"}, "holder"));
    Child& holder = *children.back();
    ASSERT_TRUE(eventually([&] { return contents(events).starts_with("ready "); })) << "the holder never took the lock";
    ASSERT_FALSE(listed(holder.pid()));

    const double begun = wallSeconds();
    Child& kelvory = startKelvory("kelvory");
    const pid_t k = kelvory.pid();
    EXPECT_EQ(kelvory.waitForExit(60s), 0);
    EXPECT_GE(wallSeconds() - begun, 12.0 * kScale);

    const std::string recorded = contents(events);
    EXPECT_NE(recorded.find("asked "), std::string::npos) << "the holder named in the lock file was never asked";
    EXPECT_EQ(recorded.find("SIGTERM "), std::string::npos) << "a copy nobody lists was signalled";
    EXPECT_TRUE(holder.running());
    expectGuardLine(logLine(k, "An older copy of Kelvory didn't quit; quitting without starting anything"),
                    "give-up line", LogLevel::fault);
    for (const auto& record : logOf(k)) EXPECT_FALSE(record.message.starts_with("Started ")) << record.message;
    EXPECT_EQ(contents(lockFile()), std::to_string(holder.pid()) + "\n");
}

TEST_F(SingleCopyProcessTest, ClientAndDiagnosticsRunsLeaveTheRunningCopyAlone) {
    Child& app = startKelvory("app");
    const pid_t a = app.pid();
    ASSERT_TRUE(eventually([&] { return listed(a) && hasStarted(a); })) << "Kelvory never started";

    const fs::path report = root / "report.txt";
    struct Run {
        std::string name;
        std::vector<std::string> arguments;
    };
    const std::vector<Run> runs = {
        {"ctl-status", {"--ctl", "status"}},
        {"ctl-help", {"--ctl", "help"}},
        {"diagnose", {"--diagnose", report.string()}},
    };
    for (const auto& run : runs) {
        Child& other = startKelvory(run.name, run.arguments);
        EXPECT_TRUE(other.waitForExit(60s).has_value()) << run.name << " didn't end";
        EXPECT_FALSE(logLine(other.pid(), "Asking the older copy of Kelvory (pid " + std::to_string(a) + ") to quit"))
            << run.name;
    }
    EXPECT_TRUE(fs::exists(report));

    // A copy logs "Asking the older copy ..." before it sends the request, and every run has
    // ended with its log complete: no request is on its way.
    EXPECT_TRUE(app.running());
    EXPECT_TRUE(listed(a));
    EXPECT_FALSE(logLine(a, "A newer copy of Kelvory asked this one to quit"));
    EXPECT_EQ(contents(lockFile()), std::to_string(a) + "\n");

    ASSERT_EQ(::kill(a, SIGTERM), 0);
    EXPECT_EQ(app.waitForExit(60s), 0);
}

TEST_F(SingleCopyProcessTest, StalePidInTheLockFileDoesNotHoldUpALoneCopy) {
    // The pid of a process that has ended and been reaped.
    pid_t gone = -1;
    {
        Child ended({"/bin/true"}, environment, root / "true.out");
        gone = ended.pid();
        ASSERT_EQ(ended.waitForExit(60s), 0);
    }
    fs::create_directories(lockFile().parent_path());
    std::ofstream(lockFile()) << gone << "\n";

    Child& app = startKelvory("app");
    const pid_t a = app.pid();
    ASSERT_TRUE(eventually([&] { return listed(a) && hasStarted(a); })) << "Kelvory waited on a stale lock";
    EXPECT_EQ(contents(lockFile()), std::to_string(a) + "\n");
    for (const auto& record : logOf(a)) {
        EXPECT_FALSE(record.message.starts_with("Asking the older copy")) << record.message;
        EXPECT_NE(record.message, "Older copies of Kelvory have quit; starting");
    }

    ASSERT_EQ(::kill(a, SIGTERM), 0);
    EXPECT_EQ(app.waitForExit(60s), 0);
}

}  // namespace
}  // namespace kelvory
