// Starts `simmac serve` on a temporary socket and drives it through the client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/testing/SimmacServer.hpp"
#include "platform/testing/SocketTesting.hpp"
#include "simmac/BinaryFrame.hpp"
#include "simmac/Connection.hpp"
#include "simmac/ReplyLine.hpp"

namespace kelvory::simmac {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The next newline-ended JSON line from a socket, keeping what came after it in pending; null at its end.
json serverTestsNextJsonLine(int fd, std::string& pending) {
    // A line left over from an earlier receive is returned without touching the socket, because
    // the loop runs only while pending holds no newline.
    char buffer[4096];
    while (pending.find('\n') == std::string::npos) {
        const auto n = ::recv(fd, buffer, sizeof(buffer), 0);
        // Both a closed peer (0) and a receive error (-1) end here, and any unfinished line stays
        // in pending. Callers tell this case apart by the null value.
        if (n <= 0) return json();
        pending.append(buffer, static_cast<std::size_t>(n));
    }
    const auto end = pending.find('\n');
    auto line = json::parse(pending.substr(0, end));
    // The newline goes with the line. If it stayed, the next call would find it at index 0 and try
    // to parse an empty string, which throws.
    pending.erase(0, end + 1);
    return line;
}

const std::string kSimmac = std::string(KELVORY_BUILD_DIR) + "/bin/simmac";

// Gives each test its own running server and one connected client. SetUp starts the server, copies
// its folder and socket path, and then connects; TearDown undoes this in the opposite order and
// also checks that the server ended properly. Tests speak to the server through ask() on client_,
// through tool() as a separate process, or through connectRaw() when they need control of the
// bytes.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping returns from SetUp at once, but gtest still runs TearDown. socket_ is still
        // empty then, which is what TearDown looks at. The same holds when the start below fails.
        if (!testing::SimmacServer::isBuilt()) GTEST_SKIP() << "simmac is not built at " << kSimmac;
        ASSERT_TRUE(server_.start()) << "simmac did not start listening at " << server_.socket();
        folder_ = server_.folder();
        socket_ = server_.socket();
        // Tries for about a minute, 6000 times 10 ms, and stops at the first connection that
        // opens, so a slow machine delays the test instead of failing it.
        for (int i = 0; i < 6000 && !client_; ++i) {
            if (auto opened = Connection::open(socket_)) client_ = std::move(*opened);
            else std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(client_) << "simmac did not answer at " << socket_;
    }

    // A plain stream connection to simmac, as a peer that speaks the wire itself; -1 when it fails.
    int connectRaw() const {
        // Close-on-exec keeps this descriptor out of the processes that tool() starts. A copy held
        // there would keep the connection open after the test closes its own.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address was zeroed and one byte is held back, so the path stays null-terminated even
        // when it fills the field. A longer path would be cut short.
        std::strncpy(address.sun_path, socket_.c_str(), sizeof(address.sun_path) - 1);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return fd;
        if (fd >= 0) ::close(fd);
        return -1;
    }

    void TearDown() override {
        // The client lets go of its connection before the server is told to stop. Subscriptions
        // are locals of the test bodies, so they are already gone by now.
        client_.reset();
        // An empty path means SetUp ended before the server was up, so there is no exit status or
        // socket file to check.
        if (socket_.empty()) return;
        EXPECT_EQ(server_.stop(), 0) << "simmac did not end cleanly";
        EXPECT_FALSE(fs::exists(socket_)) << "the socket file stays behind";
    }

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed
    // request is therefore recorded, the test goes on, and the caller gets null, so a lookup in
    // the result may fail a second time.
    json ask(MachineAccess& access, const json& request) {
        auto reply = access.request(request);
        EXPECT_TRUE(reply.has_value()) << request.dump() << ": " << (reply ? "" : reply.error().message);
        return reply.value_or(json(nullptr));
    }
    json ask(const json& request) { return ask(*client_, request); }

    // Names the shown items from left to right. Hidden items have a null frame and are left out,
    // so an index into the result counts shown items and shifts when one is hidden.
    std::vector<std::string> order() {
        std::vector<std::string> names;
        const auto bar = ask({{"op", "statusbar"}});
        for (const auto& item : bar["items"])
            if (!item["frame"].is_null()) names.push_back(item["autosaveName"]);
        return names;
    }

    // Runs the tool against this server; returns its exit status and output.
    std::pair<int, std::string> tool(const std::string& arguments) {
        // The command goes through the shell, so arguments may carry their own quotes, as the JSON
        // requests do. Error output is merged into the returned text so that tests can match
        // messages as well as results.
        const auto command = kSimmac + " --socket " + socket_ + " " + arguments + " 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        std::string output;
        char buffer[4096];
        while (auto n = std::fread(buffer, 1, sizeof(buffer), pipe)) output.append(buffer, n);
        // pclose waits for the tool to exit, so by the time this returns the tool's own connection
        // to the server is closed too.
        const int status = ::pclose(pipe);
        return {WEXITSTATUS(status), output};
    }

    testing::SimmacServer server_;
    std::string folder_;
    // Also serves as the sign that SetUp got as far as a running server; see TearDown.
    std::string socket_;
    std::unique_ptr<Connection> client_;
};

