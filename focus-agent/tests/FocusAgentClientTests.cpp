// The client against fake agents (small shell scripts) and the real one, in virtual time.
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <utility>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "focus-agent/FocusAgentClient.hpp"
#include "platform/dispatch/ChildProcess.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/testing/ProcessTesting.hpp"
#include "platform/testing/SimmacServer.hpp"

namespace kelvory {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Kind = FocusAgentState::Kind;
using Outcome = FocusAgentClient::Outcome;

// Real time, because the agents are real processes that no virtual clock can hurry. It bounds a
// wait that fails; a condition that comes true ends the wait early.
constexpr auto kRealWait = 60s;
// `$$` is the shell's own pid, the one the client launched. A later `exec` keeps that pid, so the
// hello stays true after the shell has turned into `cat` or `sleep`.
const char* kHello = R"(printf '{"kind":"hello","version":1,"pid":%d,"missingSymbols":[]}\n' $$)";

// Two clocks meet here: the scripts run in real time, while the client's deadlines and back-off
// run on the virtual clock of `dispatch_`. Tests therefore wait for what a process does and
// fast-forward through what a timer does.
class FocusAgentClientTest : public ::testing::Test {
protected:
    // SIGPIPE is ignored because writing to an agent that has exited would otherwise end the whole
    // test program. `mkdtemp` fills in the X's in place, hence the writable array; if it fails,
    // `folder_` stays empty and the destructor removes nothing.
    FocusAgentClientTest() {
        ignoreSigpipe();
        char folder[] = "/tmp/kelvory-focus-client-XXXXXX";
        if (::mkdtemp(folder)) folder_ = folder;
    }
    // Members are destroyed in reverse order, so `notifications_` would go before `client_`, whose
    // callback appends to it. Resetting the client in the body avoids that, and also ends the
    // agent before its script's folder is removed.
    ~FocusAgentClientTest() override {
        client_.reset();  // stops and collects what it started
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
    }

    // A fake agent: a shell script with this body.
    std::string script(const std::string& body, const std::string& name = "agent") {
        // A second call with the same name overwrites the earlier script, so a test that needs
        // both files passes a name of its own.
        const auto path = folder_ + "/" + name;
        // The unnamed stream is flushed and closed at the end of this statement, so the script is
        // complete before it is made executable or launched.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
        return path;
    }

    // The 2.0 is the time allowed for the hello and the 0.5 the time allowed for a reply, both in
    // virtual seconds. Calling this again in one test replaces the client but keeps the old
    // entries in `notifications_`.
    void makeClient(std::optional<std::string> path) {
        client_ = FocusAgentClient::make(std::move(path), 2.0, 0.5, dispatch_);
        // The time is taken from the virtual clock when the notification arrives, which is what
        // lets the back-off be compared exactly afterwards.
        client_->onStateChange([this](FocusAgentState state) {
            notifications_.emplace_back(state, toSeconds(dispatch_.clock().uptime()));
        });
    }
    // Each check takes a new snapshot, so the fields a condition combines belong to the same
    // snapshot. False means that the real-time bound passed.
    bool waitFor(const std::function<bool(const FocusAgentClient::Snapshot&)>& done) {
        return dispatch_.runUntil([&] { return done(client_->snapshot()); }, kRealWait);
    }
    // Compares the kind alone; why an agent is unavailable has to be checked separately, from the
    // whole state.
    bool waitForKind(Kind kind) {
        return waitFor([&](const auto& s) { return s.state.kind == kind; });
    }
    // Until the state leaves `restarting` (a restart timer ran) or gives up, moving virtual time.
    bool forwardPastRestart() {
        // The bound of 120 virtual seconds is far above the longest back-off, 10, so false means
        // that no restart was going to happen.
        return dispatch_.fastForwardUntil([&] { return client_->state().kind != Kind::restarting; }, 120);
    }
    // Looks at neighbouring notifications: `restarting` at 3.0 followed by `starting` at 3.5 gives
    // 0.5. A last `restarting` with no start after it adds nothing.
    std::vector<double> delaysBeforeRestarts() const {
        std::vector<double> delays;
        // Written as `i + 1 <` because the size is unsigned: with no notifications, `size() - 1`
        // would wrap round to a huge number.
        for (std::size_t i = 0; i + 1 < notifications_.size(); ++i)
            if (notifications_[i].first.kind == Kind::restarting && notifications_[i + 1].first.kind == Kind::starting)
                delays.push_back(notifications_[i + 1].second - notifications_[i].second);
        return delays;
    }

