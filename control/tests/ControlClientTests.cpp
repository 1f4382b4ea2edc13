/*
 * Checks the terminal client from its command line to its exit status. The first part covers
 * functions that need no connection: choosing the launch mode, separating options, formatting
 * output and recognising executables. The fixture then runs the client against a one-connection
 * server on a thread or a real ControlServer, with time, running copies and the switch supplied by
 * members. The last tests start real processes and a simulated Mac to see which copies count as
 * running. Exit statuses are part of what is fixed: 0 done, 1 failed or lost, 2 not running, 3
 * refused or not reachable, 64 wrong usage.
 */
#include "control/ControlClient.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "control/ControlFraming.hpp"
#include "control/ControlServer.hpp"
#include "control/ControlSocket.hpp"
#include "platform/appkit/Application.hpp"
#include "platform/dispatch/SystemDispatch.hpp"
#include "platform/dispatch/VirtualClock.hpp"
#include "simmac/LocalMachine.hpp"

namespace kelvory {
namespace {

namespace fs = std::filesystem;
using Kind = ControlClient::LaunchMode::Kind;

// ---- pure parts ----

struct LaunchCase {
    std::vector<std::string> arguments;
    ControlClient::LaunchMode expected;
};

TEST(ControlClientLaunchMode, FindsTheFirstCtl) {
    // The first word is the program path and is skipped, so a lone "--ctl" there starts the
    // application. The first "--ctl" after it ends the search, and what follows belongs to the
    // command, even another "--ctl". Matching is exact, so "--diagnose=1" and "-ctl" don't count,
    // and in control mode the diagnose flag stays false even if the word came earlier.
    const LaunchCase cases[] = {
        {{"/K"}, {Kind::app, {}, false}},
        {{"/K", "--diagnose"}, {Kind::app, {}, true}},
        {{"/K", "--diagnose=1", "-ctl"}, {Kind::app, {}, false}},
        {{"/K", "--ctl"}, {Kind::control, {}, false}},
        {{"/K", "--ctl", "--ctl"}, {Kind::control, {"--ctl"}, false}},
        {{"/K", "--diagnose", "--ctl", "status", "--json"}, {Kind::control, {"status", "--json"}, false}},
        {{"--ctl"}, {Kind::app, {}, false}},  // the program path never counts
    };
    for (const auto& test : cases) {
        EXPECT_EQ(ControlClient::launchMode(test.arguments), test.expected) << ::testing::PrintToString(test.arguments);
    }
}

TEST(ControlClientEntry, RunsOnlyInControlMode) {
    const char* app[] = {"/K", "--diagnose"};
    // An empty result tells the caller to carry on as the application; a number is the exit status
    // of a client that has finished.
    EXPECT_EQ(runControlClient(2, app), std::nullopt);
    const char* usage[] = {"/K", "--ctl", "--json"};
    EXPECT_EQ(runControlClient(3, usage), 64);  // before anything is looked up
}

TEST(ControlClientOptions, SeparatesItsOwnOptionsAnywhere) {
    using Options = ControlClient::Options;
    // Both options may stand anywhere and are removed from the words. --out takes the next word
    // whatever it looks like, so "--out --json" saves to a file called "--json" and does not ask
    // for JSON. The last --out wins, and words that merely resemble an option, such as "--jsonx",
    // pass through to the command.
    const std::pair<std::vector<std::string>, Options> cases[] = {
        {{"status", "--json"}, {true, std::nullopt, {"status"}}},
        {{"--out", "a.png", "screenshot", "settings"}, {false, "a.png", {"screenshot", "settings"}}},
        {{"screenshot", "--out=a.png", "--out", "b.png"}, {false, "b.png", {"screenshot"}}},
        {{"log", "--out", "--json"}, {false, "--json", {"log"}}},
        {{"help", "--jsonx", "-json"}, {false, std::nullopt, {"help", "--jsonx", "-json"}}},
    };
    for (const auto& [arguments, expected] : cases) {
        auto options = ControlClient::parseOptions(arguments);
        ASSERT_TRUE(options) << ::testing::PrintToString(arguments);
        EXPECT_EQ(*options, expected) << ::testing::PrintToString(arguments);
    }
    // An empty path counts as a missing one, and an earlier good --out does not make up for a
    // later empty one.
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"status", "--out"},
                                               std::vector<std::string>{"--out="},
                                               std::vector<std::string>{"--out", "x", "--out="}}) {
        auto options = ControlClient::parseOptions(bad);
        ASSERT_FALSE(options);
        EXPECT_EQ(options.error(), ControlError::usage("--out needs a path."));
    }
}

