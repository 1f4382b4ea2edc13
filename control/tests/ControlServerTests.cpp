#include "control/ControlServer.hpp"

#include <gtest/gtest.h>

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <linux/capability.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "control/ControlChallenge.hpp"
#include "control/ControlFraming.hpp"
#include "control/ControlSocket.hpp"
#include "platform/dispatch/SystemDispatch.hpp"
#include "platform/dispatch/VirtualClock.hpp"
#include "platform/security/SecCheckContext.hpp"
#include "platform/security/SecCode.hpp"
#include "platform/testing/AttackTesting.hpp"
#include "platform/testing/ProcessTesting.hpp"
#include "platform/testing/RootTesting.hpp"

extern char** environ;

// g++ names an AddressSanitizer build with __SANITIZE_ADDRESS__, clang only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define KELVORY_CONTROL_TESTS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELVORY_CONTROL_TESTS_ASAN 1
#endif
#endif

namespace kelvory {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Lines the server notes, waited for without sleeping longer than needed.
class NoteLog {
public:
    void add(const std::string& line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
        changed_.notify_all();
    }
    // The first line starting with the prefix, waiting up to 30 seconds for it.
    std::optional<std::string> waitFor(const std::string& prefix) {
        std::unique_lock lock(mutex_);
        std::optional<std::string> found;
        changed_.wait_for(lock, 30s, [&] {
            for (const auto& line : lines_) {
                if (line.starts_with(prefix)) found = line;
            }
            return found.has_value();
        });
        return found;
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

class ControlServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = "/tmp/kelvory-server-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        home_ = pattern;
        if (const char* home = std::getenv("HOME")) savedHome_ = home;
        ::setenv("HOME", home_.c_str(), 1);
        socketPath_ = controlSocketPath();
        queue_ = SystemDispatch::shared().makeSerialQueue("com.pomerind.kelvory.control");
    }
    void TearDown() override {
        if (server_) server_->stop();
        server_.reset();
        if (savedHome_) ::setenv("HOME", savedHome_->c_str(), 1);
        else ::unsetenv("HOME");
        std::error_code error;
        fs::remove_all(home_, error);
    }

    static fs::path builtBundle() { return fs::path(KELVORY_BUILD_DIR) / "Kelvory.app"; }
    static std::string builtExecutable() { return (builtBundle() / "Contents/MacOS/Kelvory").string(); }

    // A started server that checks peers as the application does, against the built bundle.
    void startWithTheRealCheck() {
        const SecCheckContext context{builtBundle(), ::getuid()};
        ASSERT_TRUE(makeServer([context](int fd, WallTime at) {
                        return authorizeControlPeer(fd, at, ::getuid(), context);
                    })->start());
    }

    // A server whose peer check accepts everyone and whose handler echoes the words.
    std::shared_ptr<ControlServer> makeServer(ControlServer::Authorize authorize = nullptr) {
        if (!authorize) {
            authorize = [](int, WallTime) -> ControlAuthorization {
                return ControlPeer{static_cast<std::int32_t>(::getpid()), ::getuid()};
            };
        }
        auto handle = [this](ControlRequest request, ControlPeer peer, ControlServer::ReplyFunction reply) {
            ++handled_;
            if (!request.arguments.empty() && request.arguments[0] == "attack") ++attacks_;
            lastPeer_ = peer;
            if (dropReplies_) return;
            if (!request.arguments.empty() && request.arguments[0] == "huge") {
                reply(ControlReply::success(ControlValue(std::string(8 << 20, 'h'))));
                return;
            }
            if (!request.arguments.empty() && request.arguments[0] == "infinite") {
                reply(ControlReply::success(ControlValue::number(std::numeric_limits<double>::infinity())));
                return;
            }
            ControlValue::Array words;
            for (auto& word : request.arguments) words.emplace_back(word);
            // Answer from another thread, as the service does from the main thread.
            std::thread([reply, words] { reply(ControlReply::success(ControlValue(words))); }).detach();
        };
        server_ = ControlServer::make(socketPath_, std::move(authorize), handle,
                                      [notes = notes_](const std::string& line) { notes->add(line); }, queue_);
        return server_;
    }

    // A connected client socket with short timeouts.
    int connectClient() {
        auto address = controlSocketAddress(socketPath_);
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address->address), address->length), 0);
        (void)setControlSocketTimeouts(fd, 3, 3);
        return fd;
    }

    ControlWireResult<ControlReply> exchange(const std::string& body) {
        int fd = connectClient();
        (void)writeControlMessage(body, fd);
        auto reply = receiveReply(fd);
        ::close(fd);
        return reply;
    }

    ControlWireResult<ControlReply> send(std::vector<std::string> words, std::int64_t version = 1) {
        return exchange(*ControlRequest{version, std::move(words), false}.encoded());
    }

    std::string home_;
    std::optional<std::string> savedHome_;
    std::string socketPath_;
    DispatchQueuePtr queue_;
    std::shared_ptr<ControlServer> server_;
    // Shared with the server's note: a connection the server still reads when a case ends (stop gives
    // such reads up on its queue, later) may note its end after the fixture is gone.
    std::shared_ptr<NoteLog> notes_ = std::make_shared<NoteLog>();
    std::atomic<int> handled_{0};
    std::atomic<int> attacks_{0};  // requests whose first word is "attack"
    ControlPeer lastPeer_;
    bool dropReplies_ = false;
};