    std::string folder_;
    TestDispatch dispatch_;
    std::shared_ptr<FocusAgentClient> client_;
    // In order of arrival, each with its virtual uptime in seconds.
    std::vector<std::pair<FocusAgentState, double>> notifications_;
};

TEST_F(FocusAgentClientTest, WithoutAnExecutableItGivesUpAtOnce) {
    makeClient(std::nullopt);
    client_->start();
    dispatch_.runUntilIdle();
    const auto snapshot = client_->snapshot();
    EXPECT_EQ(snapshot.state, FocusAgentState::unavailable(FocusAgentFallback::missing));
    EXPECT_EQ(snapshot.lastExit, "not found in the app bundle");
    // One notification in all: the client goes straight to unavailable, without announcing
    // `starting` first.
    EXPECT_EQ(notifications_.size(), 1u);
    // Neither call may move the client out of this state: `start` doesn't try again, and `stop`
    // doesn't turn it into `stopped`.
    client_->start();
    client_->stop();
    dispatch_.runUntilIdle();
    EXPECT_EQ(client_->state(), FocusAgentState::unavailable(FocusAgentFallback::missing));  // final
}

// The file may be executed but has neither a program header nor a `#!` line, so the system refuses
// it with ENOEXEC. Trying again wouldn't help, hence `missing` at once instead of a back-off.
TEST_F(FocusAgentClientTest, AnExecutableOfTheWrongKindCountsAsMissing) {
    const auto path = folder_ + "/not-a-program";
    std::ofstream(path) << "plain text\n";
    ::chmod(path.c_str(), 0755);
    makeClient(path);
    client_->start();
    dispatch_.runUntilIdle();
    EXPECT_EQ(client_->state(), FocusAgentState::unavailable(FocusAgentFallback::missing));
    EXPECT_EQ(client_->snapshot().lastExit, std::strerror(ENOEXEC));
}

// Six runs in all: the first start and five restarts. The sixth exit finds no delay left and ends
// in `keepsQuitting`.
TEST_F(FocusAgentClientTest, AnAgentThatKeepsDyingIsRestartedOnTheBackOffThenGivenUp) {
    makeClient(script("exit 3"));
    client_->start();
    // Each turn first waits in real time for the script to exit, then moves virtual time over the
    // back-off, so 18.5 seconds of delays cost almost no real time.
    while (client_->state().kind != Kind::unavailable) {
        ASSERT_TRUE(waitFor([](const auto& s) { return s.state.kind == Kind::restarting || s.state.kind == Kind::unavailable; }));
        // The wait above accepts either state. Once the client has given up there is no restart to
        // move on to.
        if (client_->state().kind == Kind::unavailable) break;
        ASSERT_TRUE(forwardPastRestart());
    }
    EXPECT_EQ(delaysBeforeRestarts(), (std::vector<double>{0.5, 1, 2, 5, 10}));
    const auto snapshot = client_->snapshot();
    EXPECT_EQ(snapshot.state, FocusAgentState::unavailable(FocusAgentFallback::keepsQuitting));
    EXPECT_EQ(snapshot.restarts, 5);
    EXPECT_EQ(snapshot.lastExit, "exited 3");
}

// The script blocks in `read` after its hello, so it stays up until a request gives it a line, and
// then exits without answering.
TEST_F(FocusAgentClientTest, AnAgentThatRanLongIsRestartedSoon) {
    makeClient(script(std::string(kHello) + "\nread line\nexit 0"));
    client_->start();
    ASSERT_TRUE(waitForKind(Kind::ready));
    dispatch_.fastForwardBy(40);
    // 40 seconds is well past the 2.0 allowed for the hello, so a client still ready shows that
    // the hello ended that deadline.
    ASSERT_TRUE(waitForKind(Kind::ready));
    // Ends on its own: its input line arrives by way of a post.
    dispatch_.setExternalWaitGrace(30s);
    // The grace set above gives the script real time to read the line and exit before virtual time
    // moves on to the 0.5 s reply deadline. Without it the outcome could be "didn't answer"
    // instead of "quit".
    EXPECT_EQ(client_->post(4200101, 5, std::nullopt), Outcome::notReady("quit"));
    ASSERT_TRUE(waitForKind(Kind::restarting));
    ASSERT_TRUE(forwardPastRestart());
    EXPECT_EQ(delaysBeforeRestarts(), std::vector<double>{0.5});
}

TEST_F(FocusAgentClientTest, ASilentAgentIsKilledAtTheHelloDeadline) {
    // `cat` swallows its input and prints nothing. `exec` puts it in the shell's place, so the
    // signal reaches the process that holds the pipes and leaves no child of the shell behind.
    makeClient(script("exec cat > /dev/null"));
    client_->start();
    ASSERT_TRUE(waitForKind(Kind::starting));
    // Before the hello a request is turned down, not kept for later.
    EXPECT_EQ(client_->post(1, 1, std::nullopt), Outcome::notReady("is starting"));
    // Exactly the hello time given in `makeClient`: the deadline fires when it is reached, not
    // only after it.
    dispatch_.fastForwardBy(2.0);
    ASSERT_TRUE(waitForKind(Kind::restarting));
    // The reason for the kill is kept; the signal that ended the process doesn't replace it.
    EXPECT_EQ(client_->snapshot().lastExit, "didn't start");
}

// Both faults would be the same after a restart, so the client gives up after one hello and kills
// the agent, with no back-off.
TEST_F(FocusAgentClientTest, AnotherVersionOrMissingCallsMakeItUnavailable) {
    makeClient(script(R"(printf '{"kind":"hello","version":2,"pid":%d}\n' $$; exec cat > /dev/null)"));
    client_->start();
    ASSERT_TRUE(waitForKind(Kind::unavailable));
    EXPECT_EQ(client_->state(), FocusAgentState::unavailable(FocusAgentFallback::wrongVersion));
    // The text ends in a space because the list of missing names after it is empty.
    EXPECT_EQ(client_->snapshot().lastExit, "hello: version 2, missing ");
    ASSERT_TRUE(waitFor([](const auto& s) { return !s.pid; }));  // killed and collected
    // Checked again because collecting the killed agent must not write its exit over the text
    // about the hello.
    EXPECT_EQ(client_->snapshot().lastExit, "hello: version 2, missing ");

    // The second client is to be judged without the first one's notifications.
    notifications_.clear();
    makeClient(script(R"(printf '{"kind":"hello","version":1,"pid":%d,"missingSymbols":["GetProcessForPID","SLPSPostEventRecordTo"]}\n' $$; exec sleep 600)",
                      "missing"));
    client_->start();
    ASSERT_TRUE(waitForKind(Kind::unavailable));
    const auto snapshot = client_->snapshot();
    EXPECT_EQ(snapshot.state, FocusAgentState::unavailable(FocusAgentFallback::symbolsMissing));
    // The version is the right one here, so the names alone decide, joined by a comma and a space
    // in the order the agent sent them.
    EXPECT_EQ(snapshot.lastExit, "hello: version 1, missing GetProcessForPID, SLPSPostEventRecordTo");
    EXPECT_EQ(snapshot.missingSymbols, (std::vector<std::string>{"GetProcessForPID", "SLPSPostEventRecordTo"}));
    // SIGKILL, since its input's end alone wouldn't end `sleep`.
    ASSERT_TRUE(waitFor([](const auto& s) { return !s.pid; }));
}

TEST_F(FocusAgentClientTest, AMalformedLineGetsTheAgentRestarted) {
    // One line that isn't JSON, one failed reply without its error and one hello without a pid:
    // the last two are valid JSON that lacks a field it needs.
    for (const char* line : {"garbage", R"({"kind":"reply","id":1,"ok":false})", R"({"kind":"hello","version":1})"}) {
        notifications_.clear();
        // Single quotes let the JSON's double quotes through the shell unchanged, so a line added
        // to this list must not contain a single quote.
        makeClient(script(std::string("echo '") + line + "'; exec cat > /dev/null"));
        client_->start();
        ASSERT_TRUE(waitForKind(Kind::restarting)) << line;
        EXPECT_EQ(client_->snapshot().lastExit, "sent a malformed line") << line;
        // A restart is pending at this point. Stopping ends it before the next turn puts another
        // client in its place.
        client_->stop();
        dispatch_.runUntilIdle();
    }
}

// Three hellos arrive, the last with a version that would have made the client unavailable had it
// come first. After the first one has made the agent ready, the others are ignored.
TEST_F(FocusAgentClientTest, ASecondHelloChangesNothingAndStartTwiceLaunchesOnce) {
    makeClient(script(std::string(kHello) + "\n" + kHello + "\n" +
                      R"(printf '{"kind":"hello","version":2,"pid":1}\n'
read line; echo '{"kind":"reply","id":1,"ok":true}'; exec cat > /dev/null)"));
    client_->start();
    client_->start();
    ASSERT_TRUE(waitForKind(Kind::ready));
    // The reply comes after the extra hellos, so once it is in they have been handled.
    dispatch_.setExternalWaitGrace(30s);
    EXPECT_EQ(client_->post(700, 9, std::nullopt), Outcome::posted());
    EXPECT_EQ(client_->state(), FocusAgentState::ready());
    int starts = 0;
    // The comparison adds 1 for each `starting` notification. A second launch, whether from the
    // second `start` or from a restart, would make the sum 2.
    for (const auto& [state, at] : notifications_) starts += state.kind == Kind::starting;
    EXPECT_EQ(starts, 1);
}

// The replies carry fixed ids, which works because the client numbers its requests from 1 and adds
// one each time. Each `read` takes one request before its reply is printed, so no answer can come
// ahead of its question.
TEST_F(FocusAgentClientTest, RepliesAreMappedToOutcomes) {
    // Answers its requests with these lines, one per request, in order.
    makeClient(script(std::string(kHello) + R"(
read line; echo '{"kind":"reply","id":1,"ok":true}'
read line; echo '{"kind":"reply","id":2,"ok":false,"error":"noProcess"}'
read line; echo '{"kind":"reply","id":3,"ok":false,"error":"unavailable"}'
read line; echo '{"kind":"reply","id":4,"ok":false,"error":"callFailed"}'
read line; echo '{"kind":"reply","id":5,"ok":false,"error":"callFailed","detail":"make key 0/5"}'
read line; echo '{"kind":"reply","id":6,"ok":false,"error":"refusedTarget","detail":"no"}'
read line; echo '{"kind":"reply","id":7,"ok":false,"error":"tooLong"}'
read line; printf '%s\n' "$line" > ")" + folder_ + R"(/last-request"; echo '{"kind":"reply","id":8,"ok":true}'
exec cat > /dev/null)"));
    client_->start();
    ASSERT_TRUE(waitForKind(Kind::ready));
    dispatch_.setExternalWaitGrace(30s);
    // For `callFailed` the detail, when there is one, takes the place of the general text. The two
    // refusals become `notReady` and name the error code; the detail "no" of the sixth reply is
    // dropped.
    const std::vector<Outcome> expected = {Outcome::posted(),
                                           Outcome::noProcess(),
                                           Outcome::failed("unavailable in the helper"),
                                           Outcome::failed("call failed"),
                                           Outcome::failed("make key 0/5"),
                                           Outcome::notReady("refused the request (refusedTarget)"),
                                           Outcome::notReady("refused the request (tooLong)")};
    for (const auto& outcome : expected) EXPECT_EQ(client_->post(700, 9, std::nullopt), outcome);
    // The eighth request, the only one that names a window already focused in the same app.
    EXPECT_EQ(client_->post(700, 9, 4), Outcome::posted());
    // The script writes this file before it prints the reply, so the file is complete once `post`
    // has returned. The keys are in alphabetical order, and the line ends in one newline.
    EXPECT_EQ(testing::fileContents(folder_ + "/last-request"), "{\"id\":8,\"pid\":700,\"sameAppFocusedWindow\":4,\"windowID\":9}\n");
    // None of the error replies counts as a fault of the agent: it stays ready and isn't
    // restarted.
    EXPECT_EQ(client_->state(), FocusAgentState::ready());
}

TEST_F(FocusAgentClientTest, AnAgentThatDoesNotAnswerIsKilledAndRestarted) {
    // Answers with another request's id, which is as good as no answer.
    makeClient(script(std::string(kHello) + R"(
read line; echo '{"kind":"reply","id":99,"ok":true}'
exec cat > /dev/null)"));
    client_->start();
    ASSERT_TRUE(waitForKind(Kind::ready));
    // The agent never answers: the grace only saves real time. It is long enough for the stray
    // reply to be read before the deadline, when nothing unread may wait in the pipe.
    dispatch_.setExternalWaitGrace(1s);
    // Read just before the post, so that the difference is the virtual time spent inside it.
    const auto before = dispatch_.clock().uptime();
    EXPECT_EQ(client_->post(700, 9, std::nullopt), Outcome::notReady("didn't answer"));
    // The full reply time, to the tick: the stray reply with id 99 neither ended the wait early
    // nor made it longer.
    EXPECT_EQ(toSeconds(dispatch_.clock().uptime() - before), 0.5);
    ASSERT_TRUE(waitForKind(Kind::restarting));
    // The state says what the client held against the agent, not the signal it was killed with.
    EXPECT_EQ(client_->snapshot().lastExit, "didn't answer");
}

// The exit itself ends the waiting request, with "quit", rather than leaving it to run into its
// deadline. Even an exit with status 0 leads to a restart, since the client hadn't asked for it.
TEST_F(FocusAgentClientTest, AnAgentThatDiesWhileARequestWaitsGivesQuit) {
    makeClient(script(std::string(kHello) + "\nread line\nexit 0"));
    client_->start();
    ASSERT_TRUE(waitForKind(Kind::ready));
    dispatch_.setExternalWaitGrace(30s);
    EXPECT_EQ(client_->post(700, 9, std::nullopt), Outcome::notReady("quit"));
    ASSERT_TRUE(waitForKind(Kind::restarting));
    EXPECT_EQ(client_->snapshot().lastExit, "exited 0");
}

TEST_F(FocusAgentClientTest, AnAgentCollectedElsewhereCountsAsExitedWithUnknownStatus) {
    makeClient(script(std::string(kHello) + "\nexec cat > /dev/null"));
    client_->start();
    ASSERT_TRUE(waitForKind(Kind::ready));
    // Copied now, because the snapshot has no pid once the client has noticed the exit.
    const auto pid = client_->snapshot().pid;
    ASSERT_TRUE(pid.has_value());
    // The client's queue runs only inside waitFor: it cannot collect the agent before we do.
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    int status = 0;
    // A child's status can be collected only once. After this call the client's own attempt finds
    // no such child, and it must take that as an exit instead of waiting for one for ever.
    ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
    ASSERT_TRUE(waitForKind(Kind::restarting));
    const auto snapshot = client_->snapshot();
    EXPECT_EQ(snapshot.lastExit, "exited (status unknown)");
    EXPECT_FALSE(snapshot.pid.has_value());
}

// The reply and the exit can be noticed together. What is left in the pipe has to be read before
// the exit fails the waiting request, or an answered request would be reported as "quit".
TEST_F(FocusAgentClientTest, ALastReplyWrittenJustBeforeExitingIsRead) {
    makeClient(script(std::string(kHello) + R"(
read line; echo '{"kind":"reply","id":1,"ok":true}'; exit 0)"));
    client_->start();
    ASSERT_TRUE(waitForKind(Kind::ready));
    dispatch_.setExternalWaitGrace(30s);
    EXPECT_EQ(client_->post(700, 9, std::nullopt), Outcome::posted());
}

TEST_F(FocusAgentClientTest, StopEndsTheAgentWithoutARestart) {
    // `sleep` doesn't read its input, so closing the pipe alone wouldn't end it; the client has to
    // send a signal.
    makeClient(script(std::string(kHello) + "\nexec sleep 600"));
    client_->start();
    ASSERT_TRUE(waitForKind(Kind::ready));
    client_->stop();
    ASSERT_TRUE(waitFor([](const auto& s) { return !s.pid; }));
    // Longer than the longest back-off of 10 seconds, so a restart left pending by `stop` would
    // show up here.
    dispatch_.fastForwardBy(60);
    EXPECT_EQ(client_->state(), FocusAgentState::stopped());
    // Signal 15 is SIGTERM: unlike the deadline kills, a stop records how the process really
    // ended.
    EXPECT_EQ(client_->snapshot().lastExit, "killed by signal 15");
    // A stopped client answers with the same words as one that hasn't had its hello yet.
    EXPECT_EQ(client_->post(1, 1, std::nullopt), Outcome::notReady("is starting"));
}

// Dispatch whose reply waits report a time-out even when the reply came: what happens when
// a reply arrives exactly at the deadline.
class DeadlineDispatch final : public DispatchEnvironment {
public:
    // Keeps a reference, so `inner` must outlive this object. Clock and queues are passed through,
    // which keeps both on the same virtual time.
    explicit DeadlineDispatch(TestDispatch& inner) : inner_(inner) {}
    const Clock& clock() const override { return inner_.clock(); }
    DispatchQueuePtr mainQueue() override { return inner_.mainQueue(); }
    DispatchQueuePtr makeSerialQueue(std::string label) override { return inner_.makeSerialQueue(std::move(label)); }
    // Each semaphore the client asks for is wrapped, so whichever one it waits on for a reply
    // reports a time-out.
    std::shared_ptr<Semaphore> makeSemaphore(long initial) override {
        return std::make_shared<LateSemaphore>(inner_.makeSemaphore(initial));
    }
    void blockFor(TimeInterval duration) override { inner_.blockFor(duration); }

private:
    struct LateSemaphore final : Semaphore {
        explicit LateSemaphore(std::shared_ptr<Semaphore> inner) : inner(std::move(inner)) {}
        void signal() override { inner->signal(); }
        void wait() override { inner->wait(); }
        // The comma operator first waits without a limit for the signal, then yields false. The
        // caller hears "timed out" at a moment when the reply is certain to be there, so this
        // works only for agents that do answer.
        bool waitUntil(Nanoseconds) override { return inner->wait(), false; }
        bool waitFor(TimeInterval) override { return inner->wait(), false; }
        std::shared_ptr<Semaphore> inner;
    };
    TestDispatch& inner_;
};

// After a time-out the client has to look once more for the reply before it kills the agent.
TEST_F(FocusAgentClientTest, AReplyArrivingAtTheDeadlineCountsAndKillsNothing) {
    const auto agent = script(std::string(kHello) + R"(
read line; echo '{"kind":"reply","id":1,"ok":true}'
read line; echo '{"kind":"reply","id":2,"ok":true}'
exec cat > /dev/null)");
    DeadlineDispatch late(dispatch_);
    // Made by hand because `makeClient` passes `dispatch_`. No callback is set, so
    // `notifications_` stays empty in this test.
    client_ = FocusAgentClient::make(agent, 2.0, 0.5, late);
    client_->start();
    ASSERT_TRUE(waitForKind(Kind::ready));
    dispatch_.setExternalWaitGrace(30s);
    EXPECT_EQ(client_->post(700, 9, std::nullopt), Outcome::posted());
    EXPECT_EQ(client_->post(700, 9, std::nullopt), Outcome::posted());  // the same agent still answers
    EXPECT_EQ(client_->snapshot().lastExit, std::nullopt);
}

// Dispatch whose first reply wait ends at its deadline without the reply, once the agent has
// written it: a client queue too short of processor time to read an answer given in time.
class StarvedQueueDispatch final : public DispatchEnvironment {
public:
    StarvedQueueDispatch(TestDispatch& inner, std::filesystem::path answered) : inner_(inner), answered_(std::move(answered)) {}
    const Clock& clock() const override { return inner_.clock(); }
    DispatchQueuePtr mainQueue() override { return inner_.mainQueue(); }
    DispatchQueuePtr makeSerialQueue(std::string label) override { return inner_.makeSerialQueue(std::move(label)); }
    // All the semaphores share one flag by reference, so one wait in the whole dispatch is
    // starved, even if each request gets a semaphore of its own.
    std::shared_ptr<Semaphore> makeSemaphore(long initial) override {
        return std::make_shared<StarvedSemaphore>(inner_.makeSemaphore(initial), answered_, first_);
    }
    void blockFor(TimeInterval duration) override { inner_.blockFor(duration); }

private:
    struct StarvedSemaphore final : Semaphore {
        StarvedSemaphore(std::shared_ptr<Semaphore> inner, std::filesystem::path answered, bool& first)
            : inner(std::move(inner)), answered(std::move(answered)), first(first) {}
        void signal() override { inner->signal(); }
        void wait() override { inner->wait(); }
        // Passed through unchanged: the starved wait is the first `waitFor`.
        bool waitUntil(Nanoseconds deadline) override { return inner->waitUntil(deadline); }
        // No queue runs meanwhile: the answer stays in the pipe, unread.
        bool waitFor(TimeInterval timeout) override {
            // `exchange` returns the old value and leaves false behind: the first call gets true
            // and goes on below, later calls get false and wait normally.
            if (!std::exchange(first, false)) return inner->waitFor(timeout);
            // Polls in real time for the file that the script touches after printing its reply, so
            // the reply is already in the pipe when this returns.
            testing::eventually([&] { return std::filesystem::exists(answered); }, kRealWait);
            return false;
        }
        std::shared_ptr<Semaphore> inner;
        std::filesystem::path answered;
        bool& first;
    };
    TestDispatch& inner_;
    std::filesystem::path answered_;
    bool first_ = true;
};

TEST_F(FocusAgentClientTest, AnAnswerGivenInTimeButReadLateCountsAndKillsNothing) {
    const auto answered = folder_ + "/answered";
    // The order of `echo` and `touch` matters: the other way round, the file could appear while
    // the pipe is still empty.
    const auto agent = script(std::string(kHello) + R"(
read line; echo '{"kind":"reply","id":1,"ok":true}'; touch )" + answered + R"(
read line; echo '{"kind":"reply","id":2,"ok":false,"error":"noProcess"}'
exec cat > /dev/null)");
    StarvedQueueDispatch starved(dispatch_, answered);
    client_ = FocusAgentClient::make(agent, 2.0, 0.5, starved);
    client_->start();
    ASSERT_TRUE(waitForKind(Kind::ready));
    const auto pid = client_->snapshot().pid;
    dispatch_.setExternalWaitGrace(30s);
    // At the time-out nobody has read the pipe yet. The client has to read it once more before it
    // decides that there was no answer.
    EXPECT_EQ(client_->post(700, 9, std::nullopt), Outcome::posted());
    // The same agent answers the next request: it was never killed.
    EXPECT_EQ(client_->post(700, 9, std::nullopt), Outcome::noProcess());
    const auto snapshot = client_->snapshot();
    // The same pid, with no exit and no restart: together they rule out an agent that was killed
    // and quickly replaced.
    EXPECT_EQ(snapshot.pid, pid);
    EXPECT_EQ(snapshot.lastExit, std::nullopt);
    EXPECT_EQ(snapshot.restarts, 0);
}

// The real agent, against a simmac of the test's own.
TEST_F(FocusAgentClientTest, TheRealAgentFocusesAWindowWithoutRaisingIt) {
    const auto agent = std::string(KELVORY_BUILD_DIR) + "/Kelvory.app/Contents/MacOS/KelvoryFocusAgent";
    if (!testing::SimmacServer::isBuilt() || !std::filesystem::exists(agent)) GTEST_SKIP() << "simmac or the agent not built";
    testing::SimmacServer server;
    ASSERT_TRUE(server.start());
    // The agent inherits the test's environment: this simmac, and a log store in its folder.
    ::setenv("SIMMAC_SOCKET", server.socket().c_str(), 1);
    ::setenv("KELVORY_LOG_STORE", (server.folder() + "/logs").c_str(), 1);
    // A request without an answer gives a null value, and reading a number from that throws, which
    // fails the test.
    const auto ask = [&](const json& request) { return testing::askSimmac(server.socket(), request).value_or(json()); };
    // Finder is activated after this launch, so Notes isn't frontmost before the post. Otherwise
    // the check of the frontmost app below would prove nothing.
    const int notes = ask({{"op", "app.launch"}, {"bundleIdentifier", "com.example.notes"}})["pid"];
    ask({{"op", "app.activate"}, {"bundleIdentifier", "com.apple.finder"}});
    int window = 0;
    std::vector<int> before;
    for (const auto& w : ask({{"op", "windows.list"}})) {
        before.push_back(w["kCGWindowNumber"]);
        if (w["kCGWindowOwnerPID"] == notes) window = w["kCGWindowNumber"];
    }
    ASSERT_NE(window, 0);

    makeClient(agent);
    client_->start();
    ASSERT_TRUE(waitForKind(Kind::ready)) << client_->snapshot().lastExit.value_or("");
    EXPECT_EQ(client_->snapshot().accessibilityTrusted, false);
    dispatch_.setExternalWaitGrace(30s);
    EXPECT_EQ(client_->post(notes, static_cast<std::uint32_t>(window), std::nullopt), Outcome::posted());
    std::vector<int> after;
    for (const auto& w : ask({{"op", "windows.list"}})) after.push_back(w["kCGWindowNumber"]);
    // Vectors compare in order, so the same windows in another order, as after raising one, would
    // fail here.
    EXPECT_EQ(after, before);
    EXPECT_EQ(ask({{"op", "apps"}})["frontmost"], notes);
    // A pid that no app has is reported as such by the real agent too, and the agent stays in use.
    EXPECT_EQ(client_->post(999999, 5, std::nullopt), Outcome::noProcess());

    client_->stop();
    ASSERT_TRUE(waitFor([](const auto& s) { return !s.pid; }));
    EXPECT_EQ(client_->state(), FocusAgentState::stopped());
    // The fixture would let go of the client only after `server`, a local, is gone. Doing it here
    // keeps simmac alive for as long as the client.
    client_.reset();
    ::unsetenv("SIMMAC_SOCKET");
    ::unsetenv("KELVORY_LOG_STORE");
}

}  // namespace
}  // namespace kelvory