// Walks the bar from its right end. The last item must end at 1512, and each item before it must
// end exactly where its right neighbour begins, so a gap or an overlap fails the comparison.
// Inserting each name at the front turns the backward walk into left-to-right order again.
TEST_F(ServerTest, ListsTheProfileItemsWithFramesThatFollowTheRule) {
    const auto bar = ask({{"op", "statusbar"}});
    double right = 1512;
    std::vector<std::string> names;
    for (auto item = bar["items"].rbegin(); item != bar["items"].rend(); ++item) {
        ASSERT_FALSE((*item)["frame"].is_null());
        EXPECT_DOUBLE_EQ((*item)["frame"]["x"].get<double>() + (*item)["frame"]["width"].get<double>(), right);
        right = (*item)["frame"]["x"];
        names.insert(names.begin(), (*item)["autosaveName"].get<std::string>());
    }
    EXPECT_THAT(names, ::testing::ElementsAre("main", "counter", "weather", "Item-0", "WiFi", "Battery", "BentoBox", "Clock"));
}

TEST_F(ServerTest, APreferredPositionChangeMovesTheItemOnHideAndShow) {
    // The write alone changes nothing on screen: Battery keeps index 5 of main, counter, weather,
    // Item-0, WiFi, Battery, BentoBox, Clock. The stored position counts once the item is hidden
    // and shown again.
    ask({{"op", "defaults.write"}, {"domain", "com.apple.controlcenter"}, {"key", "NSStatusItem Preferred Position Battery"}, {"value", 1000}});
    EXPECT_EQ(order()[5], "Battery") << "nothing moves while the item is shown";
    const json item = {{"bundleIdentifier", "com.apple.controlcenter"}, {"autosaveName", "Battery"}};
    auto set = [&](bool visible) {
        // Works on a copy, so the shared item keeps just the two identifying fields and each call
        // sets its own op and visible.
        json r = item;
        r["op"] = "statusitem.set";
        r["visible"] = visible;
        return ask(r);
    };
    EXPECT_TRUE(set(false)["frame"].is_null());
    // Battery is now leftmost, so its x is the right edge less the widths of all eight items, its
    // own included: 1512 - 371 = 1141.
    EXPECT_EQ(set(true)["frame"]["x"], 1512.0 - 128 - 37 - 28 - 26 - 50 - 24 - 28 - 50);
    EXPECT_EQ(order().front(), "Battery");
}

// A posted request is done before anything asked after it is answered, and its reply reaches no
// one: the next request gets its own.
TEST_F(ServerTest, PostedRequestsTakeEffectInOrderAndTheirRepliesAreDropped) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client_->post({{"op", "clock.set"}, {"by", 5}}));
    // Three posts of 5 must add up to 15 here. If a dropped reply were handed to this request
    // instead, it would hold the result of a clock.set.
    auto state = client_->request({{"op", "clock.state"}});
    ASSERT_TRUE(state) << state.error().message;
    EXPECT_EQ((*state)["adjustment"], 15);
    // A refused post goes unseen too, and the connection goes on.
    ASSERT_TRUE(client_->post({{"op", "no.such.op"}}));
    // The error reply to the refused post must not surface as this request's answer, and the
    // adjustment must still be 15.
    auto again = client_->request({{"op", "clock.state"}});
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ((*again)["adjustment"], 15);
}

TEST_F(ServerTest, AClientThatMakesAnItemAndDisconnectsLosesIt) {
    std::mutex mutex;
    std::condition_variable changed;
    int changes = 0;
    // Declared after the mutex, the condition variable and the counter that its callback uses.
    // Locals are destroyed in reverse order, so the subscription goes first and the callback's
    // references stay valid for as long as it exists.
    auto subscription = client_->subscribe("statusbar.changed", [&](const json&) {
        std::lock_guard lock(mutex);
        ++changes;
        changed.notify_all();
    });
    // Another process says hello, makes an item and exits.
    auto [status, output] = tool(R"(request '{"op":"hello","bundleIdentifier":"com.pomerind.kelvory","name":"Kelvory"}' )"
                                 R"('{"op":"statusitem.create","autosaveName":"kelvory.buttons","length":24}')");
    ASSERT_EQ(status, 0) << output;
    EXPECT_THAT(output, ::testing::HasSubstr("\"autosaveName\": \"kelvory.buttons\""));
    std::unique_lock lock(mutex);
    // Making the item is one change and losing it on disconnect is another, so at least two must
    // arrive. The predicate also covers events that came before this wait began.
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return changes >= 2; }));
    // order() makes a request, and the callback needs this mutex. Holding it across the request
    // could block event delivery while the reply is awaited.
    lock.unlock();
    for (const auto& name : order()) EXPECT_NE(name, "kelvory.buttons");
    // macOS saved the spot it chose in the process's own defaults file.
    std::ifstream file(folder_ + "/Library/Preferences/com.pomerind.kelvory.json");
    // With exceptions turned off, a missing or broken file parses to a discarded value.
    // is_object() is then false and the expectation fails in the ordinary way.
    const auto saved = json::parse(file, nullptr, false);
    EXPECT_TRUE(saved.is_object() && saved.contains("NSStatusItem Preferred Position kelvory.buttons"));
}

TEST_F(ServerTest, ItemsBelongToThePeersRealProcess) {
    // The request carries no process id, yet the item's owner must be this test process.
    const auto item = ask({{"op", "statusitem.create"}, {"length", 10}});
    EXPECT_EQ(item["owner"], ::getpid());
    const auto me = ask({{"op", "app.get"}, {"pid", ::getpid()}});
    // On Linux /proc/self/exe links to the running program, here the test binary, so the server
    // must have found the path of the real process behind the connection.
    EXPECT_EQ(me["executablePath"], fs::read_symlink("/proc/self/exe").string());
}

