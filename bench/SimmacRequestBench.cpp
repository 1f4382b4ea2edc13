// One SMC read through simmac against the floor of any request over a Unix socket: a bare echo
// of the same size between this process and a child (blocking send and receive, nothing else).
// The read goes the way the Fans utility's goes: SMCConnection over the AppleSMC user client over
// the process's simmac connection, its key information already cached, so each read is one
// smc.call. `ping` shows the cost of the request path alone. Prints p50 and p99 of each, the
// anchor and the ratio (goal: smc.call ≤ 1.5× the echo at p50 and p99).
//
// The three are measured in turns of short blocks, so a spike of the machine's load falls on
// all of them alike rather than on whichever ran then; each block starts with two untimed calls.
//
// Where each side runs decides the figure more than the request does: a reply that must wake an
// idle core costs tens of microseconds on a virtual machine, one to a process on the same core a
// few. Left alone the scheduler keeps a forked echo beside its parent and puts simmac elsewhere,
// so the anchor and the value would be timed in different placements. With simmac its own, the
// bench places both peers alike, on another core than itself and then on its own core, and
// prints each placement's figures.
// Usage: bench_simmac_request [rounds] [--socket PATH] [--only smc]
//   rounds: of each (default 40000); --socket: a simmac already serving there instead of one of
//   its own; --only smc: the SMC reads alone, nothing printed (to count what one costs under a
//   profiler or strace).
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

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

Spread spreadOf(std::vector<double>& micros) {
    if (micros.empty()) return {};
    std::sort(micros.begin(), micros.end());
    auto at = [&](double fraction) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(micros.size())))]; };
    return {at(0.50), at(0.99)};
}

// Times `count` calls of `once` into `micros`, after two untimed ones: the other side has sat idle
// through the other kinds' blocks, and its first wake-up says more about the machine's load than
// about the request (it falls on each kind alike). False when one failed.
template <typename Once>
bool timeBlock(int count, std::vector<double>& micros, Once&& once) {
    for (int i = 0; i < 2; ++i)
        if (!once()) return false;
    for (int i = 0; i < count; ++i) {
        const auto start = Steady::now();
        if (!once()) return false;
        micros.push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count());
    }
    return true;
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

// The echo: a child that sends back every message of `size` bytes it gets, for as long as the
// socket stays open.
struct Echo {
    int fd = -1;
    pid_t child = -1;
    std::vector<char> message, answer;

    explicit Echo(std::size_t size) : message(size, 'x'), answer(size) {
        message.back() = '\n';
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
        child = ::fork();
        if (child == 0) {
            ::close(pair[0]);
            std::vector<char> buffer(size);
            while (receiveAll(pair[1], buffer.data(), size) && sendAll(pair[1], buffer.data(), size)) {}
            ::_exit(0);
        }
        ::close(pair[1]);
        fd = pair[0];
    }
    ~Echo() {
        if (fd >= 0) ::close(fd);
        if (child > 0) ::waitpid(child, nullptr, 0);
    }
    bool once() { return sendAll(fd, message.data(), message.size()) && receiveAll(fd, answer.data(), answer.size()); }
};

// Every thread of process `pid` (0: this one) to run on `cpu` alone; false when one couldn't be moved.
bool pinProcess(pid_t pid, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    const std::string tasks = pid == 0 ? "/proc/self/task" : "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    bool all = true;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        const auto tid = static_cast<pid_t>(std::atoi(task.path().filename().c_str()));
        all = ::sched_setaffinity(tid, sizeof set, &set) == 0 && all;
    }
    return !error && all;
}

// The first two cores this process may run on; none when it may run on one only.
std::optional<std::pair<int, int>> twoCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
    std::vector<int> cores;
    for (int cpu = 0; cpu < CPU_SETSIZE && cores.size() < 2; ++cpu)
        if (CPU_ISSET(cpu, &set)) cores.push_back(cpu);
    if (cores.size() < 2) return std::nullopt;
    return std::pair{cores[0], cores[1]};
}

