// One Servers discovery pass over the real process table, beside `ss -ltnup` listing the same
// machine's listeners, with 1 000 listening sockets of this process open during both.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "servers/ServersDiscovery.hpp"

extern char** environ;

namespace {

constexpr int listenerCount = 1000;

// The listeners live for the whole run.
std::vector<int>& listeners() {
    // Opened once, by whichever benchmark calls first; the later calls get the same sockets, so
    // both measure against the same load.
    static std::vector<int> sockets = [] {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        // The 64 spare descriptors are for what else the process has open. A soft limit of 1024 is
        // below 1064 and is raised to 1256, or to the hard limit if that is lower.
        if (limit.rlim_cur < listenerCount + 64) {
            limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, listenerCount + 256);
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        std::vector<int> fds;
        for (int i = 0; i < listenerCount; ++i) {
            // Close-on-exec keeps the spawned ss from inheriting the listeners and holding them as
            // well.
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            // The port stays 0, so the kernel picks a free one for each socket.
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
                std::fprintf(stderr, "couldn't open listener %d\n", i);
                // Ending here means that no figure is ever taken with fewer listeners than
                // intended.
                std::exit(1);
            }
            fds.push_back(fd);
        }
        return fds;
    }();
    return sockets;
}

void BM_ServersDiscoveryPass(benchmark::State& state) {
    listeners();
    kelvory::ServersDiscovery discovery;
    // Read once, outside the timed loop, so its cost isn't part of a pass.
    const auto range = discovery.ephemeralPortRange();
    std::size_t found = 0;
    for (auto _ : state) {
        auto candidates = discovery.listProcesses(static_cast<std::uint32_t>(::getuid()), range);
        // Starts again on each pass, so the counter shows the last pass's listeners and not a sum
        // over all iterations.
        found = 0;
        for (const auto& candidate : candidates) found += candidate.process.listeners.size();
        benchmark::DoNotOptimize(candidates);
    }
    state.counters["listeners"] = static_cast<double>(found);
}
BENCHMARK(BM_ServersDiscoveryPass)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SsListeners(benchmark::State& state) {
    listeners();
    const char* argv[] = {"ss", "-ltnup", nullptr};
    // Set up once and reused by each spawn; ss's output is dropped, so no terminal or file slows
    // it.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        pid_t pid = -1;
        if (::posix_spawnp(&pid, "ss", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
            state.SkipWithError("ss isn't installed");
            // SkipWithError doesn't leave the loop by itself; after the break the file actions are
            // still destroyed.
            break;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
}
// Real time matters here: the work happens in the child, while this process mostly waits and uses
// little CPU time.
BENCHMARK(BM_SsListeners)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