// Eight threads share one connection and make 25 rounds each, so 200 rounds must come out right. A
// round counts only if both replies fit their questions: the item reply must name Clock, and the
// app reply must carry the pid asked for, which alternates between 4200101 and 4200102. A reply
// handed to the wrong thread lowers the count.
TEST_F(ServerTest, RequestsFromManyThreadsGetTheirOwnReplies) {
    std::vector<std::thread> threads;
    std::atomic<int> right{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                const std::string text = std::to_string(t) + ":" + std::to_string(i);
                auto reply = client_->request({{"op", "statusitem.get"}, {"item", 1}, {"tag", text}});
                auto echo = client_->request({{"op", "app.get"}, {"pid", 4200101 + (i % 2)}});
                if (reply && (*reply)["autosaveName"] == "Clock" && echo && (*echo)["pid"] == 4200101 + (i % 2)) ++right;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(right.load(), 200);
}

TEST_F(ServerTest, AWindowSurfaceTravelsOverTheSocketAndStrayDescriptorsCostOnlyTheirSender) {
    ask({{"op", "hello"}, {"bundleIdentifier", "com.example.surface"}, {"name", "Surface"}});
    const int window = ask({{"op", "window.open"}, {"style", json::array()},
                            {"frame", {{"x", 10}, {"y", 10}, {"width", 8}, {"height", 8}}}})["number"];
    // Sealing has to be allowed when the memory file is made; without that flag the F_ADD_SEALS
    // call below fails.
    const int fd = ::memfd_create("surface", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    ASSERT_GE(fd, 0);
    // 8 by 8 pixels of 4 bytes make 256 bytes. The size must be set before the seals go on,
    // because a file sealed against growing can no longer be extended.
    ASSERT_EQ(::ftruncate(fd, 8 * 8 * 4), 0);
    // These two seals fix the size, so whoever maps the file cannot have pages cut away beneath
    // it. Writing is still allowed, and the pixels are filled in afterwards.
    ASSERT_EQ(::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
    const std::vector<std::uint32_t> green(64, 0xff00ff00);
    ASSERT_EQ(::pwrite(fd, green.data(), green.size() * 4, 0), static_cast<ssize_t>(green.size() * 4));
    // The stride is in bytes per row: 8 pixels times 4 bytes is 32.
    auto attached = client_->requestPassing({{"op", "window.surface"}, {"window", window}, {"width", 8}, {"height", 8},
                                             {"stride", 32}, {"scale", 1}},
                                            fd);
    ASSERT_TRUE(attached.has_value()) << attached.error().message;
    ::close(fd);
    const auto contents = ask({{"op", "screen.contents"}});
    EXPECT_TRUE(contents["windows"].contains(std::to_string(window))) << "the surface became the window's picture";
    // The damaged rectangle covers the whole window, so the count is 8 times 8, or 64 pixels.
    EXPECT_EQ(ask({{"op", "window.damage"}, {"window", window}, {"rects", {{0, 0, 8, 8}}}})["pixels"], 64);

    // A client that sends descriptors no request takes is cut off; simmac serves on.
    const int raw = connectRaw();
    ASSERT_GE(raw, 0);
    int stray[8];
    for (int& d : stray) d = ::memfd_create("stray", MFD_CLOEXEC);
    // The buffer is aligned for the header it will hold. CMSG_SPACE counts the padding after the
    // descriptors, while cmsg_len below uses CMSG_LEN, which leaves that padding out.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(stray))] = {};
    // A stream socket on Linux needs at least one ordinary byte to carry descriptors along. A lone
    // space with no newline completes no request that could claim them.
    char byte = ' ';
    iovec io{&byte, 1};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(stray));
    std::memcpy(CMSG_DATA(c), stray, sizeof(stray));
    // The result counts ordinary bytes, not descriptors, so success is 1. MSG_NOSIGNAL makes a
    // closed peer show up as an error here instead of killing the test with SIGPIPE.
    ASSERT_EQ(::sendmsg(raw, &message, MSG_NOSIGNAL), 1);
    char answer;
    // Blocks until the server acts; 0 means that it closed the connection without sending a reply.
    EXPECT_EQ(::recv(raw, &answer, 1, 0), 0) << "the sender was cut off";
    ::close(raw);
    // Passing a descriptor gives the receiver a duplicate, so the test still owns its eight and
    // closes them itself.
    for (int d : stray) ::close(d);
    EXPECT_EQ(ask({{"op", "ping"}})["pong"], true);
}

TEST_F(ServerTest, RefusalsAndAMissingServerGiveClearErrors) {
    // The server is reached but does not know the operation, which must give the kind refused. The
    // second half has no server at the path and must give notRunning, so callers can tell the two
    // apart.
    auto refused = client_->request({{"op", "teleport"}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, SimmacError::Kind::refused);
    EXPECT_THAT(refused.error().message, ::testing::HasSubstr("teleport"));

    auto missing = Connection::open(folder_ + "/nothing.sock");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, SimmacError::Kind::notRunning);
    EXPECT_THAT(missing.error().message, ::testing::HasSubstr("simmac is not running at " + folder_ + "/nothing.sock"));
}

TEST_F(ServerTest, ToolShowsMovesAndDraws) {
    auto [status, output] = tool("show menubar --json");
    ASSERT_EQ(status, 0) << output;
    // Error output is merged in by tool(), so this parse also shows that the tool prints nothing
    // besides the JSON.
    EXPECT_EQ(json::parse(output)["items"].size(), 8u);

    std::tie(status, output) = tool("statusitem move weather 1");
    EXPECT_EQ(status, 0) << output;
    // Index 5 counts from the left, so weather has moved right from index 2, past Item-0, WiFi and
    // Battery.
    EXPECT_EQ(order()[5], "weather");

    const auto png = folder_ + "/bar.png";
    std::tie(status, output) = tool("screenshot --out " + png);
    ASSERT_EQ(status, 0) << output;
    std::ifstream in(png, std::ios::binary);
    char signature[8] = {};
    in.read(signature, 8);
    // A PNG file starts with one non-text byte followed by these three letters, hence the offset
    // of 1. The array starts zeroed, so a missing or empty file fails the comparison.
    EXPECT_EQ(std::string(signature + 1, 3), "PNG");

    std::tie(status, output) = tool("statusitem fly");
    // The tool exits with 64 when it cannot make sense of the command line. It exits with 1 when
    // the command is well formed but cannot be carried out, as with the unknown item below.
    EXPECT_EQ(status, 64) << output;
    std::tie(status, output) = tool("statusitem hide nosuchitem");
    EXPECT_EQ(status, 1);
    EXPECT_THAT(output, ::testing::HasSubstr("no status item named “nosuchitem”"));
}

TEST_F(ServerTest, ToolSetsBehavioursAndShowsTheAccessibilityTree) {
    // One command sets several behaviours, each taking its own number of values: misses-focus
    // takes none, raises-itself takes one (0.25) and frame-offset takes two (-2 and 1).
    auto [status, output] = tool("app Finder behave misses-focus raises-itself 0.25 frame-offset -2 1");
    ASSERT_EQ(status, 0) << output;
    std::tie(status, output) = tool("app com.example.weatherbar behave hangs");
    ASSERT_EQ(status, 0) << output;
    std::tie(status, output) = tool("show ax --app Finder --json");
    ASSERT_EQ(status, 0) << output;
    const auto finder = json::parse(output)["applications"][0];
    EXPECT_EQ(finder["behaviour"]["missesFocus"], true);
    EXPECT_EQ(finder["behaviour"]["raisesItselfAfter"], 0.25);
    EXPECT_EQ(finder["behaviour"]["frameOffset"], json::array({-2.0, 1.0}));
    EXPECT_EQ(finder["windows"][0]["title"], "Downloads");

    std::tie(status, output) = tool("show ax");
    ASSERT_EQ(status, 0) << output;
    // The app was told to hang above, yet the tree still lists it with its pid and a mark.
    EXPECT_THAT(output, ::testing::HasSubstr("AXApplication “Weather Bar” pid 4200104 com.example.weatherbar [hangs]"));
    EXPECT_THAT(output, ::testing::HasSubstr("AXMenuBarItem"));

    std::tie(status, output) = tool("app Finder behave normal");
    EXPECT_EQ(status, 0) << output;
    std::tie(status, output) = tool("app Finder behave flies");
    EXPECT_EQ(status, 64) << output;
    // The behaviour is known but its value is not a number, which counts as a usage error just
    // like the unknown word above. An unknown application is a failure with status 1.
    std::tie(status, output) = tool("app Finder behave raises-itself soon");
    EXPECT_EQ(status, 64) << output;
    std::tie(status, output) = tool("app Nobody behave hangs");
    EXPECT_EQ(status, 1);
    EXPECT_THAT(output, ::testing::HasSubstr("no running application “Nobody”"));
}

TEST_F(ServerTest, OpeningARealBundleStartsItsExecutableWhichFindsSimmac) {
    const auto bundle = folder_ + "/Foo.app";
    fs::create_directories(bundle + "/Contents/MacOS");
    const auto executable = bundle + "/Contents/MacOS/Foo";
    {
        // The inner block closes the script before it is launched. Until then its text may still
        // sit in the stream's buffer, and Linux refuses to execute a file that is open for
        // writing.
        std::ofstream script(executable);
        // The script passes no --socket option, so the tool has to find this test's server by
        // itself. exec replaces the shell with the tool, which keeps the process id that the
        // launch started.
        script << "#!/bin/sh\nexec " << kSimmac << " request '{\"op\":\"hello\",\"bundleIdentifier\":\"com.example.foo\",\"name\":\"Foo\"}' >/dev/null\n";
    }
    // A newly written file has no execute permission, so it is added here.
    fs::permissions(executable, fs::perms::owner_all);

    std::mutex mutex;
    std::condition_variable heard;
    std::vector<std::string> launched;
    auto subscription = client_->subscribe("app.launched", [&](const json& e) {
        std::lock_guard lock(mutex);
        launched.push_back(e.value("bundleIdentifier", ""));
        heard.notify_all();
    });
    const auto reply = ask({{"op", "app.launch"}, {"bundlePath", bundle}});
    EXPECT_GT(reply["pid"].get<int>(), 0);
    std::unique_lock lock(mutex);
    // Waits for the first launch event of any app; the next check then looks for the bundle that
    // the script announced.
    EXPECT_TRUE(heard.wait_for(lock, std::chrono::seconds(5), [&] { return !launched.empty(); }));
    EXPECT_THAT(launched, ::testing::Contains("com.example.foo"));
}

// What a relaunch runs: the machine's own open command, built beside simmac.
TEST_F(ServerTest, NamesItsOpenCommand) {
    const auto reply = ask({{"op", "system.openCommand"}});
    EXPECT_EQ(reply.value("path", ""), (fs::path(kSimmac).parent_path() / "open").string());
}

TEST_F(ServerTest, ASecondServerOnTheSameSocketIsRefused) {
    // tool() passes this server's own socket path, so the second server competes for an address
    // already in use. It must give up with status 1, and the ping shows that the first one still
    // answers.
    auto [status, output] = tool("serve");
    EXPECT_EQ(status, 1);
    EXPECT_THAT(output, ::testing::HasSubstr("already running"));
    EXPECT_TRUE(ask({{"op", "ping"}})["pong"].get<bool>());
}

TEST_F(ServerTest, GarbageOnTheWireGetsAnErrorAndTheConnectionLives) {
    int fd = connectRaw();
    ASSERT_GE(fd, 0);
    // Three lines go out in one send, so the server has to split them itself: text that is not
    // JSON, JSON that is not an object, and a proper request. The id 7 must come back with the
    // third reply.
    const std::string lines = "this is not json\n[1,2]\n{\"id\":7,\"op\":\"ping\"}\n";
    ASSERT_EQ(::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL), static_cast<ssize_t>(lines.size()));
    std::string received;
    char buffer[1024];
    // Replies may arrive in pieces or joined together, so the loop counts newlines instead of
    // receives. If the server hung up early, the receive would return 0 and fail the test.
    while (std::count(received.begin(), received.end(), '\n') < 3) {
        const auto n = ::recv(fd, buffer, sizeof(buffer), 0);
        ASSERT_GT(n, 0);
        received.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::istringstream replies(received);
    std::string line;
    std::vector<json> parsed;
    while (std::getline(replies, line)) parsed.push_back(json::parse(line));
    ASSERT_EQ(parsed.size(), 3u);
    EXPECT_FALSE(parsed[0]["ok"].get<bool>());
    EXPECT_FALSE(parsed[1]["ok"].get<bool>());
    EXPECT_EQ(parsed[2], (json{{"id", 7}, {"ok", true}, {"result", {{"pong", true}}}}));
}

// Requests while events stream in, from many threads: each reply reaches its asker, every event
// its subscriber, and once the askers stop, events still arrive (the background reader took
// the socket back).
TEST_F(ServerTest, EventsKeepArrivingWhileThreadsAskAndAfterTheyStop) {
    // Events are caused over a second connection, so the subscriber's own connection carries just
    // its requests, their replies and the events.
    auto other = Connection::open(socket_);
    ASSERT_TRUE(other.has_value());
    std::mutex mutex;
    std::condition_variable arrived;
    std::set<std::string> urls;
    auto subscription = client_->subscribe("url.opened", [&](const json& event) {
        std::lock_guard lock(mutex);
        urls.insert(event.value("url", ""));
        arrived.notify_all();
    });
    ask({{"op", "ping"}});  // the subscription is in place
    std::atomic<int> right{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // Thread and round together pick the app, so threads in the same round ask for
                // different ones: with i = 2, thread 0 asks for 4200101 and thread 1 for 4200102.
                // A mixed-up reply is then likely to show. Four threads of 50 rounds must give
                // 200.
                auto reply = client_->request({{"op", "app.get"}, {"pid", 4200101 + ((t + i) % 2)}});
                if (reply && (*reply)["pid"] == 4200101 + ((t + i) % 2)) ++right;
            }
        });
    for (int i = 0; i < 40; ++i) ask(**other, {{"op", "url.open"}, {"url", "https://example.com/" + std::to_string(i)}});
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(right.load(), 200);
    ask(**other, {{"op", "url.open"}, {"url", "https://example.com/after"}});
    std::unique_lock lock(mutex);
    // The 40 addresses opened during the load and the one opened after it are all different, so
    // the set must reach 41. A repeated event would not raise the count and so could not hide a
    // lost one.
    EXPECT_TRUE(arrived.wait_for(lock, std::chrono::seconds(30), [&] { return urls.size() == 41; }))
        << "events that arrived: " << urls.size();
    EXPECT_TRUE(urls.contains("https://example.com/after"));
}