void line(const char* name, Spread value, Spread anchor) {
    std::printf("%-10s p50 %7.1f µs (anchor %6.1f, ratio %.2f)   p99 %7.1f µs (anchor %6.1f, ratio %.2f)\n", name,
                value.p50, anchor.p50, value.p50 / anchor.p50, value.p99, anchor.p99, value.p99 / anchor.p99);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 40000;
    std::string socket;
    bool smcOnly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--socket" && i + 1 < argc) socket = argv[++i];
        else if (arg == "--only" && i + 1 < argc && std::strcmp(argv[i + 1], "smc") == 0) smcOnly = true, ++i;
        else rounds = std::max(100, std::atoi(arg.c_str()));
    }
    testing::SimmacServer server;
    if (socket.empty()) {
        if (!server.start()) return std::fputs("bench: simmac never served\n", stderr), 1;
        socket = server.socket();
    }
    auto opened = simmac::Connection::open(socket);
    if (!opened) return std::fputs("bench: no connection\n", stderr), 1;
    std::shared_ptr<simmac::MachineAccess> machine(std::move(*opened));
    auto client = std::make_shared<AppleSMCClient>(std::make_shared<SimmacSMCTransport>(machine));
    auto smc = SMCConnection::open(client);
    if (!smc) return std::fputs("bench: the SMC didn't open\n", stderr), 1;
    const SMCKey key = FanKey::actual(0);
    if (!(*smc)->read(key)) return std::fputs("bench: F0Ac didn't read\n", stderr), 1;
    auto smcRead = [&] { return (*smc)->read(key).has_value(); };
    if (smcOnly) {
        for (int i = 0; i < rounds; ++i)
            if (!smcRead()) return std::fputs("bench: F0Ac didn't read\n", stderr), 1;
        return 0;
    }

    // The echo carries as many bytes as an smc.call request line in JSON.
    const std::size_t size = nlohmann::json{{"op", "smc.call"}, {"connection", 1}, {"selector", 2}, {"id", 1000},
                                            {"block", std::string(108, 'A')}}.dump().size() + 1;
    Echo echo(size);
    if (echo.fd < 0) return std::fputs("bench: no echo\n", stderr), 1;
    auto ping = [&] { return machine->request({{"op", "ping"}}).has_value(); };

    // Each placement: where the two peers run (none: where the scheduler puts them) and its name.
    struct Placement {
        std::optional<int> self, peers;
        std::string name;
    };
    std::vector<Placement> placements;
    const auto cores = server.pid() > 0 ? twoCores() : std::nullopt;
    if (cores) {
        placements.push_back({cores->first, cores->second,
                              fmt::format("both peers on core {}, the bench on core {}", cores->second, cores->first)});
        placements.push_back({cores->first, cores->first, fmt::format("all on core {}", cores->first)});
    } else {
        placements.push_back({std::nullopt, std::nullopt, "where the scheduler puts them"});
    }

    std::printf("simmac requests, %d rounds each in turns of 50; anchor: a bare Unix-socket echo of %zu bytes (goal: "
                "smc.call ≤ 1.50)\n",
                rounds, size);
    for (const auto& placement : placements) {
        if (placement.self && !(pinProcess(0, *placement.self) && pinProcess(server.pid(), *placement.peers) &&
                                pinProcess(echo.child, *placement.peers)))
            return std::fputs("bench: couldn't place the processes on their cores\n", stderr), 1;
        // Warm-up, then blocks of each in turn.
        std::vector<double> ignored;
        if (!timeBlock(rounds / 10, ignored, [&] { return echo.once(); }) || !timeBlock(rounds / 10, ignored, smcRead) ||
            !timeBlock(rounds / 10, ignored, ping))
            return std::fputs("bench: a warm-up request failed\n", stderr), 1;
        constexpr int block = 50;
        std::vector<double> echoes, reads, pings;
        for (auto* v : {&echoes, &reads, &pings}) v->reserve(static_cast<std::size_t>(rounds));
        for (int done = 0; done < rounds; done += block) {
            const int count = std::min(block, rounds - done);
            if (!timeBlock(count, echoes, [&] { return echo.once(); }) || !timeBlock(count, reads, smcRead) ||
                !timeBlock(count, pings, ping))
                return std::fputs("bench: a request failed\n", stderr), 1;
        }
        const Spread anchor = spreadOf(echoes);
        std::printf("%s:\n", placement.name.c_str());
        line("smc.call", spreadOf(reads), anchor);
        line("ping", spreadOf(pings), anchor);
    }
    return 0;
}
