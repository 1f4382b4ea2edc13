// The agent as a real child process of the test, against a simmac of its own.
#include <poll.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "focus-agent/FocusAgentWire.hpp"
#include "platform/dispatch/ChildProcess.hpp"
#include "platform/testing/ProcessTesting.hpp"
#include "platform/testing/SimmacServer.hpp"

namespace kelvory {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A function rather than a constant, since both the fixture and the test without one need it, for
// the launch as well as for the check that the agent was built.
std::string agentPath() { return std::string(KELVORY_BUILD_DIR) + "/Kelvory.app/Contents/MacOS/KelvoryFocusAgent"; }

// One running agent with its two pipes; killed and reaped when the test ends.
class Agent {
public:
    // HOME is the test's own folder, so the agent's log store lands there.
    Agent(const std::string& socket, const std::string& home) {
        // If the launch fails, `child_` stays empty. `started()` has to be checked first, because
        // the other methods use the child without looking.
        ChildProcess::Options options;
        options.executable = agentPath();
        // The argument list includes the program's own name as its first entry, as `argv` does.
        options.arguments = {agentPath()};
        options.environment = std::vector<std::string>{"SIMMAC_SOCKET=" + socket, "HOME=" + home, "PATH=/usr/bin:/bin"};
        options.standardInput = ChildProcess::Stdio::pipe;
        options.standardOutput = ChildProcess::Stdio::pipe;
        options.standardError = ChildProcess::Stdio::null;
        auto child = ChildProcess::spawn(options);
        if (child) child_.emplace(std::move(*child));
    }
    // SIGKILL can't be ignored, so the wait that follows ends, and it leaves no zombie. After a
    // successful `exit()` the child is gone from here and nothing is signalled.
    ~Agent() {
        if (child_) {
            child_->sendSignal(SIGKILL);
            child_->wait();
        }
    }

    bool started() const { return child_.has_value(); }
    pid_t pid() const { return child_->pid(); }

    // A pipe may take fewer bytes than offered, so the rest is sent in further rounds. An error
    // ends the loop silently; the test then notices by the answer that doesn't come.
    void send(const std::string& bytes) {
        std::size_t written = 0;
        while (written < bytes.size()) {
            const auto n = ::write(child_->stdinFd(), bytes.data() + written, bytes.size() - written);
            if (n <= 0) return;
            written += static_cast<std::size_t>(n);
        }
    }
    void closeInput() { child_->closeStdin(); }