TEST(ControlClientOutput, PrettySortedJSONOrRenderedText) {
    // The keys go in as b, a and come out as a, b in both forms, so output doesn't depend on the
    // order in which a command filled its object.
    auto value = ControlValue::object({{"b", "x/y"}, {"a", 1}});
    EXPECT_EQ(ControlClient::output(value, true), "{\n  \"a\" : 1,\n  \"b\" : \"x/y\"\n}");
    EXPECT_EQ(ControlClient::output(value, false), "a: 1\nb: x/y");
    // JSON has no way to write NaN, so it has to become null for the output to stay parsable.
    EXPECT_EQ(ControlClient::output(ControlValue::number(std::nan("")), true), "null");
}

TEST(ControlClientRunningCopies, RecognisesBundleExecutablesEvenWhenReplaced) {
    // The bundle may have any name, but the file must be called exactly Kelvory and lie in
    // Contents/MacOS. The " (deleted)" ending is what Linux adds to the link in /proc once the
    // file is gone; a copy started before a rebuild still has to count.
    const std::pair<const char*, bool> cases[] = {
        {"/Applications/Kelvory.app/Contents/MacOS/Kelvory", true},
        {"/tmp/x/Other.app/Contents/MacOS/Kelvory", true},
        {"/work/build/Kelvory.app/Contents/MacOS/Kelvory (deleted)", true},
        {"/work/build/bin/Kelvory", false},
        {"/Kelvory.app/Contents/MacOS/KelvoryFocusAgent", false},
        {"/Kelvory.app/Contents/MacOS/Kelvory.old", false},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(isKelvoryExecutablePath(path), expected) << path;
}

// ---- against sockets ----

// A temporary HOME with the socket path inside it.
class ControlClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = "/tmp/kelvory-client-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        home_ = pattern;
        if (const char* home = std::getenv("HOME")) savedHome_ = home;
        ::setenv("HOME", home_.c_str(), 1);
        // Must follow the change of HOME. Asked for earlier, the path would lie in the real home
        // folder, and the tests could meet an application the user is running.
        socketPath_ = controlSocketPath();
        fs::create_directories(controlFolderURL());

        environment_.socketPath = socketPath_;
        // This and the other callbacks read the members when the client calls them, so a test may
        // still change copies_, switchOn_ or onRecheck_ after SetUp().
        environment_.runningCopies = [this] { return copies_; };
        environment_.switchIsOn = [this] { return switchOn_; };
        environment_.askToRecheck = [this] {
            ++rechecks_;
            if (onRecheck_) onRecheck_();
        };
        environment_.currentDirectory = home_;
        environment_.print = [this](const std::string& text) { out_ += text + "\n"; };
        environment_.printError = [this](const std::string& text) { err_ += text + "\n"; };
        // Real seconds, since the sockets are real. The clock below is a separate one and affects
        // only the client's waiting between tries.
        environment_.socketTimeout = 3;
        environment_.uptime = [this] { return now_; };
        // Sleeping just moves now_ forward, so a wait of two seconds ends after the right number
        // of steps without taking any time.
        environment_.sleep = [this](TimeInterval seconds) {
            ++sleeps_;
            now_ += seconds;
        };
    }
    void TearDown() override {
        // The thread uses listenFd_, so it has to end before the descriptor is closed. HOME
        // belongs to the whole process and is put back for the tests that follow.
        if (listener_.joinable()) listener_.join();
        if (listenFd_ >= 0) ::close(listenFd_);
        if (server_) server_->stop();
        if (savedHome_) ::setenv("HOME", savedHome_->c_str(), 1);
        else ::unsetenv("HOME");
        std::error_code error;
        fs::remove_all(home_, error);
    }

    // A one-connection server: records the request, then answers as told.
    void serveOnce(std::function<void(int fd)> answer) {
        auto address = controlSocketAddress(socketPath_);
        listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Binding and listening happen on the caller's thread, so a client may connect as soon as
        // serveOnce() returns, even if the new thread has not reached accept(). The path must be
        // free: bind() fails if a socket file from an earlier round is still there.
        ASSERT_EQ(::bind(listenFd_, reinterpret_cast<const sockaddr*>(&address->address), address->length), 0);
        ASSERT_EQ(::listen(listenFd_, 8), 0);
        // The function is moved into the thread because it is used after this call has returned.
        // The thread ends after one connection, so a test has to make one, or the join would wait
        // for it.
        listener_ = std::thread([this, answer = std::move(answer)] {
            int fd = ::accept(listenFd_, nullptr, nullptr);
            if (fd < 0) return;
            (void)setControlSocketTimeouts(fd, 3, 3);
            // Reading comes first, so the client can finish sending before it gets its answer.
            // received_ is written on this thread; tests join listener_ before they look at it.
            if (auto request = receiveRequest(fd)) received_ = *request;
            answer(fd);
            ::close(fd);
        });
    }
    void reply(ControlReply answer) {
        serveOnce([answer](int fd) { (void)writeControlMessage(*answer.encoded(), fd); });
    }

    int run(std::vector<std::string> arguments) { return ControlClient::run(arguments, environment_); }

    std::string home_;
    std::optional<std::string> savedHome_;
    std::string socketPath_;
    ControlClient::Environment environment_;
    // Left empty by the tests that get a reply: the client tries the socket first and asks about
    // running copies and the switch only when it can't connect.
    std::vector<std::int32_t> copies_;
    bool switchOn_ = false;
    int rechecks_ = 0;
    // Runs inside the client's own call, which lets a test bring up a server between the first
    // attempt and the next.
    std::function<void()> onRecheck_;
    TimeInterval now_ = 1000;
    int sleeps_ = 0;
    std::string out_, err_;
    // -1 means no descriptor is open. Tests that serve twice put it back with std::exchange, so
    // TearDown() doesn't close the same number again.
    int listenFd_ = -1;
    std::thread listener_;
    std::optional<ControlRequest> received_;
    std::shared_ptr<ControlServer> server_;
};