// Binary frames share the socket with JSON lines: answered, refused and unknown kinds each get
// their frame back in order, and a frame that claims too much costs only its sender.
TEST_F(ServerTest, BinaryFramesAndLinesShareTheSocket) {
    auto connect = [&] {
        const int fd = connectRaw();
        EXPECT_GE(fd, 0);
        return fd;
    };
    auto frame = [](std::uint8_t kind, std::uint32_t id, std::vector<std::uint8_t> payload) {
        BinaryFrame f;
        f.kind = kind;
        f.id = id;
        f.payload = std::move(payload);
        return f.encoded();
    };
    int fd = connect();
    // Three messages in one send: a binary call that will be refused, a JSON ping, and a frame of
    // a kind the server does not know. The ids 1, 2 and 3 tie each answer to its message.
    const std::string wire = frame(binary::smcCall, 1, {1, 0}) + "{\"id\":2,\"op\":\"ping\"}\n" + frame(99, 3, {});
    ASSERT_EQ(::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wire.size()));
    std::string received;
    std::vector<BinaryFrame> frames;
    std::vector<json> lines;
    char buffer[1024];
    while (frames.size() + lines.size() < 3) {
        const auto n = ::recv(fd, buffer, sizeof(buffer), 0);
        ASSERT_GT(n, 0);
        received.append(buffer, static_cast<std::size_t>(n));
        // Takes whole messages off the front until what is left is incomplete. Each pass looks at
        // the first bytes to decide between a frame and a line. With no progress the remaining
        // bytes stay for the next receive.
        for (bool progress = true; progress && !received.empty();) {
            progress = false;
            std::size_t used = 0;
            bool tooLong = false;
            if (BinaryFrame::startsFrame(received)) {
                if (auto f = BinaryFrame::decoding(received, used, tooLong)) frames.push_back(std::move(*f)), progress = true;
            } else if (auto end = received.find('\n'); end != std::string::npos) {
                lines.push_back(json::parse(received.substr(0, end)));
                used = end + 1;
                progress = true;
            }
            // Runs on every pass, so it relies on used being 0 when nothing was taken; erasing 0
            // bytes leaves an unfinished message in place.
            received.erase(0, used);
        }
    }
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].id, 1u);
    EXPECT_EQ(frames[0].status, BinaryFrame::refused);
    EXPECT_THAT(std::string(frames[0].payload.begin(), frames[0].payload.end()), ::testing::HasSubstr("connection and selector"));
    EXPECT_EQ(lines.at(0), (json{{"id", 2}, {"ok", true}, {"result", {{"pong", true}}}}));
    EXPECT_EQ(frames[1].id, 3u);
    EXPECT_EQ(frames[1].status, BinaryFrame::unknownKind);

    // A frame beyond the limit ends that connection; the server and other clients go on.
    std::string huge = frame(binary::smcCall, 4, {});
    // Overwrites the length in the header of an empty frame with one more than the limit. No
    // payload follows, so the server has to judge the claimed length alone; if it waited for the
    // rest, the receive below would block.
    BinaryFrame::put32(huge, 8, BinaryFrame::maximumPayload + 1);
    ASSERT_EQ(::send(fd, huge.data(), huge.size(), MSG_NOSIGNAL), static_cast<ssize_t>(huge.size()));
    EXPECT_EQ(::recv(fd, buffer, sizeof(buffer), 0), 0) << "the connection stays open";
    ::close(fd);
    EXPECT_TRUE(ask({{"op", "ping"}})["pong"].get<bool>());
}