    // The next line, waiting up to 30 s; none at end of file or when the deadline passes.
    std::optional<std::string> line() {
        // One deadline for the whole call, on a clock that changes of the system time don't move.
        // Output that trickles in without a newline doesn't extend it.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (true) {
            // Looked at before reading, because one read can bring several lines: from "a\nb\nc"
            // this call returns "a", the next one "b" without touching the pipe, and "c" waits for
            // its newline.
            if (const auto at = pending_.find('\n'); at != std::string::npos) {
                auto text = pending_.substr(0, at);
                pending_.erase(0, at + 1);
                return text;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd fd{child_->stdoutFd(), POLLIN, 0};
            // Covers a time-out as well as an interrupted call. Both go round again, and the
            // remaining time worked out above ends the loop.
            if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            const auto n = ::read(child_->stdoutFd(), buffer, sizeof buffer);
            // At end of file an unfinished last line is not returned; it stays in `pending_`.
            if (n <= 0) return std::nullopt;
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // Null when no line came, so a comparison with the expected message fails with a readable
    // value. A line that isn't JSON throws.
    json message() {
        const auto text = line();
        return text ? json::parse(*text) : json();
    }

    // The exit, waiting up to 30 s.
    std::optional<ChildProcess::Exit> exit() {
        // Asks every 10 ms instead of blocking, so an agent that doesn't exit fails the test
        // rather than hanging it.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto ended = child_->tryWait()) {
                // The process has been collected and its pid may be used again, so the destructor
                // must not signal it. After this `pid()` and the pipes can't be used either; on a
                // time-out the child stays for the destructor to kill.
                child_.reset();
                return ended;
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

private:
    std::optional<ChildProcess> child_;
    // Bytes read from the agent but not yet returned as lines.
    std::string pending_;
};

class FocusAgentProcessTest : public ::testing::Test {
protected:
    // A skip or a failed assertion here keeps the test body from running, so the bodies can rely
    // on a running simmac.
    void SetUp() override {
        if (!testing::SimmacServer::isBuilt() || !std::filesystem::exists(agentPath())) GTEST_SKIP() << "simmac or the agent not built";
        ASSERT_TRUE(server_.start());
    }
    // A missing reply is recorded as a failure with the request's text, but the test goes on with
    // a null value.
    json ask(const json& request) {
        auto reply = testing::askSimmac(server_.socket(), request);
        EXPECT_TRUE(reply) << request.dump();
        return reply.value_or(json());
    }

    // The framework builds a new fixture for each test, so permissions and missing calls set in
    // one test don't reach the next.
    testing::SimmacServer server_;
};

TEST_F(FocusAgentProcessTest, SaysHelloThenAnswersEveryLineInOrder) {
    // Set before the agent starts, because its hello already reports the permission.
    ask({{"op", "permission.set"}, {"executable", agentPath()}, {"name", "accessibility"}, {"value", true}});
    Agent agent(server_.socket(), server_.folder());
    ASSERT_TRUE(agent.started());
    const auto hello = agent.message();
    EXPECT_EQ(hello, (json{{"accessibilityTrusted", true}, {"kind", "hello"}, {"missingSymbols", json::array()},
                           {"pid", agent.pid()}, {"version", 1}}));
    const auto apps = ask({{"op", "apps"}})["applications"];
    bool prohibited = false;
    // The agent must be known to the system as an app that can't be activated, or it could take
    // the focus itself.
    for (const auto& app : apps) prohibited |= app["pid"] == agent.pid() && app["activationPolicy"] == "prohibited";
    EXPECT_TRUE(prohibited) << apps.dump();

    // Four lines in one go: one far too long, one with pid 0, an empty one and one that aims at
    // this test process. Each gets its own reply, in order. An id is returned where one could be
    // read, so the first and third replies have none.
    agent.send(std::string(2000, 'x') + "\n" + R"({"id":5,"pid":0,"windowID":9})" "\n" "\n" +
               R"({"id":6,"pid":)" + std::to_string(::getpid()) + R"(,"windowID":9})" "\n");
    EXPECT_EQ(agent.line(), R"({"error":"tooLong","kind":"reply","ok":false})");
    EXPECT_EQ(agent.line(), R"({"detail":"pid and window numbers must be positive","error":"invalidRequest","id":5,"kind":"reply","ok":false})");
    EXPECT_EQ(agent.line(), R"({"detail":"not a request","error":"invalidRequest","kind":"reply","ok":false})");
    // The test process launched the agent, and its pid is refused as one of Kelvory's own.
    EXPECT_EQ(agent.line(), R"({"detail":"Kelvory's own windows are never focused","error":"refusedTarget","id":6,"kind":"reply","ok":false})");
    // All four were turned down before any focus call was made.
    EXPECT_TRUE(ask({{"op", "focuscalls.list"}})["calls"].empty());
}

TEST_F(FocusAgentProcessTest, FocusesAWindowThatStaysWhereItIs) {
    const int notes = ask({{"op", "app.launch"}, {"bundleIdentifier", "com.example.notes"}})["pid"];
    // Takes the front from Notes, so that the check of the frontmost app below shows what the
    // agent did.
    ask({{"op", "app.activate"}, {"bundleIdentifier", "com.apple.finder"}});
    std::vector<int> before;
    int window = 0;
    for (const auto& w : ask({{"op", "windows.list"}})) {
        before.push_back(w["kCGWindowNumber"]);
        if (w["kCGWindowOwnerPID"] == notes) window = w["kCGWindowNumber"];
    }
    ASSERT_NE(window, 0);

    Agent agent(server_.socket(), server_.folder());
    ASSERT_TRUE(agent.started());
    // Reads the hello away, so that the next line is the reply.
    agent.message();
    agent.send(FocusAgentWire::encode(FocusAgentRequest{41, notes, static_cast<std::uint32_t>(window), std::nullopt}));
    EXPECT_EQ(agent.line(), R"({"id":41,"kind":"reply","ok":true})");

    std::vector<int> after;
    for (const auto& w : ask({{"op", "windows.list"}})) after.push_back(w["kCGWindowNumber"]);
    EXPECT_EQ(after, before);
    EXPECT_EQ(ask({{"op", "apps"}})["frontmost"], notes);
    const auto calls = ask({{"op", "focuscalls.list"}})["calls"];
    // Fatal on a mismatch, because the lines below index into the list. One request makes four
    // calls.
    ASSERT_EQ(calls.size(), 4u) << calls.dump();
    EXPECT_EQ(calls[0]["caller"], agent.pid());
    EXPECT_TRUE(calls[3]["record"]["valid"]) << calls[3].dump();
}

// One missing name is enough for the agent to turn down requests, yet it keeps running and answers
// them.
TEST_F(FocusAgentProcessTest, AMissingCallIsListedAndRequestsAreUnavailable) {
    // Has to come before the launch, since the hello already lists what is missing.
    ask({{"op", "private.set"}, {"name", "GetProcessForPID"}, {"present", false}});
    Agent agent(server_.socket(), server_.folder());
    ASSERT_TRUE(agent.started());
    EXPECT_EQ(agent.message()["missingSymbols"], json::array({"GetProcessForPID"}));
    agent.send(R"({"id":1,"pid":4200101,"windowID":9})" "\n");
    EXPECT_EQ(agent.line(), R"({"error":"unavailable","id":1,"kind":"reply","ok":false})");
}

// Hiding the library takes away both names that come from it. `GetProcessForPID` isn't listed, so
// it doesn't depend on SkyLight.
TEST_F(FocusAgentProcessTest, WithoutSkyLightBothOfItsNamesAreMissing) {
    ask({{"op", "private.set"}, {"library", "/System/Library/PrivateFrameworks/SkyLight.framework/SkyLight"}, {"present", false}});
    Agent agent(server_.socket(), server_.folder());
    ASSERT_TRUE(agent.started());
    EXPECT_EQ(agent.message()["missingSymbols"], json::array({"_SLPSSetFrontProcessWithOptions", "SLPSPostEventRecordTo"}));
}

TEST_F(FocusAgentProcessTest, AnswersWhatIsQueuedThenExitsAtEndOfInput) {
    Agent agent(server_.socket(), server_.folder());
    ASSERT_TRUE(agent.started());
    agent.message();
    // The input is closed right after this write. Bytes already in a pipe are still delivered
    // before its end is seen, so the agent has to answer them first.
    agent.send(R"({"id":3,"pid":4200101,"windowID":999999})" "\n");
    agent.closeInput();
    const auto reply = agent.message();
    // Only the id is checked: what matters is that the request was answered, not how.
    EXPECT_EQ(reply["id"], 3);
    EXPECT_EQ(agent.line(), std::nullopt);
    const auto exit = agent.exit();
    ASSERT_TRUE(exit);
    // A normal end with status 0, not a signal.
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->status, 0);
}

// Uses no fixture, as there must be no simmac: the socket path names a file that doesn't exist.
// The agent still says hello, with all three names missing.
TEST(FocusAgentProcessAlone, WithoutTheSimulatedMacEveryCallIsMissingAndNothingIsTrusted) {
    if (!std::filesystem::exists(agentPath())) GTEST_SKIP() << "the agent is not built";
    char folder[] = "/tmp/kelvory-agent-XXXXXX";
    ASSERT_TRUE(::mkdtemp(folder));
    {
        // The inner block ends the agent before its folder, which is also its HOME, is removed.
        Agent agent(std::string(folder) + "/nobody.sock", folder);
        ASSERT_TRUE(agent.started());
        EXPECT_EQ(agent.message(), (json{{"accessibilityTrusted", false}, {"kind", "hello"},
                                         {"missingSymbols", {"_SLPSSetFrontProcessWithOptions", "SLPSPostEventRecordTo", "GetProcessForPID"}},
                                         {"pid", agent.pid()}, {"version", 1}}));
        agent.closeInput();
        EXPECT_TRUE(agent.exit());
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kelvory