struct ReplyCase {
    const char* label;
    std::vector<std::string> arguments;
    std::optional<ControlReply> reply;  // none: the server closes without answering
    int status;
    std::string out;
    std::string err;
};

TEST_F(ControlClientTest, ExitStatusesAndMessagesForEachReply) {
    ControlReply withFile = ControlReply::success(ControlValue::null());
    withFile.attachment = std::vector<std::uint8_t>{1, 2, 3};
    ControlReply refusedBare;
    refusedBare.refused = true;
    // Success without a result prints "null" in both forms. A reply without an error text gets a
    // standard sentence, and a file that came without --out is a usage error, status 64, though
    // the command itself succeeded.
    const ReplyCase cases[] = {
        {"text", {"status"}, ControlReply::success(ControlValue::object({{"b", true}, {"a", 1}})), 0, "a: 1\nb: yes\n", ""},
        {"json", {"status", "--json"}, ControlReply::success(ControlValue::object({{"a", "/"}})), 0,
         "{\n  \"a\" : \"/\"\n}\n", ""},
        {"absent text", {"quit"}, ControlReply{true, std::nullopt, std::nullopt, std::nullopt, false}, 0, "null\n", ""},
        {"absent json", {"quit", "--json"}, ControlReply{true, std::nullopt, std::nullopt, std::nullopt, false}, 0,
         "null\n", ""},
        {"failed", {"utility", "nonsense"}, ControlReply::failure("No utility 'nonsense'."), 1, "", "No utility 'nonsense'.\n"},
        {"failed bare", {"x"}, ControlReply{false, std::nullopt, std::nullopt, std::nullopt, false}, 1, "",
         "The command failed.\n"},
        {"refused", {"status"}, ControlReply::refusal("the client runs as another user (uid 7)"), 3, "",
         "Refused: the client runs as another user (uid 7).\n"},
        {"refused bare", {"status"}, refusedBare, 3, "", "Refused.\n"},
        {"file without --out", {"screenshot"}, withFile, 64, "",
         "The command returned a file; add --out <path> to save it.\n"},
        {"lost", {"status"}, std::nullopt, 1, "", "Lost the connection to Kelvory (closed).\n"},
    };
    for (const auto& test : cases) {
        out_.clear();
        err_.clear();
        if (test.reply) reply(*test.reply);
        else serveOnce([](int) {});
        EXPECT_EQ(run(test.arguments), test.status) << test.label;
        // Joined before the descriptor is closed, as the thread still uses it. The socket file
        // must then go as well, or the bind() of the next case would fail.
        listener_.join();
        ::close(std::exchange(listenFd_, -1));
        ::unlink(socketPath_.c_str());
        EXPECT_EQ(out_, test.out) << test.label;
        EXPECT_EQ(err_, test.err) << test.label;
    }
    EXPECT_FALSE(fs::exists(home_ + "/null"));
}

