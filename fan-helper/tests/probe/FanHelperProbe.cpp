// A client of the fan helper for tests, signed as the application: sends one call and prints
// the reply's bytes. Exit 0 with a reply, 2 without one, 64 on a usage error.
//
// `keep-awake BEATS` is Keep Awake's lid-closed mode instead: BEATS sleep-disable requests 3 s
// apart on one connection, a line per reply, then the connection held open without further
// requests until the probe is killed.
//
// Two raw clients for load, which answer the helper's greeting as a client must (otherwise the
// helper just refuses them): `stall COUNT` connects once, reads the greeting and writes COUNT
// heartbeat calls without ever reading a reply (a line "stalling" once the first is written);
// `hold COUNT` opens COUNT connections and then, on each the helper greets, writes one call;
// all stay open (a line "held N greeted G": the connections made, and those greeted). Both
// then wait until they are killed.
//
// `churn` changes the fans as the application does until it is killed: a speed for fan 0 or
// 1, now and then a fan or every fan back to macOS, a call every 20 to 200 ms.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fan-helper/daemon/HelperListener.hpp"
#include "fan-helper/records/FanHelperIdentity.hpp"
#include "fan-helper/records/SleepDisableRecords.hpp"
#include "platform/dispatch/ChildProcess.hpp"
#include "platform/dispatch/SystemDispatch.hpp"
#include "platform/xpc/XPCConnection.hpp"
#include "simmac/Connection.hpp"

using namespace kelvory;

