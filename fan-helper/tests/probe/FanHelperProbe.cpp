// A client of the fan helper for tests, signed as the application: sends one call and prints
// the reply's bytes. Exit 0 with a reply, 2 without one, 64 on a usage error.
//
// `keep-awake BEATS` is Keep Awake's lid-closed mode instead: BEATS sleep-disable requests 3 s
// apart on one connection, a line per reply, then the connection held open without further
// requests until the probe is killed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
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