// A peer that gives simmac an eventfd is woken through it for each event, once the event's
// bytes can be read, and never for a reply to its own requests; without a descriptor the
// request is refused.
TEST_F(ServerTest, APeersWakeIsSignalledForEventsAndNotForReplies) {
    int fd = connectRaw();
    ASSERT_GE(fd, 0);
    std::string pending;
    auto nextLine = [&] { return serverTestsNextJsonLine(fd, pending); };
    auto sendLine = [&](const json& message) {
        const auto line = message.dump() + "\n";
        ASSERT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    };
    // Non-blocking, so the read in signalled() cannot hang if the counter is already back at zero.
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(wake, 0);
    // Waits up to waitMs for the wake; 0 means look once and return. Reading resets the eventfd's
    // counter, so each call tells whether a signal came since the last successful one.
    auto signalled = [&](int waitMs) {
        pollfd entry{wake, POLLIN, 0};
        if (::poll(&entry, 1, waitMs) != 1) return false;
        std::uint64_t count = 0;
        return ::read(wake, &count, sizeof count) == sizeof count && count > 0;
    };

    sendLine({{"id", 1}, {"op", "events.wake"}});
    // The fallback is true so that a reply without an ok field fails this check. The subscription
    // below falls back to false for the same reason.
    EXPECT_FALSE(nextLine().value("ok", true)) << "taken without a descriptor";
    const auto offer = json{{"id", 2}, {"op", "events.wake"}, {"passes", true}}.dump() + "\n";
    // The line and the descriptor travel together, and the line's passes field announces the
    // descriptor. The request with id 1 had neither and was refused.
    ASSERT_EQ(testing::sendWithDescriptor(fd, offer, wake), static_cast<ssize_t>(offer.size()));
    EXPECT_EQ(nextLine(), (json{{"id", 2}, {"ok", true}, {"result", json::object()}}));
    sendLine({{"id", 3}, {"op", "subscribe"}, {"events", {"url.opened"}}});
    EXPECT_TRUE(nextLine().value("ok", false));
    // Twenty pings, ids 4 to 23, are each answered before the next is sent. If replies signalled
    // the wake, the check after the loop would find it set.
    for (int id = 4; id < 24; ++id) {
        sendLine({{"id", id}, {"op", "ping"}});
        EXPECT_EQ(nextLine()["id"], id);
    }
    EXPECT_FALSE(signalled(0)) << "a reply signalled the wake";

    // The event comes from the fixture's client, so for the raw peer it is not a reply to anything
    // it asked.
    ask({{"op", "url.open"}, {"url", "https://example.com/woken"}});
    ASSERT_TRUE(signalled(30000)) << "the event never signalled the wake";
    // Already there, without waiting for more.
    char buffer[4096];
    // Reads without waiting, so a wake sent before the event's bytes were in the socket leaves
    // pending without a newline and fails the check below. Once the line is complete, nextLine()
    // returns it from pending.
    for (ssize_t n; pending.find('\n') == std::string::npos && (n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0;)
        pending.append(buffer, static_cast<std::size_t>(n));
    ASSERT_NE(pending.find('\n'), std::string::npos) << "signalled before the event could be read";
    EXPECT_EQ(nextLine().value("url", ""), "https://example.com/woken");
    ::close(fd);
    ::close(wake);
}

// A listener that accepts and never answers, to see the client give up.
TEST(ConnectionTest, ARequestNobodyAnswersTimesOutAndAClosedPeerFailsRequests) {
    char folder[] = "/tmp/simmac-test-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, which is why folder is a writable
    // array and not a pointer to a literal.
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/silent.sock";
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // Once the socket listens, the kernel completes connections into its queue. That lets the
    // client open on this same thread before accept is called.
    ASSERT_EQ(::listen(listener, 1), 0);

    auto client = Connection::open(path);
    ASSERT_TRUE(client.has_value());
    int peer = ::accept(listener, nullptr, nullptr);
    auto late = (*client)->request({{"op", "ping"}}, 0.05);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().kind, SimmacError::Kind::timeout);
    EXPECT_EQ(late.error().message, "simmac did not answer “ping” within 0.05 s");

    ::close(peer);
    // The limit of 5 s is far longer than needed: the error must be closed and not timeout, so the
    // client has to notice the hang-up itself. The next request must fail as well.
    auto cut = (*client)->request({{"op", "ping"}}, 5);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().kind, SimmacError::Kind::closed);
    EXPECT_FALSE((*client)->request({{"op", "ping"}}).has_value());
    client->reset();
    ::close(listener);
    fs::remove_all(folder);
}

