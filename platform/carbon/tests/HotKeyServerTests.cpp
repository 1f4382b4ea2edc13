/*
 * Checks hot keys across real process boundaries, with a simmac server, a spawned holder program,
 * the command-line tool and a CarbonEventManager in the test itself. The holder registers a
 * combination and prints what its handlers see; the test reads those lines through a pipe and uses
 * them both as evidence and as the signal that the holder is ready. The test's own manager then
 * tries the same combination while the holder runs and again after it has quit.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "platform/carbon/CarbonEvents.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/testing/SimmacServer.hpp"
#include "simmac/Connection.hpp"

namespace kelvory {
namespace {

// The holder, another process, with its standard output read line by line.
class Holder {
public:
    Holder(const std::string& socket, std::uint32_t keyCode, std::uint32_t modifiers) {
        int out[2];
        // Close-on-exec keeps both pipe ends out of the child; the copy made on descriptor 1 does
        // not carry the flag and stays open. If the pipe can't be made, both members stay -1 and
        // line() comes back empty after its deadline.
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // These strings own the characters argv points to, so they must outlive the spawn and must
        // not change once the pointers are taken.
        std::vector<std::string> args = {HOT_KEY_HOLDER_PATH, socket, std::to_string(keyCode), std::to_string(modifiers)};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // Only the read end is kept. With the write end closed on this side, a read reports the
        // end of the output once the child is gone, instead of waiting for more.
        output_ = out[0];
    }
    ~Holder() {
        stop();
        if (output_ >= 0) ::close(output_);
    }
    void stop() {
        // This guard matters, since kill with pid -1 would signal every process the test is
        // allowed to signal. It also makes a second stop(), such as the destructor's, do nothing.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // The next line, or empty when none comes within a generous minute.
    std::string line() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            // Buffered text is looked at before polling, because one read can bring several lines.
            // If "passed on" and "pressed HOLD 7" arrive together, the first call returns one and
            // leaves the other for the next call.
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                auto line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            pollfd p{output_, POLLIN, 0};
            // Waits at most a second at a time, so the deadline is looked at regularly even when
            // nothing arrives.
            if (::poll(&p, 1, 1000) <= 0) continue;
            char chunk[256];
            const auto n = ::read(output_, chunk, sizeof chunk);
            // End of output or a read error gives up at once; an unfinished last line is not
            // returned.
            if (n <= 0) return "";
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
        return "";
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string buffer_;
};

// Returns the tool's exit code, or -1 when it did not exit normally. The shell splits the
// arguments, so one string can carry several of them.
int runTool(const testing::SimmacServer& server, const std::string& arguments) {
    const auto command = testing::SimmacServer::executable() + " --socket " + server.socket() + " " + arguments + " > /dev/null";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(HotKeysOverServer, AHotKeyOneProcessHoldsIsRefusedToASecondAndItsPressesGoToTheHolder) {
    if (!testing::SimmacServer::isBuilt()) GTEST_SKIP() << "simmac is not built";
    testing::SimmacServer server;
    const auto profile = server.folder() + "/with-spotlight.json";
    // The stream is a temporary that closes at the end of the statement, so the profile is fully
    // written before the server starts with it. Its modifiers value 256 is cmdKey, 0x0100.
    std::ofstream(profile) << R"({"basedOn": "laptop-14", "name": "with-spotlight",
                                  "hotKeys": {"system": [{"keyCode": 49, "modifiers": 256, "name": "Spotlight"}]}})";
    ASSERT_TRUE(server.start(profile));

    Holder holder(server.socket(), 40, controlKey | optionKey);
    // Waiting for this line ensures that the holder has the combination before the test tries to
    // take it.
    ASSERT_EQ(holder.line(), "registered 0");

    auto connection = simmac::Connection::open(server.socket());
    ASSERT_TRUE(connection) << connection.error().message;
    TestDispatch dispatch;
    CarbonEventManager carbon(std::shared_ptr<simmac::MachineAccess>(std::move(*connection)), dispatch.mainQueue());
    const auto target = carbon.GetApplicationEventTarget();
    EventHotKeyRef ref = nullptr;
    EXPECT_EQ(carbon.RegisterEventHotKey(40, controlKey | optionKey, {fourCharCode("KVKA"), 1}, target, 0, &ref), eventHotKeyExistsErr);
    EXPECT_EQ(carbon.RegisterEventHotKey(49, cmdKey, {fourCharCode("KVKA"), 1}, target, 0, &ref), eventHotKeyExistsErr);

    // The tool's press reaches the holder's handlers: the newest passes it on to the holder's own.
    ASSERT_EQ(runTool(server, "hotkey press 40 control+option"), 0);
    EXPECT_EQ(holder.line(), "passed on");
    EXPECT_EQ(holder.line(), "pressed HOLD 7");

    // Once the holder has quit, the combination is free; the Mac notices the quit on its own time.
    holder.stop();
    // Starts as the refusal so that the loop runs at least once. Any other status, success or a
    // different error, ends it, and the check after it tells the two apart.
    OSStatus status = eventHotKeyExistsErr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (status == eventHotKeyExistsErr && std::chrono::steady_clock::now() < deadline) {
        status = carbon.RegisterEventHotKey(40, controlKey | optionKey, {fourCharCode("KVKA"), 1}, target, 0, &ref);
        if (status == eventHotKeyExistsErr) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(status, noErr);
}

}  // namespace
}  // namespace kelvory
