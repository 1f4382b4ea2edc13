// One SMC read through simmac against the floor of any request over a Unix socket: a bare echo
// of the same size between this process and a child (blocking send and receive, nothing else).
// The read goes the way the Fans utility's goes: SMCConnection over the AppleSMC user client over
// the process's simmac connection, its key information already cached, so each read is one
// smc.call. `ping` shows the cost of the request path alone. Prints p50 and p99 of each, the
// anchor and the ratio (goal: smc.call ≤ 1.5× the echo at p50 and p99).
// Usage: bench_simmac_request [rounds] (default 20000).
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/iokit/AppleSMCClient.hpp"
#include "platform/iokit/SimmacSMCTransport.hpp"
#include "platform/testing/SimmacServer.hpp"
#include "simmac/Connection.hpp"
#include "smc/SMCConnection.hpp"
#include "smc/SMCKey.hpp"

using namespace kelvory;
using Steady = std::chrono::steady_clock;

namespace {

struct Spread {
    double p50 = 0;
    double p99 = 0;
};

Spread measure(int rounds, const std::function<bool()>& once) {
    for (int i = 0; i < rounds / 10; ++i)
        if (!once()) return {};
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(rounds));
    for (int i = 0; i < rounds; ++i) {
        const auto start = Steady::now();
        if (!once()) return {};
        micros.push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    auto at = [&](double fraction) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(micros.size())))]; };
    return {at(0.50), at(0.99)};
}

bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const auto n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool receiveAll(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const auto n = ::recv(fd, data, size, 0);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The echo: a child that sends back every message of `size` bytes it gets.
Spread echo(int rounds, std::size_t size) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pair[0]);
        std::vector<char> buffer(size);
        while (receiveAll(pair[1], buffer.data(), size) && sendAll(pair[1], buffer.data(), size)) {}
        ::_exit(0);
    }
    ::close(pair[1]);
    std::vector<char> message(size, 'x');
    message.back() = '\n';
    std::vector<char> answer(size);
    const auto spread = measure(rounds, [&] { return sendAll(pair[0], message.data(), size) && receiveAll(pair[0], answer.data(), size); });
    ::close(pair[0]);
    ::waitpid(child, nullptr, 0);
    return spread;
}

void line(const char* name, Spread value, Spread anchor) {
    std::printf("%-10s p50 %7.1f µs (anchor %6.1f, ratio %.2f)   p99 %7.1f µs (anchor %6.1f, ratio %.2f)\n", name,
                value.p50, anchor.p50, value.p50 / anchor.p50, value.p99, anchor.p99, value.p99 / anchor.p99);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
    testing::SimmacServer server;
    if (!server.start()) return std::fputs("bench: simmac never served\n", stderr), 1;
    auto opened = simmac::Connection::open(server.socket());
    if (!opened) return std::fputs("bench: no connection\n", stderr), 1;
    std::shared_ptr<simmac::MachineAccess> machine(std::move(*opened));
    auto client = std::make_shared<AppleSMCClient>(std::make_shared<SimmacSMCTransport>(machine));
    auto smc = SMCConnection::open(client);
    if (!smc) return std::fputs("bench: the SMC didn't open\n", stderr), 1;
    const SMCKey key = FanKey::actual(0);
    if (!(*smc)->read(key)) return std::fputs("bench: F0Ac didn't read\n", stderr), 1;

    // The echo carries as many bytes as an smc.call request line in JSON.
    const std::size_t size = nlohmann::json{{"op", "smc.call"}, {"connection", 1}, {"selector", 2}, {"id", 1000},
                                            {"block", std::string(108, 'A')}}.dump().size() + 1;
    const Spread anchor = echo(rounds, size);
    const Spread smcCall = measure(rounds, [&] { return (*smc)->read(key).has_value(); });
    const Spread ping = measure(rounds, [&] { return machine->request({{"op", "ping"}}).has_value(); });
    const Spread echoAgain = echo(rounds, size);
    const Spread floor{std::min(anchor.p50, echoAgain.p50), std::min(anchor.p99, echoAgain.p99)};

    std::printf("simmac requests, %d rounds each; anchor: a bare Unix-socket echo of %zu bytes (goal: smc.call ≤ 1.50)\n",
                rounds, size);
    line("smc.call", smcCall, floor);
    line("ping", ping, floor);
    return 0;
}
