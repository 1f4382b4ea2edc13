// A client of the fan helper for tests, signed as the application: sends one call and prints
// the reply's bytes. Exit 0 with a reply, 2 without one, 64 on a usage error.
//
// `keep-awake BEATS` is Keep Awake's lid-closed mode instead: BEATS sleep-disable requests 3 s
// apart on one connection, a line per reply, then the connection held open without further
// requests until the probe is killed.
//
// Two raw clients for load: `stall COUNT` connects once and writes COUNT heartbeat calls
// without ever reading a reply (a line "stalling" once the first is written); `hold COUNT`
// opens COUNT connections that each write one call and stay open (a line "held N" with the
// connections made). Both then wait until they are killed.
//
// `churn` changes the fans as the application does until it is killed: a speed for fan 0 or
// 1, now and then a fan or every fan back to macOS, a call every 20 to 200 ms.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <cstdio>
#include <random>
#include <cstdlib>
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

std::string heartbeatCall(std::uint64_t id) {
    return xpcFrame(XPCMessage{XPCMessage::Kind::call, id, std::string(FanHelperXPC::heartbeat),
                               {XPCData{R"({"protocolVersion":5})"}}});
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
    if (fd < 0 || !writeAll(fd, heartbeatCall(1))) std::_Exit(2);
    std::puts("stalling");
    std::fflush(stdout);
    for (long id = 2; id <= count; ++id)
        if (!writeAll(fd, heartbeatCall(static_cast<std::uint64_t>(id)))) break;  // the helper closed it
    waitToBeKilled();
}

[[noreturn]] void hold(long count) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    long held = 0;
    for (long i = 0; i < count; ++i) {
        const int fd = connectToHelper();
        if (fd < 0) continue;
        ++held;
        const auto call = heartbeatCall(1);
        (void)!::send(fd, call.data(), call.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    std::printf("held %ld\n", held);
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