TEST_F(ControlServerTest, ServesRequestsAndKeepsFolderAndSocketPrivate) {
    auto server = makeServer();
    ASSERT_TRUE(server->start());
    EXPECT_TRUE(server->isListening());

    struct stat folder {}, socket {};
    ASSERT_EQ(::lstat(controlFolderURL().c_str(), &folder), 0);
    ASSERT_EQ(::lstat(socketPath_.c_str(), &socket), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_EQ(socket.st_mode & 07777, 0600u);
    EXPECT_TRUE(S_ISSOCK(socket.st_mode));
    EXPECT_EQ(server->socketInode(), socket.st_ino);

    for (const char* word : {"status", "windows"}) {  // the server keeps serving
        auto reply = send({word, "--x"});
        ASSERT_TRUE(reply) << reply.error().description();
        EXPECT_EQ(*reply, ControlReply::success(ControlValue::array({word, "--x"})));
    }
    EXPECT_EQ(lastPeer_.pid, ::getpid());

    ASSERT_TRUE(server->start());  // a second start changes nothing
    EXPECT_EQ(server->socketInode(), socket.st_ino);
    server->stop();
    EXPECT_FALSE(server->isListening());
    EXPECT_FALSE(fs::exists(socketPath_));
    server->stop();  // harmless
    ASSERT_TRUE(server->start());  // and it can listen again
    EXPECT_TRUE(send({"status"}));
}

TEST_F(ControlServerTest, StopLeavesASocketAnotherCopyCreated) {
    auto server = makeServer();
    ASSERT_TRUE(server->start());
    ::unlink(socketPath_.c_str());
    int other = ::socket(AF_UNIX, SOCK_STREAM, 0);
    auto address = controlSocketAddress(socketPath_);
    ASSERT_EQ(::bind(other, reinterpret_cast<const sockaddr*>(&address->address), address->length), 0);
    server->stop();
    EXPECT_TRUE(fs::exists(socketPath_));
    ::close(other);
}

TEST_F(ControlServerTest, StartRefusesWhatIsInTheWay) {
    fs::create_directories(controlFolderURL());
    ::chmod(controlFolderURL().c_str(), 0755);

    // A socket of ours left behind by a crashed run is replaced.
    {
        int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
        auto address = controlSocketAddress(socketPath_);
        ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address->address), address->length), 0);
        ::close(stale);
        auto server = makeServer();
        ASSERT_TRUE(server->start());
        struct stat folder {};
        ::lstat(controlFolderURL().c_str(), &folder);
        EXPECT_EQ(folder.st_mode & 07777, 0700u);  // 0755 was closed
        EXPECT_TRUE(send({"status"}));
        server->stop();
    }
    // A regular file or a folder is not ours to remove.
    for (bool directory : {false, true}) {
        if (directory) fs::create_directory(socketPath_);
        else std::fclose(std::fopen(socketPath_.c_str(), "w"));
        auto started = makeServer()->start();
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().description(), "Something that isn't Kelvory's socket is in the way: " + socketPath_);
        EXPECT_TRUE(fs::exists(socketPath_));
        fs::remove(socketPath_);
    }
}

TEST_F(ControlServerTest, AFolderOfAnotherUserIsUnsafe) {
    KELVORY_REQUIRE_OTHER_USERS("give the folder to another user");
    fs::create_directories(controlFolderURL());
    ASSERT_EQ(::chown(controlFolderURL().c_str(), 65534, 65534), 0);
    auto started = makeServer()->start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().description(),
              "The control folder isn't private to you (owner and mode 0700): " + controlFolderURL());
}

TEST_F(ControlServerTest, APathOverTheLimitFailsBeforeAnythingIsCreated) {
    std::string folder = home_ + "/" + std::string(50, 'f');
    std::string path = folder + "/" + std::string(104 - folder.size() - 1, 's');
    ASSERT_EQ(path.size(), 104u);
    socketPath_ = path;
    auto started = makeServer()->start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, ControlServer::StartError::Kind::pathTooLong);
    EXPECT_EQ(started.error().description(), "The socket path is too long for a Unix socket: " + path);
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(ControlServerTest, ReplyToAnotherVersionNamesBoth) {
    ASSERT_TRUE(makeServer()->start());
    auto reply = send({"status"}, 2);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    EXPECT_FALSE(reply->refused);
    EXPECT_EQ(reply->error, "This Kelvory speaks control version 1, not 2. Use the same build.");
    EXPECT_EQ(handled_, 0);
}

TEST_F(ControlServerTest, UnreadableRequestsAreDroppedWithoutReply) {
    auto server = makeServer();
    server->setDeadlines(0.2, 0.2);
    ASSERT_TRUE(server->start());
    const std::string pid = std::to_string(::getpid());
    const std::string dropped = "Dropped a control connection from pid " + pid + ": couldn't read the request (";

    struct Case {
        std::string bytes;
        std::string error;
    } cases[] = {
        {std::string("\x00\x01\x11\x70", 4) + std::string(100, ' '), "tooLarge(70000)"},
        {*controlFrame("{\"version\":1}"), "malformed"},
        {*controlFrame("not json"), "malformed"},
        {std::string("\x00\x00", 2), "closed"},
    };
    for (const auto& test : cases) {
        int fd = connectClient();
        (void)writeAll(test.bytes, fd);
        ::shutdown(fd, SHUT_WR);
        auto reply = receiveReply(fd);
        ::close(fd);
        EXPECT_FALSE(reply) << test.error;  // closed, or reset when bytes were left unread
        EXPECT_TRUE(notes_->waitFor(dropped + test.error + ")")) << test.error;
    }
    // A client that never writes is dropped after the receive timeout.
    int silent = connectClient();
    auto reply = receiveReply(silent);
    ::close(silent);
    EXPECT_FALSE(reply);
    EXPECT_TRUE(notes_->waitFor(dropped + "timedOut)"));

    EXPECT_EQ(handled_, 0);
    EXPECT_TRUE(send({"still", "serving"}));
}