TEST_F(ControlClientTest, SendsOnlyTheCommandWords) {
    reply(ControlReply::success(ControlValue::null()));
    // An --out that turns out not to be needed is no error: the reply has no file, and the status
    // is still 0.
    EXPECT_EQ(run({"log", "--json", "--limit", "5", "--out=x.txt"}), 0);
    listener_.join();
    ASSERT_TRUE(received_);
    // --limit is unknown to the client and stays among the words for the command, while --json and
    // --out=x.txt are taken out.
    EXPECT_EQ(*received_, (ControlRequest{1, {"log", "--limit", "5"}, true}));
}

TEST_F(ControlClientTest, SavesAReturnedFileAtomicallyUnderTheWorkingDirectory) {
    ControlReply shot = ControlReply::success(ControlValue::object({{"width", 640}}));
    shot.attachment = std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', 0};
    reply(shot);
    fs::create_directory(home_ + "/sub");
    // A relative path starts from currentDirectory, and its "..", "." and doubled slash are
    // resolved: sub/.././/s.png becomes s.png directly in home_. The message shows this tidy form.
    EXPECT_EQ(run({"screenshot", "--json", "--out", "sub/.././/s.png"}), 0) << err_;
    listener_.join();
    const std::string saved = home_ + "/s.png";
    std::ifstream file(saved, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), {});
    // The length is given because the last of the five bytes is zero; built from the literal
    // alone, the string would end before it.
    EXPECT_EQ(bytes, std::string("\x89PNG\0", 5));
    // "saved" is added to the object the command returned, and sorting puts it before "width".
    EXPECT_EQ(out_, "{\n  \"saved\" : \"" + saved + "\",\n  \"width\" : 640\n}\n");

    // A result that is not an object is wrapped.
    ::close(std::exchange(listenFd_, -1));
    ::unlink(socketPath_.c_str());
    out_.clear();
    shot.result = ControlValue(7);
    reply(shot);
    // The absolute path is used as it stands, without currentDirectory in front. substr(1) drops
    // the leading slash that the literal supplies again.
    EXPECT_EQ(run({"screenshot", "--out=/" + home_.substr(1) + "/t.bin"}), 0);
    listener_.join();
    EXPECT_EQ(out_, "result: 7\nsaved: " + home_ + "/t.bin\n");
}

TEST_F(ControlClientTest, AFileThatCannotBeSavedFails) {
    ControlReply shot = ControlReply::success(ControlValue::null());
    shot.attachment = std::vector<std::uint8_t>{1};
    reply(shot);
    // Missing folders are not created. When saving fails the result isn't printed either, so a
    // script never sees output for a file that doesn't exist.
    EXPECT_EQ(run({"screenshot", "--out", "missing/x.png"}), 1);
    listener_.join();
    // Only the beginning is compared, because the reason after the colon comes from the system.
    EXPECT_TRUE(err_.starts_with("Couldn't save " + home_ + "/missing/x.png: ")) << err_;
    EXPECT_EQ(out_, "");
}