// The process's own trust is asked of simmac once and kept until simmac says permissions
// changed: a peer that answers each request by hand sees the second check never arrive, and
// the check after a change arrive again.
TEST(ConnectionTest, TrustIsKeptUntilPermissionsChange) {
    char folder[] = "/tmp/simmac-test-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/hand.sock";
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    auto client = Connection::open(path);
    ASSERT_TRUE(client.has_value());
    int peer = ::accept(listener, nullptr, nullptr);

    // The peer's side: the next request line, and an answer to it.
    std::string pending;
    // This reads peer and pending without a lock, so just one thread may use it at a time. The
    // test joins each answering thread before it reads a request itself.
    auto nextRequest = [&] { return serverTestsNextJsonLine(peer, pending); };
    auto answer = [&](const json& request, const json& result) {
        const auto line = json{{"id", request["id"]}, {"ok", true}, {"result", result}}.dump() + "\n";
        ASSERT_EQ(::send(peer, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    };
    auto serve = [&](bool trusted) {
        // trusted is copied because the thread outlives this call's parameter. The helpers are
        // taken by reference and belong to the test, which joins the thread before they go.
        return std::thread([&, trusted] {
            for (json request = nextRequest(); !request.is_null(); request = nextRequest()) {
                if (request["op"] == "subscribe") answer(request, {{"events", request["events"]}});
                // Answering one trust check ends the thread, so any later one that reaches the
                // peer gets no answer. Subscriptions that come first are confirmed and the loop
                // goes on.
                if (request["op"] == "ax.trusted") return answer(request, {{"trusted", trusted}});
            }
        });
    };

    auto first = serve(false);
    auto trusted = (*client)->request({{"op", "ax.trusted"}});
    first.join();
    ASSERT_TRUE(trusted.has_value()) << trusted.error().message;
    EXPECT_EQ(*trusted, (json{{"trusted", false}}));
    // Nobody answers now: the kept answer comes back all the same.
    for (int i = 0; i < 3; ++i) EXPECT_EQ((*client)->request({{"op", "ax.trusted"}}, 0.2), (json{{"trusted", false}}));
    // With the prompt the system must be asked.
    EXPECT_FALSE((*client)->request({{"op", "ax.trusted"}, {"prompt", true}}, 0.2).has_value());
    (void)nextRequest();

    // The unanswered prompt request has just been read off the socket. Left there, it would be the
    // first trust check the second thread sees; that thread would answer it and end, and the real
    // check would get nothing.
    const std::string changed = json{{"event", "permission.changed"}, {"executable", "*"}, {"name", "accessibility"}}.dump() + "\n";
    ASSERT_EQ(::send(peer, changed.data(), changed.size(), MSG_NOSIGNAL), static_cast<ssize_t>(changed.size()));
    // The change was written to the socket before the check below is made, so the client must act
    // on it first: it has to drop the kept false and ask again to get true.
    auto second = serve(true);
    EXPECT_EQ((*client)->request({{"op", "ax.trusted"}}), (json{{"trusted", true}}));
    second.join();

    client->reset();
    ::close(peer);
    ::close(listener);
    fs::remove_all(folder);
}

// A reply the reader drops unread is known by the id at its front; anything else is parsed.
TEST(ReplyLineTest, OnlyALineThatStartsWithAWholeIdGivesOne) {
    const std::vector<std::pair<std::string_view, std::optional<std::int64_t>>> lines{
        {R"({"id":12,"ok":true,"result":{"events":["app.launched"]}})", 12},
        {R"({"id":7})", 7},
        {R"({"code":3,"error":"no such item","id":9,"ok":false})", std::nullopt},
        {R"({"event":"screens.changed","id":4})", std::nullopt},
        {R"({"id":1.5,"ok":true})", std::nullopt},
        {R"({"id":99999999999999999999,"ok":true})", std::nullopt},
        {R"({"id": 3,"ok":true})", std::nullopt},
        {R"({"id":)", std::nullopt},
        {R"({"id":42)", std::nullopt},
    };
    // The refused cases each break one rule: another key comes first, the number is a fraction, it
    // exceeds 64 bits, a space precedes it, or the text stops early. A line ending right after 42
    // is refused because more digits could have followed, as in 421.
    for (const auto& [line, id] : lines) EXPECT_EQ(leadingReplyID(line), id) << line;
}

}  // namespace
}  // namespace kelvory::simmac