TEST_F(ControlServerTest, RepliesThatCannotBeSentAreNotedAndTheConnectionClosed) {
    ASSERT_TRUE(makeServer()->start());
    auto reply = send({"infinite"});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), ControlWireError::closed());
    EXPECT_TRUE(notes_->waitFor("Couldn't send the reply to pid " + std::to_string(::getpid()) + ": "));

    dropReplies_ = true;  // a handler that never answers still lets the connection go
    reply = send({"status"});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), ControlWireError::closed());
}

TEST_F(ControlServerTest, ARefusedPeerGetsTheRefusalAndNothingIsRead) {
    ASSERT_TRUE(makeServer([](int, WallTime) -> ControlAuthorization {
                    return std::unexpected(ControlRefusal{"the client runs as another user (uid 501)", std::nullopt});
                })->start());
    auto reply = send({"quit"});
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, ControlReply::refusal("the client runs as another user (uid 501)"));
    EXPECT_EQ(reply->error, "Refused: the client runs as another user (uid 501).");
    EXPECT_TRUE(reply->refused);
    EXPECT_EQ(handled_, 0);
    EXPECT_TRUE(notes_->waitFor("Refused a control connection from pid ?: the client runs as another user (uid 501)"));
}

TEST_F(ControlServerTest, TheRealCheckRefusesAnUnsignedExecutable) {
    ASSERT_TRUE(makeServer([](int fd, WallTime at) { return authorizeControlPeer(fd, at); })->start());
    auto reply = send({"status"});
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->refused);
    const std::string reason = std::string("the client isn't Kelvory signed by team ") + kControlTeamIdentifier +
                               " (OSStatus ";
    EXPECT_TRUE(reply->error->starts_with("Refused: " + reason)) << *reply->error;
    EXPECT_TRUE(notes_->waitFor("Refused a control connection from pid " + std::to_string(::getpid()) + ": " + reason));
    EXPECT_EQ(handled_, 0);
}

TEST_F(ControlServerTest, TheRealCheckRefusesTheSameProcessIfItStartedAfterTheAccept) {
    // A pid that names a process started after the connection was accepted was reused.
    ASSERT_TRUE(makeServer([](int fd, WallTime) {
                    return authorizeControlPeer(fd, WallTime{}, ::getuid(), SecCheckContext::current());
                })->start());
    auto reply = send({"status"});
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->error->starts_with("Refused: couldn't find the client's code (OSStatus ")) << *reply->error;
}

// Connects from a child that then runs `executable`, stopped right after the exec, and
// sends a request for it on the socket the child shares with the test. The queue is held
// until then, so the peer is checked while it runs that executable.
std::pair<ControlWireResult<ControlReply>, pid_t> askAsExecutable(const std::string& executable,
                                                                  const std::string& socketPath,
                                                                  const DispatchQueuePtr& queue) {
    std::promise<void> gate;
    queue->async([opened = gate.get_future().share()] { opened.wait(); });
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto address = controlSocketAddress(socketPath);
    pid_t child = ::fork();
    if (child == 0) {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address->address), address->length) != 0) ::_exit(126);
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        const char* argv[] = {executable.c_str(), "--ctl", nullptr};
        ::execv(executable.c_str(), const_cast<char* const*>(argv));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    gate.set_value();
    ControlWireResult<ControlReply> reply = std::unexpected(ControlWireError::closed());
    if (WIFSTOPPED(status)) {
        (void)setControlSocketTimeouts(fd, 3, 3);
        (void)writeControlMessage(*ControlRequest{1, {"status"}, false}.encoded(), fd);
        reply = receiveReply(fd);
    }
    ::close(fd);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return {reply, child};
}

struct ClientRun {
    pid_t pid = -1;
    int status = -1;  // the exit status; -1 when it had to be killed
    std::string output;
};