TEST_F(ControlClientTest, UsageErrorsNeverConnect) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, "Usage: Kelvory --ctl <command> [arguments] [--json] [--out <path>]\n"
             "Run 'Kelvory --ctl help' for the commands. Needs General › Allow control from Terminal.\n"},
        {{"--json"}, "Usage: Kelvory --ctl <command> [arguments] [--json] [--out <path>]\n"
                     "Run 'Kelvory --ctl help' for the commands. Needs General › Allow control from Terminal.\n"},
        {{"status", "--out"}, "--out needs a path.\n"},
        {{"status", "--out="}, "--out needs a path.\n"},
    };
    // With a copy running and the switch off, a client that got past its options would end with 3,
    // so 64 shows that it stopped before.
    copies_ = {42};
    for (const auto& [arguments, message] : cases) {
        err_.clear();
        EXPECT_EQ(run(arguments), 64);
        EXPECT_EQ(err_, message);
    }
    EXPECT_EQ(rechecks_, 0);
}

TEST_F(ControlClientTest, WhyNothingAnswered) {
    // Not running: at once, without asking anyone.
    EXPECT_EQ(run({"status"}), 2);
    // Status 2 is kept for this case, so a caller can tell "start it first" from the problems that
    // give 3.
    EXPECT_EQ(err_, "Kelvory isn't running.\n");
    EXPECT_EQ(sleeps_, 0);

    // Running with the switch off: names the fix, posts nothing.
    copies_ = {4242, 77};
    err_.clear();
    // Of several running copies the message names the first, here 4242 and not 77.
    EXPECT_EQ(run({"status"}), 3);
    EXPECT_EQ(err_,
              "Kelvory is running (pid 4242), but control from Terminal is off. Switch on General › Allow control "
              "from Terminal, or run: defaults write com.pomerind.kelvory allowControlFromTerminal -bool YES\n");
    EXPECT_EQ(rechecks_, 0);
    EXPECT_EQ(sleeps_, 0);

    // On, but nothing listens even after the recheck: about twenty tries over two seconds.
    switchOn_ = true;
    err_.clear();
    EXPECT_EQ(run({"status"}), 3);
    EXPECT_EQ(err_, "Kelvory is running (pid 4242) with control switched on, but nothing listens at " + socketPath_ +
                        ". Check its log.\n");
    EXPECT_EQ(rechecks_, 1);
    // now_ grows by repeated floating-point addition, so rounding can add or remove a step near
    // the deadline. The bounds allow one either way around twenty.
    EXPECT_GE(sleeps_, 19);
    EXPECT_LE(sleeps_, 21);
}

TEST_F(ControlClientTest, ASocketPathTooLongForUnixSaysSoAtOnce) {
    copies_ = {4242};
    switchOn_ = true;
    // The middle component alone has as many characters as the limit allows, so the whole path is
    // too long whatever home_ is. No retry could help, which is why neither a recheck nor a sleep
    // is expected.
    environment_.socketPath = home_ + "/" + std::string(kControlSocketPathLimit, 'p') + "/kelvory.sock";
    EXPECT_EQ(run({"status"}), 3);
    EXPECT_EQ(err_, "Kelvory is running (pid 4242) with control switched on, but its control socket path is longer "
                    "than a Unix socket allows (103 bytes): " +
                        environment_.socketPath + "\n");
    EXPECT_EQ(rechecks_, 0);
    EXPECT_EQ(sleeps_, 0);
}

TEST_F(ControlClientTest, TheRecheckLetsAServerThatMissedTheSwitchAnswer) {
    copies_ = {4242};
    switchOn_ = true;
    // Nothing listens at the first attempt. The recheck brings the server up from within the
    // client's call, and a later attempt connects; listening before the callback returns means no
    // try can come too early for good.
    onRecheck_ = [this] { reply(ControlReply::success(ControlValue("ok"))); };
    EXPECT_EQ(run({"status"}), 0) << err_;
    EXPECT_EQ(out_, "ok\n");
    EXPECT_EQ(rechecks_, 1);
}

TEST_F(ControlClientTest, ASlowServerIsALostConnection) {
    // Shorter than the 3 seconds the server thread allows itself, so the client gives up first and
    // its timeout is what gets reported.
    environment_.socketTimeout = 0.2;
    serveOnce([](int fd) {
        char byte;
        (void)::recv(fd, &byte, 1, 0);  // waits until the client gives up
    });
    EXPECT_EQ(run({"status"}), 1);
    EXPECT_EQ(err_, "Lost the connection to Kelvory (timedOut).\n");
}