namespace kelvory::simmac {
namespace {

TEST_F(ServerTest, LaunchdStartsADaemonOnLookupWithACleanEnvironmentAndStopsItOnUnregister) {
    const auto bundle = folder_ + "/Helper.app";
    fs::create_directories(bundle + "/Contents/MacOS");
    fs::create_directories(bundle + "/Contents/Library/LaunchDaemons");
    const auto program = bundle + "/Contents/MacOS/Helper";
    const auto envFile = folder_ + "/daemon-env.txt";
    {
        std::ofstream script(program);
        // The environment is written under a temporary name and then renamed, so once envFile
        // exists it is complete. exec makes sleep take over the shell's process id, so the pid
        // returned by the lookup stays that of the running daemon.
        script << "#!/bin/sh\nenv > " << envFile << ".part\nmv " << envFile << ".part " << envFile << "\nexec sleep 30\n";
        // The stream is a temporary that is destroyed at the end of the statement, so the file is
        // written and closed before registration reads it.
        std::ofstream(bundle + "/Contents/Library/LaunchDaemons/helper.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
               "<key>Label</key><string>com.example.helper</string>\n"
               "<key>BundleProgram</key><string>Contents/MacOS/Helper</string>\n"
               "<key>MachServices</key><dict><key>com.example.helper.xpc</key><true/></dict>\n</dict>\n</plist>\n";
    }
    fs::permissions(program, fs::perms::owner_all);
    const json plist = {{"plist", "helper.plist"}, {"bundlePath", bundle}};
    auto with = [&](const char* op) {
        json r = plist;
        r["op"] = op;
        return r;
    };
    ask(with("daemon.register"));
    ask(with("daemon.approve"));
    EXPECT_FALSE(fs::exists(envFile)) << "nothing runs before a client asks";

    // The first lookup of the Mach service name is what starts the program, and its reply carries
    // the new process id.
    const int pid = ask({{"op", "daemon.lookup"}, {"name", "com.example.helper.xpc"}})["pid"].get<int>();
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 6000 && !fs::exists(envFile); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(envFile);
    std::set<std::string> names;
    // Each line is split at its first equals sign, so a value may contain more of them. Lines
    // without one are skipped.
    for (std::string line; std::getline(in, line);)
        if (auto eq = line.find('='); eq != std::string::npos) {
            names.insert(line.substr(0, eq));
            if (line.starts_with("SIMMAC_SOCKET=")) {
                EXPECT_EQ(line, "SIMMAC_SOCKET=" + socket_);
            }
            if (line.starts_with("HOME=")) {
                EXPECT_NE(line, "HOME=" + folder_) << "the caller's home does not leak in";
            }
        }
    // The shell adds PWD (and may add SHLVL, _); nothing else comes from simmac's own environment.
    for (const auto* shell : {"PWD", "SHLVL", "_", "OLDPWD"}) names.erase(shell);
    // The whole set is compared, so one extra variable passed on from the server's environment
    // fails the test just as a missing one does.
    EXPECT_EQ(names, (std::set<std::string>{"HOME", "PATH", "SIMMAC_SOCKET", "XPC_SERVICE_NAME"}));
    // This asks by the plist's label instead of its service name and must get the same pid, so no
    // second process was started.
    EXPECT_EQ(ask({{"op", "daemon.lookup"}, {"name", "com.example.helper"}})["pid"], pid) << "started once";

    ask(with("daemon.unregister"));
    bool ended = false;
    for (int i = 0; i < 6000 && !ended; ++i) {
        // Signal 0 delivers nothing and only tests whether the process exists. An exited process
        // that its parent has not yet collected still counts as existing, so this turns true after
        // it has been reaped.
        ended = ::kill(pid, 0) != 0;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended) << "the daemon still runs after unregister";
}

TEST_F(ServerTest, ToolSleepWaitsForTheAllowanceAndRebootsTheMac) {
    // A process that allows sleep only after a moment's work, as the fan helper does.
    const auto registration = ask({{"op", "power.register"}})["registration"];
    auto subscription = client_->subscribe("power.message", [&](const json& message) {
        // Messages for other registrations or of other types are ignored; only the one that needs
        // an answer is allowed, using the argument it came with.
        if (message["registration"] != registration || message["type"] != 0xE0000280u) return;
        // The delay means that the tool's sleep command has to wait for the allowance. The
        // allowance is then sent from inside the callback, on the same connection that delivered
        // the message.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        (void)client_->request({{"op", "power.allow"}, {"registration", registration}, {"argument", message["argument"]}});
    });
    auto [status, output] = tool("sleep");
    ASSERT_EQ(status, 0) << output;
    auto state = json::parse(output);
    EXPECT_EQ(state["phase"], "asleep");
    // The allowance came about 100 ms late but still in time, so the sleep must not be recorded as
    // one that ran out of patience.
    EXPECT_EQ(state["lastSleep"]["timedOut"], false);
    EXPECT_TRUE(state["lastSleep"]["snapshots"].contains("smc"));
    std::tie(status, output) = tool("wake --dark");
    EXPECT_EQ(json::parse(output)["phase"], "darkWake");
    std::tie(status, output) = tool("reboot");
    EXPECT_EQ(json::parse(output)["boots"], 2);
    std::tie(status, output) = tool("power wrangler off");
    EXPECT_EQ(json::parse(output)["displayWrangler"], false);
    // The word is neither on nor off, so the tool treats it as a usage error.
    std::tie(status, output) = tool("power registration maybe");
    EXPECT_EQ(status, 64) << output;
    std::tie(status, output) = tool("power sleep-disabled on");  // the power settings keep their words
    EXPECT_EQ(status, 0) << output;
}

}  // namespace
}  // namespace kelvory::simmac