// Runs `executable --ctl <words>` as a real client (HOME names the test's folder, so it
// connects to the test's socket), and waits for it, up to a minute.
ClientRun runClient(const std::string& executable, std::vector<std::string> words) {
    ClientRun run;
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) return run;
    std::vector<std::string> arguments{executable, "--ctl"};
    arguments.insert(arguments.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    run.pid = ::fork();
    if (run.pid == 0) {
        ::dup2(output[1], 1);
        ::dup2(output[1], 2);
        ::execv(executable.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(output[1]);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    pollfd entry{output[0], POLLIN, 0};
    for (;;) {
        int wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count());
        if (wait <= 0 || ::poll(&entry, 1, wait) <= 0) break;
        char buffer[512];
        ssize_t n = ::read(output[0], buffer, sizeof buffer);
        if (n <= 0) break;
        run.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(output[0]);
    if (std::chrono::steady_clock::now() >= deadline) ::kill(run.pid, SIGKILL);
    int status = 0;
    ::waitpid(run.pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST_F(ControlServerTest, TheRealCheckAcceptsOurSignedExecutableOnlyInsideTheBundle) {
    const std::string executable = builtExecutable();
    if (!fs::exists(executable)) GTEST_SKIP() << "the Kelvory executable is not built";
    startWithTheRealCheck();

    auto accepted = runClient(executable, {"status"});
    EXPECT_EQ(accepted.status, 0) << accepted.output;
    EXPECT_EQ(lastPeer_, (ControlPeer{accepted.pid, ::getuid()}));

    // The same file copied out of the bundle is not trusted.
    const std::string outside = home_ + "/Kelvory";
    fs::copy_file(executable, outside);
    auto [refused, other] = askAsExecutable(outside, socketPath_, queue_);
    ASSERT_TRUE(refused) << refused.error().description();
    EXPECT_TRUE(refused->refused);
    EXPECT_TRUE(refused->error->starts_with(std::string("Refused: the client isn't Kelvory signed by team ") +
                                            kControlTeamIdentifier + " (OSStatus "))
        << *refused->error;
    EXPECT_EQ(handled_, 1);
}

// The foresight sees a checked peer's request before its challenge is answered; once the peer
// is confirmed the request goes to the handle the foresight gave, or to the usual one when it
// gave none or threw.
TEST_F(ControlServerTest, AConfirmedRequestGoesToTheHandleItsForesightGave) {
    const std::string executable = builtExecutable();
    if (!fs::exists(executable)) GTEST_SKIP() << "the Kelvory executable is not built";
    enum class Foresight { givesAHandle, givesNone, throws };
    const struct {
        Foresight foresight;
        bool foreseenAnswers;
    } cases[] = {{Foresight::givesAHandle, true}, {Foresight::givesNone, false}, {Foresight::throws, false}};
    startWithTheRealCheck();
    for (const auto& each : cases) {
        SCOPED_TRACE(static_cast<int>(each.foresight));
        std::atomic<int> foreseen{0}, looks{0};
        std::vector<std::string> seen;
        std::mutex seenMutex;
        server_->setForesight([&, foresight = each.foresight](const ControlRequest& request) -> ControlServer::Handle {
            ++looks;
            {
                std::lock_guard lock(seenMutex);
                seen = request.arguments;
            }
            if (foresight == Foresight::throws) throw std::runtime_error("no foresight");
            if (foresight == Foresight::givesNone) return nullptr;
            return [&foreseen](ControlRequest, ControlPeer, ControlServer::ReplyFunction reply) {
                ++foreseen;
                reply(ControlReply::success(ControlValue("foreseen")));
            };
        });
        const int handledBefore = handled_;
        auto run = runClient(executable, {"status"});
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(run.output.find("foreseen") != std::string::npos, each.foreseenAnswers) << run.output;
        EXPECT_EQ(foreseen.load(), each.foreseenAnswers ? 1 : 0);
        EXPECT_EQ(handled_ - handledBefore, each.foreseenAnswers ? 0 : 1);
        EXPECT_EQ(looks.load(), 1) << "what a request will show is read once";
        std::lock_guard lock(seenMutex);
        EXPECT_EQ(seen, std::vector<std::string>{"status"});
    }
}

// A process connects, hands the socket on and runs our signed executable, so the check
// sees Kelvory while another process writes the request.
TEST_F(ControlServerTest, ARequestWrittenByAnotherProcessThanTheCheckedOneIsRefused) {
    const std::string executable = builtExecutable();
    if (!fs::exists(executable)) GTEST_SKIP() << "the Kelvory executable is not built";
    startWithTheRealCheck();

    auto [reply, child] = askAsExecutable(executable, socketPath_, queue_);
    ASSERT_TRUE(reply) << reply.error().description();
    EXPECT_EQ(*reply, ControlReply::refusal("couldn't find the client's code (OSStatus -67065)"));
    EXPECT_TRUE(notes_->waitFor("Refused a control connection from pid " + std::to_string(::getpid()) +
                               ": couldn't find the client's code (OSStatus -67065)"));
    EXPECT_EQ(handled_, 0);

    // The checked process itself is still served.
    auto accepted = runClient(executable, {"status"});
    EXPECT_EQ(accepted.status, 0) << accepted.output;
    EXPECT_EQ(handled_, 1);
}

// A copy of a real program whose section-header table claims a terabyte, in a sparse file
// of that size (made at once, holding no data).
std::string craftedExecutable(const std::string& folder) {
    const std::string path = folder + "/crafted";
    fs::copy_file("/bin/true", path);
    fs::permissions(path, fs::perms::owner_all);
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    Elf64_Ehdr header{};
    EXPECT_EQ(::pread(fd, &header, sizeof header, 0), static_cast<ssize_t>(sizeof header));
    const off_t end = ::lseek(fd, 0, SEEK_END);
    Elf64_Shdr first{};
    first.sh_size = std::uint64_t{1} << 34;  // 2^34 headers of 64 bytes: a terabyte
    EXPECT_EQ(::pwrite(fd, &first, sizeof first, end), static_cast<ssize_t>(sizeof first));
    header.e_shoff = static_cast<Elf64_Off>(end);
    header.e_shnum = 0;  // the count is in the first header
    header.e_shstrndx = 1;
    EXPECT_EQ(::pwrite(fd, &header, sizeof header, 0), static_cast<ssize_t>(sizeof header));
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(std::uint64_t{1} << 40) + end), 0);
    ::close(fd);
    return path;
}

TEST_F(ControlServerTest, ACraftedExecutableIsRefusedAndTheServerKeepsServing) {
    ASSERT_TRUE(makeServer([](int fd, WallTime at) { return authorizeControlPeer(fd, at); })->start());
    auto [reply, child] = askAsExecutable(craftedExecutable(home_), socketPath_, queue_);
    ASSERT_TRUE(reply) << reply.error().description();
    EXPECT_TRUE(reply->refused);
    EXPECT_TRUE(reply->error->starts_with(std::string("Refused: the client isn't Kelvory signed by team ") +
                                          kControlTeamIdentifier + " (OSStatus "))
        << *reply->error;
    EXPECT_EQ(handled_, 0);

    // Still serving: this test process is refused as unsigned, but answered.
    auto next = send({"status"});
    ASSERT_TRUE(next) << next.error().description();
    EXPECT_TRUE(next->refused);
}

// Nothing a peer check throws ends the server: the peer is refused.
TEST_F(ControlServerTest, ACheckThatThrowsRefusesThePeer) {
    bool thrown = false;
    ASSERT_TRUE(makeServer([&](int, WallTime) -> ControlAuthorization {
                    if (!std::exchange(thrown, true)) throw std::bad_alloc();
                    return ControlPeer{static_cast<std::int32_t>(::getpid()), ::getuid()};
                })->start());
    auto refused = send({"status"});
    ASSERT_TRUE(refused) << refused.error().description();
    EXPECT_EQ(refused->error, std::string("Refused: the client isn't Kelvory signed by team ") +
                                  kControlTeamIdentifier + " (OSStatus -67048).");
    auto served = send({"status"});
    ASSERT_TRUE(served) << served.error().description();
    EXPECT_TRUE(served->ok);
}

TEST_F(ControlServerTest, ATricklingPeerIsDroppedAtItsOverallDeadlineWhileAClientIsServed) {
    VirtualClock clock;
    std::mutex mutex;
    std::condition_variable checked;
    int checks = 0;
    auto server = makeServer([&](int, WallTime) -> ControlAuthorization {
        std::lock_guard lock(mutex);
        ++checks;
        checked.notify_all();
        return ControlPeer{static_cast<std::int32_t>(::getpid()), ::getuid()};
    });
    server->setClock(clock, 0.01);
    ASSERT_TRUE(server->start());

    // The trickler's deadline starts at its accept, which comes before its check.
    int trickler = connectClient();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(checked.wait_for(lock, 30s, [&] { return checks == 1; }));
    }
    int client = connectClient();  // read beside the trickler
    (void)setControlSocketTimeouts(client, 60, 60);
    ASSERT_TRUE(writeControlMessage(*ControlRequest{1, {"real"}, false}.encoded(), client));
    // Served while the trickler's request is still unfinished, before the clock moves, so the
    // client's own deadline (also counted from its accept) never comes into it.
    auto reply = receiveReply(client);
    ASSERT_TRUE(reply) << reply.error().description();
    EXPECT_EQ(*reply, ControlReply::success(ControlValue::array({"real"})));

    ASSERT_TRUE(writeAll(std::string("\0", 1), trickler));
    clock.advance(6.0);
    ASSERT_TRUE(writeAll(std::string("\0", 1), trickler));
    clock.advance(5.0);  // no gap reached 10 s, but the whole request has taken 11
    EXPECT_TRUE(notes_->waitFor("Dropped a control connection from pid " + std::to_string(::getpid()) +
                               ": couldn't read the request (timedOut)"));
    ::close(client);
    ::close(trickler);
}

TEST_F(ControlServerTest, SameUserTricklersDelayNoCompleteRequest) {
    auto server = makeServer();  // the real deadlines: each trickler may take 10 s
    ASSERT_TRUE(server->start());
    constexpr int tricklerCount = 8;
    std::vector<int> tricklers;
    for (int i = 0; i < tricklerCount; ++i) {
        int trickler = connectClient();
        ASSERT_TRUE(writeAll(std::string("\0", 1), trickler));  // the first byte of a header, then nothing
        tricklers.push_back(trickler);
    }
    const auto started = std::chrono::steady_clock::now();
    int client = connectClient();
    (void)setControlSocketTimeouts(client, 5, 5);
    ASSERT_TRUE(writeControlMessage(*ControlRequest{1, {"real"}, false}.encoded(), client));
    auto reply = receiveReply(client);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ::close(client);
    std::printf("a complete request behind %d same-user tricklers was answered in %.3f s\n", tricklerCount, seconds);
    RecordProperty("answerSeconds", std::to_string(seconds));
    ASSERT_TRUE(reply) << reply.error().description();
    EXPECT_EQ(*reply, ControlReply::success(ControlValue::array({"real"})));
    EXPECT_LT(seconds, 1.0);
    EXPECT_EQ(handled_, 1);
    for (int trickler : tricklers) ::close(trickler);
    EXPECT_TRUE(notes_->waitFor("Dropped a control connection from pid " + std::to_string(::getpid()) +
                               ": couldn't read the request (closed)"));
}

TEST_F(ControlServerTest, BeyondTheMostRequestsReadAtOnceConnectionsWaitAndAreServed) {
    auto server = makeServer();
    server->setDeadlines(0.5, 5);
    ASSERT_TRUE(server->start());
    const int tricklerCount = static_cast<int>(ControlServer::maximumRequestsBeingRead) + 6;
    std::vector<int> tricklers;
    for (int i = 0; i < tricklerCount; ++i) {
        int trickler = connectClient();  // the last ones wait in the backlog until places free up
        (void)writeAll(std::string("\0", 1), trickler);
        tricklers.push_back(trickler);
    }
    int client = connectClient();
    (void)setControlSocketTimeouts(client, 30, 30);
    ASSERT_TRUE(writeControlMessage(*ControlRequest{1, {"after", "them"}, false}.encoded(), client));
    auto reply = receiveReply(client);
    ::close(client);
    ASSERT_TRUE(reply) << reply.error().description();
    EXPECT_EQ(*reply, ControlReply::success(ControlValue::array({"after", "them"})));
    const std::string dropped = "Dropped a control connection from pid " + std::to_string(::getpid()) +
                                ": couldn't read the request (timedOut)";
    int timedOut = 0;
    for (auto until = std::chrono::steady_clock::now() + 30s;
         timedOut < tricklerCount && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
        timedOut = 0;
        for (const auto& line : notes_->lines()) timedOut += line == dropped;
    }
    EXPECT_EQ(timedOut, tricklerCount) << "every trickler was read, each to its own deadline";
    for (int trickler : tricklers) ::close(trickler);
}

TEST_F(ControlServerTest, AReplyNobodyReadsIsGivenUpAtItsDeadline) {
    VirtualClock clock;
    auto server = makeServer();
    server->setClock(clock, 0.01);
    ASSERT_TRUE(server->start());

    int large = connectClient();  // asks for a reply far larger than the socket holds, and never reads
    ASSERT_TRUE(writeControlMessage(*ControlRequest{1, {"huge"}, false}.encoded(), large));
    const std::string given = "Couldn't send the reply to pid " + std::to_string(::getpid()) + ": timedOut";
    std::atomic<bool> done = false;
    std::thread mover([&] {
        for (int i = 0; i < 3000 && !done; ++i) {
            std::this_thread::sleep_for(10ms);
            clock.advance(1.0);
        }
    });
    EXPECT_TRUE(notes_->waitFor(given));
    done = true;
    mover.join();
    ::close(large);
    EXPECT_TRUE(send({"still", "serving"}));
}

// A client that asks for a reply far larger than the socket holds and never reads it holds
// only its own connection: others are answered at once, long before its reply's deadline.
TEST_F(ControlServerTest, AClientThatNeverReadsItsReplyHoldsUpNoOther) {
    ASSERT_TRUE(makeServer()->start());  // the real deadlines: the stuck reply may wait 10 s
    int large = connectClient();
    ASSERT_TRUE(writeControlMessage(*ControlRequest{1, {"huge"}, false}.encoded(), large));
    // Its reply is being written: the first bytes are waiting, unread, in its socket.
    ASSERT_TRUE(testing::eventually([&] {
        int waiting = 0;
        return ::ioctl(large, FIONREAD, &waiting) == 0 && waiting > 0;
    }));
    const auto start = std::chrono::steady_clock::now();
    auto reply = send({"beside", "it"});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("a client beside one that never reads its 8 MiB reply was answered in %.3f s\n", seconds);
    ASSERT_TRUE(reply) << reply.error().description();
    EXPECT_EQ(*reply, ControlReply::success(ControlValue::array({"beside", "it"})));
    EXPECT_LT(seconds, 1.0);
    // Once it goes, its reply is given up and noted.
    ::close(large);
    EXPECT_TRUE(notes_->waitFor("Couldn't send the reply to pid " + std::to_string(::getpid()) + ": "));
}

// Ten peers whose checks take long (as a huge signature section once made them) are accepted
// first; a genuine client accepted after them is checked and answered beside them.
TEST_F(ControlServerTest, APeerWhoseCheckTakesLongDelaysNoOtherPeer) {
    std::mutex mutex;
    std::condition_variable changed;
    int checks = 0, slowEnded = 0;
    bool released = false;
    constexpr int slowPeers = 10;
    static_assert(slowPeers < ControlServer::maximumPeersCheckedAtOnce);
    ASSERT_TRUE(makeServer([&](int, WallTime) -> ControlAuthorization {
                    std::unique_lock lock(mutex);
                    if (++checks <= slowPeers) {
                        changed.notify_all();
                        changed.wait(lock, [&] { return released; });
                        ++slowEnded;
                        changed.notify_all();
                        return std::unexpected(ControlRefusal{"a slow peer", std::nullopt});
                    }
                    return ControlPeer{static_cast<std::int32_t>(::getpid()), ::getuid()};
                })->start());
    // Lets the slow checks end and waits until they have, as they use this test's locals.
    auto release = [&] {
        std::unique_lock lock(mutex);
        released = true;
        changed.notify_all();
        changed.wait(lock, [&] { return slowEnded == std::min(checks, slowPeers); });
    };

    std::vector<int> slow;
    for (int i = 0; i < slowPeers; ++i) slow.push_back(connectClient());
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return checks >= slowPeers; }))
            << "only " << checks << " checks under way at once";
    }
    const auto start = std::chrono::steady_clock::now();
    auto reply = send({"genuine"});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("a genuine client behind %d peers whose checks hang was answered in %.3f s\n", slowPeers, seconds);
    release();
    // The slow peers get their refusals once their checks end.
    for (int fd : slow) {
        auto refused = receiveReply(fd);
        EXPECT_TRUE(refused && refused->refused) << (refused ? "" : refused.error().description());
        ::close(fd);
    }
    ASSERT_TRUE(reply) << reply.error().description();
    EXPECT_EQ(*reply, ControlReply::success(ControlValue::array({"genuine"})));
    EXPECT_LT(seconds, 1.0);
}