TEST_F(ControlClientTest, AgainstTheRealServer) {
    auto queue = SystemDispatch::shared().makeSerialQueue("com.pomerind.kelvory.control");
    std::vector<std::string> notes;
    // The server writes its notes from the queue's thread, while the test reads them on its own.
    std::mutex notesMutex;
    server_ = ControlServer::make(
        socketPath_,
        [](int, WallTime) -> ControlAuthorization {
            return ControlPeer{static_cast<std::int32_t>(::getpid()), ::getuid()};
        },
        [](ControlRequest request, ControlPeer, ControlServer::ReplyFunction answer) {
            // Answers with the number of words it received, so the output shows what arrived:
            // "status a b --json" gives 3, because --json never leaves the client.
            answer(ControlReply::success(ControlValue(static_cast<std::int64_t>(request.arguments.size()))));
        },
        [&](const std::string& line) {
            std::lock_guard lock(notesMutex);
            notes.push_back(line);
        },
        queue);
    ASSERT_TRUE(server_->start());

    EXPECT_EQ(run({"status", "a", "b", "--json"}), 0) << err_;
    EXPECT_EQ(out_, "3\n");

    // More than 64 KiB of words: dropped without a reply, and the server keeps serving.
    err_.clear();
    // 70000 letters are more than the 65536 bytes of 64 KiB. The client may notice the closed
    // connection while writing or while reading, so only the start of its message is fixed.
    EXPECT_EQ(run({"status", std::string(70000, 'w')}), 1);
    EXPECT_TRUE(err_.starts_with("Lost the connection to Kelvory (")) << err_;
    out_.clear();
    EXPECT_EQ(run({"status"}), 0) << err_;
    EXPECT_EQ(out_, "1\n");
    // Stopped here and not left to TearDown(), because the callbacks refer to notes and
    // notesMutex, which end with this function.
    server_->stop();
    std::lock_guard lock(notesMutex);
    // One note for three requests: those that were answered leave none.
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_TRUE(notes[0].starts_with("Dropped a control connection from pid " + std::to_string(::getpid()) +
                                     ": couldn't read the request (tooLarge("))
        << notes[0];
}

TEST_F(ControlClientTest, ARefusedClientShowsTheRefusalEvenWhenItsRequestWasCutOff) {
    server_ = ControlServer::make(
        socketPath_,
        [](int, WallTime) -> ControlAuthorization {
            return std::unexpected(ControlRefusal{"the client runs as another user (uid 7)", 7});
        },
        [](ControlRequest, ControlPeer, ControlServer::ReplyFunction) { FAIL() << "a refused request was read"; },
        nullptr, SystemDispatch::shared().makeSerialQueue("com.pomerind.kelvory.control"));
    ASSERT_TRUE(server_->start());
    // 1 << 20 is 1048576 bytes, so the server refuses and closes while the client is still
    // sending. The failed write must not hide the refusal already waiting to be read; reporting a
    // lost connection would give status 1 instead of 3.
    for (std::size_t size : {std::size_t{10}, std::size_t{1} << 20}) {  // the large one outgrows the socket buffer
        err_.clear();
        EXPECT_EQ(run({"status", std::string(size, 'w')}), 3) << size;
        EXPECT_EQ(err_, "Refused: the client runs as another user (uid 7).\n") << size;
    }
}