namespace {

int connectToHelper() {
    const auto path = xpcMachServiceSocketPath(FanHelperIdentity::machServiceName);
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) return -1;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string heartbeatCall(std::uint64_t id, const std::string& nonce) {
    return xpcFrame(XPCMessage{XPCMessage::Kind::call, id, std::string(FanHelperXPC::heartbeat),
                               {XPCData{R"({"protocolVersion":5})"}}, nonce});
}

// The nonce of the helper's greeting, read before `deadline`; none when the helper closes the
// connection (it refused it) or sends anything else.
std::optional<std::string> readGreeting(int fd, std::chrono::steady_clock::time_point deadline) {
    XPCFrameReader reader;
    for (;;) {
        auto body = reader.next();
        if (!body) return std::nullopt;
        if (*body) {
            auto message = decodeXPCMessage(**body);
            if (!message || message->kind != XPCMessage::Kind::hello) return std::nullopt;
            return std::move(message->nonce);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd waiting{fd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        std::array<char, 4096> buffer{};
        const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (received < 0 && errno == EINTR) continue;
        if (received <= 0) return std::nullopt;
        reader.feed(std::string_view(buffer.data(), static_cast<std::size_t>(received)));
    }
}

bool writeAll(int fd, const std::string& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t sent = ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        written += static_cast<std::size_t>(sent);
    }
    return true;
}

[[noreturn]] void waitToBeKilled() {
    for (;;) ::pause();
}

[[noreturn]] void stall(long count) {
    const int fd = connectToHelper();
    if (fd < 0) std::_Exit(2);
    const auto nonce = readGreeting(fd, std::chrono::steady_clock::now() + std::chrono::seconds(60));
    if (!nonce || !writeAll(fd, heartbeatCall(1, *nonce))) std::_Exit(2);
    std::puts("stalling");
    std::fflush(stdout);
    for (long id = 2; id <= count; ++id)
        if (!writeAll(fd, heartbeatCall(static_cast<std::uint64_t>(id), *nonce))) break;  // the helper closed it
    waitToBeKilled();
}

[[noreturn]] void hold(long count) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    // All connect first, as a flood would; the helper greets those it admits.
    std::vector<int> held;
    for (long i = 0; i < count; ++i)
        if (const int fd = connectToHelper(); fd >= 0) held.push_back(fd);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    long greeted = 0;
    for (const int fd : held) {
        const auto nonce = readGreeting(fd, deadline);
        if (!nonce) continue;
        ++greeted;
        const auto call = heartbeatCall(1, *nonce);
        (void)!::send(fd, call.data(), call.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    std::printf("held %zu greeted %ld\n", held.size(), greeted);
    std::fflush(stdout);
    waitToBeKilled();
}

}  // namespace

int main(int argc, char** argv) {
    ignoreSigpipe();
    std::vector<std::string> args(argv + 1, argv + argc);
    bool checkService = true;
    if (!args.empty() && args.front() == "--no-service-check") {
        checkService = false;
        args.erase(args.begin());
    }
    if (args.empty()) return 64;
    const std::string heartbeat = R"({"protocolVersion":5})";
    std::string method;
    XPCConnection::Values values;
    const auto& command = args[0];
    if (command == "stall" && args.size() == 2) stall(std::stol(args[1]));
    if (command == "hold" && args.size() == 2) hold(std::stol(args[1]));
    if (command == "speed" && args.size() == 3) {
        method = FanHelperXPC::setFanSpeed;
        values = {std::int64_t{std::stoll(args[1])}, std::stod(args[2])};
    } else if (command == "auto" && args.size() == 2) {
        method = FanHelperXPC::setFanAutomatic;
        values = {std::int64_t{std::stoll(args[1])}};
    } else if (command == "reset" && args.size() == 1) {
        method = FanHelperXPC::resetAllFans;
    } else if (command == "heartbeat" && args.size() == 1) {
        method = FanHelperXPC::heartbeat;
        values = {XPCData{heartbeat}};
    } else if (command == "restart" && args.size() == 1) {
        method = FanHelperXPC::restart;
    } else if (command == "keep-awake" && args.size() == 2) {
        method = FanHelperXPC::setSleepDisabled;
        values = {XPCData{SleepDisableRequest::encode(FanHelperIdentity::protocolVersion, true, "FanHelperProbe")}};
    } else if (command == "churn" && args.size() == 1) {
        method = FanHelperXPC::heartbeat;  // the first call; the loop below picks the others
        values = {XPCData{heartbeat}};
    } else if (command == "limit" && args.size() == 2) {
        method = FanHelperXPC::setFanLimit;
        values = {XPCData{args[1] == "off" ? std::string(R"({"protocolVersion":5})")
                                           : R"({"protocolVersion":5,"rpm":)" + args[1] + "}"}};
    } else {
        return 64;
    }

    XPCConnection::ClientOptions options;
    if (checkService) {
        options.requirement = FanHelperIdentity::helperRequirement();
        options.serviceUser = 0;
    }
    options.connectWait = 60;
    options.lookUp = [](const std::string& name) -> std::optional<std::string> {
        auto machine = simmac::Connection::open();
        if (!machine) return std::string("no simulated Mac");
        auto found = (*machine)->request({{"op", "daemon.lookup"}, {"name", name}});
        if (!found) return "launchd: " + found.error().message;
        return std::nullopt;
    };
    auto connection = XPCConnection::toMachService(FanHelperIdentity::machServiceName, options, SystemDispatch::shared());
    connection->resume();
    const auto call = [&] {
        auto reply = connection->callSync(method, values, 90);
        if (!reply || reply->empty() || !std::holds_alternative<XPCData>(reply->front())) {
            std::fputs("no reply\n", stderr);
            std::fflush(nullptr);
            std::_Exit(2);
        }
        const auto& bytes = std::get<XPCData>(reply->front()).bytes;
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(nullptr);
    };
    if (command == "churn") {
        std::mt19937 random(static_cast<unsigned>(::getpid()));
        for (;;) {
            const auto pick = random() % 10;
            const std::int64_t fan = random() % 2;
            if (pick < 7) {
                connection->callSync(FanHelperXPC::setFanSpeed, {fan, 2000.0 + 100.0 * (random() % 20)}, 10);
            } else if (pick < 9) {
                connection->callSync(FanHelperXPC::setFanAutomatic, {fan}, 10);
            } else {
                connection->callSync(FanHelperXPC::resetAllFans, {}, 10);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 180));
        }
    }
    if (command != "keep-awake") {
        call();
        std::_Exit(0);
    }
    const long beats = std::stol(args[1]);
    for (long beat = 0; beat < beats; ++beat) {
        if (beat > 0) std::this_thread::sleep_for(std::chrono::seconds(3));
        call();
    }
    for (;;) ::pause();
}