// The child drops to another user but keeps the right to pass the private folder, so
// only its user id differs.
[[noreturn]] void connectAsNobody(const std::string& socketPath, int reportFd) {
    ::prctl(PR_SET_KEEPCAPS, 1);
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) ::_exit(11);
    data[0].effective = data[0].permitted;
    if (::syscall(SYS_capset, &header, data) != 0) ::_exit(12);
    auto address = controlSocketAddress(socketPath);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address->address), address->length) != 0) ::_exit(13);
    (void)setControlSocketTimeouts(fd, 3, 3);
    (void)writeControlMessage(*ControlRequest{1, {"status"}, false}.encoded(), fd);
    auto reply = receiveReply(fd);
    if (!reply || !reply->error) ::_exit(14);
    (void)writeAll(*reply->error, reportFd);
    ::_exit(0);
}

TEST_F(ControlServerTest, TheRealCheckRefusesAnotherUser) {
    KELVORY_REQUIRE_OTHER_USERS("run a client as another user");
    ASSERT_TRUE(makeServer([](int fd, WallTime at) { return authorizeControlPeer(fd, at); })->start());
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) connectAsNobody(socketPath_, report[1]);
    ::close(report[1]);
    std::string error;
    char buffer[256];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) error.append(buffer, n);
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(error, "Refused: the client runs as another user (uid 65534).");
    EXPECT_TRUE(notes_->waitFor("Refused a control connection from pid " + std::to_string(child) +
                               ": the client runs as another user (uid 65534)"));
    EXPECT_EQ(handled_, 0);
}