// Copies of a shell placed where a bundle's Kelvory lies, started with and without the
// arguments that make a copy not count, and attached to a simulated Mac or not.
TEST_F(ControlClientTest, FindsRunningCopiesOfItsOwnSimulatedMacButNotClientsOrDiagnostics) {
    const std::string macos = home_ + "/Test.app/Contents/MacOS";
    fs::create_directories(macos);
    const std::string executable = macos + "/Kelvory";
    fs::copy_file("/bin/sh", executable);
    fs::permissions(executable, fs::perms::owner_all);

    // The shell waits in its own "read" on a pipe nobody writes, so it starts no child
    // that could outlive it.
    int input[2];
    // Both ends close by themselves on exec, while the copy that dup2() puts on descriptor 0 stays
    // open. The test thus holds the sole writing end once the shells run: their read blocks, and
    // would end by itself if the test process died.
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    auto start = [&](std::vector<std::string> extra) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(input[0], 0);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            // Words after the command text of "sh -c" become the shell's own parameters and change
            // nothing in what it does, but they do appear in the process's command line, where
            // --ctl and --diagnose can be found.
            std::vector<std::string> words{executable, "-c", "read line"};
            words.insert(words.end(), extra.begin(), extra.end());
            std::vector<char*> argv;
            // argv points into words, which therefore must not grow or go away before execv().
            for (auto& word : words) argv.push_back(word.data());
            argv.push_back(nullptr);
            ::execv(executable.c_str(), argv.data());
            ::_exit(127);
        }
        return pid;
    };
    pid_t app = start({});
    pid_t client = start({"--ctl"});
    pid_t diagnose = start({"--diagnose"});
    pid_t elsewhere = start({});  // a copy running against another simulated Mac
    // Wait until every child has exec'd (a loaded machine can take seconds).
    auto execd = [&](pid_t pid) {
        // Until exec has happened the link still names the test program, so equality with
        // executable shows that the shell has taken over.
        std::error_code error;
        return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) == fs::path(executable);
    };
    auto allExecd = [&] { return execd(app) && execd(client) && execd(diagnose) && execd(elsewhere); };
    // At most 2000 waits of 5 ms, about ten seconds. The file may be removed only after all four
    // have started, since a later exec would find nothing.
    for (int tries = 0; tries < 2000 && !allExecd(); ++tries) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(allExecd()) << "the copies never started";
    fs::remove(executable);  // as a rebuild does: the kernel now reports " (deleted)"

    // This simulated Mac runs the first three as applications; the fourth never attached.
    VirtualClock clock;
    simmac::LocalMachine machine(clock);
    std::vector<std::unique_ptr<simmac::MachineAccess>> attached;
    // The "hello" request is what makes a connection an application. The client and the diagnosing
    // copy are attached as well, so that leaving them out can't be put down to a missing
    // connection.
    for (pid_t pid : {app, client, diagnose}) {
        attached.push_back(machine.connect({.pid = pid, .executablePath = executable, .name = "Kelvory"}));
        ASSERT_TRUE(attached.back()->request({{"op", "hello"}, {"bundleIdentifier", "com.pomerind.kelvory"}}));
    }
    // Connects but never sends "hello", so it can ask questions without being listed itself.
    auto asking = machine.connect({.pid = ::getpid(), .executablePath = "/x/Kelvory.app/Contents/MacOS/Kelvory"});

    auto copies = findRunningCopies(*asking);
    // Only app passes every condition: client and diagnose drop out by their arguments, and
    // elsewhere because this machine doesn't know it.
    EXPECT_EQ(copies, std::vector<std::int32_t>{app});

    // Asking made this process no application of the simulated Mac.
    auto listed = Workspace::runningApplications(*asking);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(std::none_of(listed->begin(), listed->end(), [](const auto& running) { return running.pid == ::getpid(); }));

    // A copy that quit is no longer running here.
    attached.front().reset();
    // The first connection belonged to app. Its shell is still alive at this point, so the
    // attachment decides here and not the process.
    EXPECT_EQ(findRunningCopies(*asking), std::vector<std::int32_t>{});

    // waitpid() collects each child after the kill, so no zombie stays behind for the rest of the
    // test run.
    for (pid_t pid : {app, client, diagnose, elsewhere}) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ::close(input[0]);
    ::close(input[1]);
}

// Without a simulated Mac to ask, nothing runs: the client says so at once.
TEST_F(ControlClientTest, NoSimulatedMacMeansNoRunningCopies) {
    const char* saved = std::getenv("SIMMAC_SOCKET");
    // Copied before the variable is changed, because setenv() may invalidate the pointer getenv()
    // returned.
    std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("SIMMAC_SOCKET", (home_ + "/nobody.sock").c_str(), 1);
    EXPECT_EQ(findRunningCopies(), std::vector<std::int32_t>{});
    if (previous) ::setenv("SIMMAC_SOCKET", previous->c_str(), 1);
    else ::unsetenv("SIMMAC_SOCKET");
}

}  // namespace
}  // namespace kelvory
