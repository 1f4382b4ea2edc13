// `Kelvory --ctl status` against the least a client can do (KelvoryBareClient: connect, send,
// receive, in C), both run as processes against the same running Kelvory in the same run,
// alternating: wall time of each round trip and the client's own CPU time (user + system),
// and the ratio of the two. Usage: bench_control_round_trip [rounds] (default 200).
//
// It runs a private simulated Mac and a copy of the build's bundle in a temporary folder, with
// the bare client placed inside the copy and signed as Kelvory, so the control service lets both
// in and does the same work for each.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "control/ControlReply.hpp"
#include "control/ControlRequest.hpp"
#include "control/ControlSocket.hpp"
#include "platform/testing/ProcessTesting.hpp"

namespace kelvory {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Run {
    int status = -1;
    double wall = 0;  // seconds
    double cpu = 0;   // seconds of the child's user and system time
};

// Runs a command to its end with its output in `output` (its errors dropped); the child's own
// resource use.
Run timed(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
          const fs::path& output) {
    auto argv = testing::process_detail::pointersTo(arguments);
    auto envp = testing::process_detail::pointersTo(environment);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    Run run;
    const auto start = Clock::now();
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return run;
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    run.wall = std::chrono::duration<double>(Clock::now() - start).count();
    run.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const auto index = std::size_t(fraction * double(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

struct Summary {
    double median, p90, mean;
};

Summary summarise(const std::vector<double>& values) {
    return {percentile(values, 0.5), percentile(values, 0.9),
            std::accumulate(values.begin(), values.end(), 0.0) / double(values.size())};
}

// The shared objects a process of this executable maps at start, as the dynamic loader lists them.
int loadedObjects(const std::string& executable, std::vector<std::string> environment, const fs::path& output) {
    environment.push_back("LD_TRACE_LOADED_OBJECTS=1");
    testing::runToEnd({executable, "--ctl", "status"}, environment, output, true);
    int count = 0;
    for (const char c : testing::fileContents(output)) count += c == '\n';
    return count;
}

int runBench(int rounds) {
    testing::TestHome place("kelvory-bench");
    if (!place.isReady()) {
        std::fputs("bench: couldn't make a temporary folder\n", stderr);
        return 1;
    }
    const fs::path bundle = place.root() / "Kelvory.app";
    fs::copy(fs::path(KELVORY_BUILD_DIR) / "Kelvory.app", bundle,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const std::string kelvory = (bundle / "Contents/MacOS/Kelvory").string();
    const std::string bare = (bundle / "Contents/MacOS/KelvoryBareClient").string();
    fs::copy_file(BARE_CLIENT_PATH, bare);
    fs::permissions(bare, fs::perms(0755));
    const fs::path output = place.root() / "output";

    ::setenv("HOME", place.home().c_str(), 1);
    const std::string socket = controlSocketPath();
    const std::string request = *ControlRequest{kControlProtocolVersion, {"status"}, false}.encoded();

    testing::TestChild simmac({testing::simmacPath(), "serve", "--socket", place.socket()}, place.environment,
                              place.root() / "simmac-output");
    if (!testing::eventually([&] { return place.ask({{"op", "ping"}}).has_value(); }, std::chrono::seconds(60))) {
        std::fputs("bench: simmac never served\n", stderr);
        return 1;
    }
    testing::runToEnd({testing::buildDir() + "/bin/defaults", "write", "com.pomerind.kelvory",
                       "allowControlFromTerminal", "-bool", "YES"},
                      place.environment, output);
    testing::TestChild app({kelvory}, place.environment, place.root() / "kelvory-output");
    Run probe;
    if (!testing::eventually([&] { return (probe = timed({kelvory, "--ctl", "status"}, place.environment, output)).status == 0; },
                             std::chrono::seconds(60))) {
        std::fprintf(stderr, "bench: Kelvory never answered --ctl status (last status %d)\n", probe.status);
        return 1;
    }
    // The bare client must be let in too, or it would time a refusal.
    const Run bareProbe = timed({bare, socket, request}, place.environment, output);
    auto reply = ControlReply::decoding(testing::fileContents(output));
    if (bareProbe.status != 0 || !reply || !reply->ok) {
        std::fprintf(stderr, "bench: the bare client wasn't answered (status %d): %s\n", bareProbe.status,
                     testing::fileContents(output).c_str());
        return 1;
    }

    std::vector<double> kelvoryWall, kelvoryCPU, bareWall, bareCPU;
    const int warmup = std::max(5, rounds / 10);
    for (int round = 0; round < warmup + rounds; ++round) {
        // Alternate which goes first, so neither always finds the server just woken.
        for (int turn = 0; turn < 2; ++turn) {
            const bool ctl = (round + turn) % 2 == 0;
            const Run run = ctl ? timed({kelvory, "--ctl", "status"}, place.environment, output)
                                : timed({bare, socket, request}, place.environment, output);
            if (run.status != 0) {
                std::fprintf(stderr, "bench: %s exited %d\n", ctl ? "Kelvory --ctl status" : "the bare client",
                             run.status);
                return 1;
            }
            if (round < warmup) continue;
            (ctl ? kelvoryWall : bareWall).push_back(run.wall * 1e3);
            (ctl ? kelvoryCPU : bareCPU).push_back(run.cpu * 1e3);
        }
    }
    const int kelvoryObjects = loadedObjects(kelvory, place.environment, output);
    const int bareObjects = loadedObjects(bare, place.environment, output);

    ::kill(app.pid(), SIGTERM);
    app.waitForExit(std::chrono::seconds(30));
    ::kill(simmac.pid(), SIGTERM);
    simmac.waitForExit(std::chrono::seconds(30));

    const Summary kw = summarise(kelvoryWall), bw = summarise(bareWall);
    const Summary kc = summarise(kelvoryCPU), bc = summarise(bareCPU);
    std::printf("control round trip, %d rounds after %d warm-up, build %s\n", rounds, warmup, KELVORY_BUILD_TYPE);
    std::printf("%-22s %10s %10s %10s %12s %8s\n", "", "wall p50", "wall p90", "wall mean", "client CPU", "objects");
    std::printf("%-22s %8.2fms %8.2fms %8.2fms %10.2fms %8d\n", "Kelvory --ctl status", kw.median, kw.p90, kw.mean,
                kc.median, kelvoryObjects);
    std::printf("%-22s %8.2fms %8.2fms %8.2fms %10.2fms %8d\n", "bare C client", bw.median, bw.p90, bw.mean,
                bc.median, bareObjects);
    std::printf("ratio (p50)            wall %.2fx   client CPU %.2fx\n", kw.median / bw.median,
                bc.median > 0 ? kc.median / bc.median : 0.0);
    return 0;
}

}  // namespace
}  // namespace kelvory

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    return kelvory::runBench(rounds);
}