TEST_F(ControlServerTest, RunningOutOfDescriptorsRestsInsteadOfSpinning) {
#if defined(KELVORY_CONTROL_TESTS_ASAN)
    // The sanitizers' runtime opens descriptors of its own to check memory (a pipe for each
    // unknown object's type); with every descriptor taken it reports valid objects as invalid.
    GTEST_SKIP() << "takes every descriptor, which the sanitizers' own checks need";
#endif
    auto server = makeServer();
    server->setAcceptBackoff(0.05);
    ASSERT_TRUE(server->start());
    ASSERT_TRUE(send({"warm", "up"}));  // the queue's thread and the watch exist

    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    // Use up every descriptor below a small limit, then connect: the server's accept
    // fails with EMFILE while the connection waits in the backlog.
    int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::vector<int> fillers;
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(client + 8);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    auto address = controlSocketAddress(socketPath_);
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address->address), address->length), 0);
    (void)setControlSocketTimeouts(client, 3, 3);
    (void)writeControlMessage(*ControlRequest{1, {"late"}, false}.encoded(), client);

    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(300ms);
    ::getrusage(RUSAGE_SELF, &after);
    auto cpu = [](const rusage& usage) {
        return usage.ru_utime.tv_sec * 1e6 + usage.ru_utime.tv_usec + usage.ru_stime.tv_sec * 1e6 +
               usage.ru_stime.tv_usec;
    };
    for (int fd : fillers) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_LT(cpu(after) - cpu(before), 150000.0);  // a spinning accept would burn the whole 300 ms

    auto reply = receiveReply(client);  // served once descriptors are free again
    ::close(client);
    ASSERT_TRUE(reply) << reply.error().description();
    EXPECT_EQ(*reply, ControlReply::success(ControlValue::array({"late"})));
}

