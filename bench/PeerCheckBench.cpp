// A control peer's check as the server now runs it: on a pool thread, its outcome posted back
// to the server's queue, against the anchor of the same check called in place on the queue as
// it was before. Both check a connected socket whose peer is this process (refused by the
// cheap location check, as most strangers are). Prints both, the ratio, and the threads the
// pool holds once idle. Usage: bench_peer_check [rounds] (default 2000).

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "control/ControlPeer.hpp"
#include "platform/dispatch/SystemDispatch.hpp"
#include "platform/dispatch/WorkerPool.hpp"
#include "platform/security/SecCheckContext.hpp"

namespace kelvory {
namespace {

using Steady = std::chrono::steady_clock;

std::size_t threadsOfThisProcess() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int run(int rounds) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 1;
    const SecCheckContext context{std::filesystem::path("/nonexistent/Kelvory.app"), ::getuid()};
    auto check = [&] { return authorizeControlPeer(pair[0], std::chrono::system_clock::now(), ::getuid(), context); };
    auto queue = SystemDispatch::shared().makeSerialQueue("bench.control");
    WorkerPool pool("bench.checks", 16);
    const std::size_t idleThreads = threadsOfThisProcess();

    std::vector<double> inPlace, pooled;
    for (int round = 0; round < rounds; ++round) {
        {
            std::promise<void> done;
            const auto start = Steady::now();
            queue->async([&] {
                (void)check();
                done.set_value();
            });
            done.get_future().wait();
            inPlace.push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count());
        }
        {
            std::promise<void> done;
            const auto start = Steady::now();
            queue->async([&] {
                pool.submit([&] {
                    auto outcome = check();
                    queue->async([&done, refused = !outcome.has_value()] {
                        (void)refused;
                        done.set_value();
                    });
                });
            });
            done.get_future().wait();
            pooled.push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count());
        }
    }
    // The thread that lingers for more work has ended a second after the last check.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const double anchor = median(inPlace), measured = median(pooled);
    std::printf("peer check, %d rounds (p50)\n", rounds);
    std::printf("  anchor: called in place on the queue      %8.1f µs\n", anchor);
    std::printf("  on a pool thread, outcome posted back     %8.1f µs\n", measured);
    std::printf("  ratio                                     %8.2fx\n", measured / anchor);
    std::printf("  threads 1.5 s after the last check: %zu (before the first: %zu)\n", threadsOfThisProcess(),
                idleThreads);
    ::close(pair[0]);
    ::close(pair[1]);
    return 0;
}

}  // namespace
}  // namespace kelvory

int main(int argc, char** argv) { return kelvory::run(argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000); }