// Kelvory --ctl started with a library preloaded whose constructor sends a request as Kelvory
// would (answering the challenge), before Kelvory's own code runs; once with the library's
// traces erased from its environment.
TEST_F(ControlServerTest, ALibraryInjectedIntoKelvoryIsRefused) {
    const std::string executable = builtExecutable();
    if (!fs::exists(executable)) GTEST_SKIP() << "the Kelvory executable is not built";
    startWithTheRealCheck();
    std::error_code error;
    const std::string library = fs::canonical(KELVORY_PRELOAD_ATTACK, error).string();
    const std::pair<bool, std::string> cases[] = {
        {false, "its environment sets LD_PRELOAD"},
        {true, "it runs code from " + library},
    };
    for (const auto& [wiped, problem] : cases) {
        const std::string out = home_ + "/attack.out";
        std::vector<std::string> environment = {"LD_PRELOAD=" + library, "ASAN_OPTIONS=verify_asan_link_order=0",
                                                "KELVORY_ATTACK_SOCKET=" + socketPath_, "KELVORY_ATTACK_KIND=control",
                                                "KELVORY_ATTACK_OUT=" + out, "HOME=" + home_, "PATH=/usr/bin:/bin"};
        if (wiped) environment.push_back("KELVORY_ATTACK_WIPE=1");
        std::vector<char*> argv{const_cast<char*>(executable.c_str()), const_cast<char*>("--ctl"),
                                const_cast<char*>("status"), nullptr};
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        pid_t pid = -1;
        ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
        ::waitpid(pid, nullptr, 0);
        std::ifstream file(out);
        std::string body((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        auto reply = ControlReply::decoding(body);
        ASSERT_TRUE(reply) << body;
        EXPECT_EQ(*reply, ControlReply::refusal("the client doesn't run Kelvory's code alone: " + problem));
        EXPECT_TRUE(notes_->waitFor("Refused a control connection from pid " + std::to_string(pid) +
                                   ": the client doesn't run Kelvory's code alone: " + problem));
    }
    EXPECT_EQ(handled_, 0);
}

// A process connects, writes a request, then execs Kelvory (which then waits on a control
// socket of its own that never answers), so the check sees Kelvory. The request must never run.
TEST_F(ControlServerTest, ARequestWrittenBeforeExecingKelvoryIsNeverRun) {
    const std::string executable = builtExecutable();
    if (!fs::exists(executable)) GTEST_SKIP() << "the Kelvory executable is not built";
    startWithTheRealCheck();
    // What the foresight begins for a request that was read may never run it either.
    std::atomic<int> foreseenRuns{0};
    server_->setForesight([&foreseenRuns](const ControlRequest&) -> ControlServer::Handle {
        return [&foreseenRuns](ControlRequest, ControlPeer, ControlServer::ReplyFunction reply) {
            ++foreseenRuns;
            reply(ControlReply::success(ControlValue("foreseen")));
        };
    });
    const std::string silentHome = home_ + "/silent";
    testing::SilentSocket silent(silentHome + "/Library/Application Support/com.pomerind.kelvory/control/kelvory.sock");
    ASSERT_TRUE(silent.isListening());
    const std::string frame = home_ + "/frame";
    std::ofstream(frame) << *controlFrame(*ControlRequest{1, {"attack"}, false}.encoded());

    // One whole frame back: a reply, or the challenge nobody answers.
    auto oneFrame = [](const std::string& received) {
        if (received.size() < kControlFrameHeaderSize) return false;
        std::array<std::uint8_t, kControlFrameHeaderSize> header{};
        std::memcpy(header.data(), received.data(), header.size());
        return received.size() >= kControlFrameHeaderSize + controlFrameLength(header);
    };
    // A try whose peer check refuses the connection before the request is written never reaches
    // Kelvory, and how many do depends on the machine's load, so tries go on until a hundred have
    // reached it (the race is then run often enough), or 600 were made.
    int ran = 0, challenged = 0, attempts = 0;
    for (; ran < 100 && attempts < 600; ++attempts) {
        auto outcome = testing::runExecRace(KELVORY_EXEC_RACE_CLIENT, {}, socketPath_, frame,
                                            {executable, "--ctl", "status"},
                                            {"HOME=" + silentHome, "PATH=/usr/bin:/bin"}, oneFrame);
        ran += outcome.ran;
        if (outcome.received.size() > kControlFrameHeaderSize &&
            ControlChallenge::decoding(std::string_view(outcome.received).substr(kControlFrameHeaderSize))) {
            ++challenged;
        }
    }
    std::printf("connect-then-exec: %d of %d tries that reached Kelvory ran their request (%d were challenged)\n",
                attacks_.load(), ran, challenged);
    EXPECT_EQ(attacks_, 0);
    EXPECT_EQ(foreseenRuns, 0);
    EXPECT_GE(ran, 100) << "tries that reached Kelvory in " << attempts << " attempts";
}

// A client connects, writes a request and exits; its pid is given to a genuine Kelvory --ctl
// before the server gets to the connection. Where the kernel can't hand over the peer's own
// pidfd, the process found at the pid must be shown to hold the connection, or is refused.
TEST_F(ControlServerTest, APidReusedByKelvoryIsRefusedWithoutTheKernelsPeerPidfd) {
    const std::string executable = builtExecutable();
    if (!fs::exists(executable)) GTEST_SKIP() << "the Kelvory executable is not built";
    if (::geteuid() != 0 || ::access("/proc/sys/kernel/ns_last_pid", W_OK) != 0)
        GTEST_SKIP() << "needs root of the first pid namespace to have a pid given again";
    AuditToken::withholdPeerPidfdForTesting(true);
    startWithTheRealCheck();
    std::promise<void> gate;
    queue_->async([opened = gate.get_future().share()] { opened.wait(); });

    const pid_t gone = ::fork();
    if (gone == 0) {
        auto address = controlSocketAddress(socketPath_);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address->address), address->length) != 0) ::_exit(2);
        (void)writeControlMessage(*ControlRequest{1, {"attack"}, false}.encoded(), fd);
        ::_exit(0);
    }
    ::waitpid(gone, nullptr, 0);
    pid_t genuine = -1;
    for (int attempt = 0; attempt < 100 && genuine != gone; ++attempt) {
        if (genuine > 0) {
            ::kill(genuine, SIGKILL);
            ::waitpid(genuine, nullptr, 0);
        }
        std::ofstream("/proc/sys/kernel/ns_last_pid") << gone - 1;
        genuine = ::fork();
        if (genuine == 0) {
            ::dup2(::open("/dev/null", O_WRONLY), STDOUT_FILENO);
            const char* argv[] = {executable.c_str(), "--ctl", "status", nullptr};
            ::execv(executable.c_str(), const_cast<char* const*>(argv));
            ::_exit(127);
        }
    }
    if (genuine != gone) {
        gate.set_value();
        ::kill(genuine, SIGKILL);
        ::waitpid(genuine, nullptr, 0);
        AuditToken::withholdPeerPidfdForTesting(false);
        GTEST_SKIP() << "the pid was taken by another process each time";
    }
    ASSERT_TRUE(testing::eventually([&] {
        std::error_code error;
        return fs::read_symlink("/proc/" + std::to_string(genuine) + "/exe", error) == fs::path(executable);
    }));
    gate.set_value();
    auto refused = notes_->waitFor("Refused a control connection from pid " + std::to_string(gone) + ": ");
    int status = 0;
    ::waitpid(genuine, &status, 0);  // its own request is served
    AuditToken::withholdPeerPidfdForTesting(false);
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, "Refused a control connection from pid " + std::to_string(gone) +
                            ": couldn't read the client's audit token (errno 3)");
    EXPECT_EQ(attacks_, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Ten peers whose executables carry a 16 MiB signature section connect at once, ahead of a
// genuine client: each is turned away by the cheap checks before its section is read.
TEST_F(ControlServerTest, PeersWithAHugeSignatureSectionDontHoldUpAGenuineClient) {
    const std::string executable = builtExecutable();
    if (!fs::exists(executable)) GTEST_SKIP() << "the Kelvory executable is not built";
    if (::access("/usr/bin/objcopy", X_OK) != 0) GTEST_SKIP() << "objcopy isn't installed to craft the peers";
    startWithTheRealCheck();
    const std::string section = home_ + "/section", crafted = home_ + "/crafted";
    {
        std::ofstream out(section);
        const std::string block(1 << 20, '[');
        for (int i = 0; i < 16; ++i) out << block;
    }
    const std::string command = "/usr/bin/objcopy --rename-section .kelvory_signature=.kelvory_old --add-section "
                                ".kelvory_signature=" + section + " " + KELVORY_SIGNED_FIXTURE + " " + crafted;
    ASSERT_EQ(std::system(command.c_str()), 0);

    auto timed = [&] {
        const auto start = std::chrono::steady_clock::now();
        auto run = runClient(executable, {"status"});
        EXPECT_EQ(run.status, 0) << run.output;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    const double alone = std::min(timed(), timed());

    std::promise<void> gate;
    queue_->async([opened = gate.get_future().share()] { opened.wait(); });
    std::vector<pid_t> peers;
    for (int i = 0; i < 10; ++i) {
        const char* argv[] = {crafted.c_str(), "connect", socketPath_.c_str(), nullptr};
        pid_t pid = -1;
        ASSERT_EQ(::posix_spawn(&pid, crafted.c_str(), nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
        peers.push_back(pid);
    }
    // The listening socket's backlog holds 8; the others wait in connect, ahead of the client too.
    EXPECT_TRUE(testing::eventually([&] {
        return std::count_if(peers.begin(), peers.end(), [](pid_t pid) { return testing::holdsConnectedSocket(pid); }) >=
               8;
    }));
    gate.set_value();
    const double behind = timed();
    for (pid_t pid : peers) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    std::printf("a genuine client alone: %.3f s; behind 10 peers with a 16 MiB signature section: %.3f s "
                "(delay %.3f s)\n",
                alone, behind, behind - alone);
    EXPECT_LT(behind - alone, 1.0);
    EXPECT_EQ(handled_, 3);
}

}  // namespace
}  // namespace kelvory
