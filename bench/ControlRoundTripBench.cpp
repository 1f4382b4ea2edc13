// `Kelvory --ctl status` against the least a client can do (KelvoryBareClient: connect, send,
// answer the challenge, receive, in C), both run as processes against the same running Kelvory
// in the same run, alternating: wall time of each round trip and the client's own CPU time (user
// + system), and the ratio of the two. The bare client also asks a canned server that gives the
// same reply bytes with no work (CannedControlServer): the difference of the two bare round trips
// is the time the application spends serving `status`.
// Usage: bench_control_round_trip [rounds] (default 200).
//
// It runs a private simulated Mac and a copy of the build's bundle in a temporary folder, with
// the bare client placed inside the copy and signed as Kelvory, so the control service lets both
// in and does the same work for each.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/CannedControlServer.hpp"
#include "bench/ProcessTiming.hpp"
#include "control/ControlReply.hpp"
#include "control/ControlRequest.hpp"
#include "control/ControlSocket.hpp"
#include "bench/BenchMac.hpp"
#include "platform/testing/ProcessTesting.hpp"

namespace kelvory {
namespace {

namespace fs = std::filesystem;
using bench::Run;
using bench::summarise;
using bench::Summary;
using bench::timed;

// The shared objects a process of this executable maps at start, as the dynamic loader lists them.
int loadedObjects(const std::string& executable, std::vector<std::string> environment, const fs::path& output) {
    environment.push_back("LD_TRACE_LOADED_OBJECTS=1");
    testing::runToEnd({executable, "--ctl", "status"}, environment, output, true);
    int count = 0;
    for (const char c : testing::fileContents(output)) count += c == '\n';
    return count;
}

int runBench(int rounds) {
    bench::BenchMac mac("kelvory-bench");
    if (!mac.start()) return 1;
    auto& place = mac.place;
    const fs::path output = mac.output;
    const std::string kelvory = mac.kelvory;
    const std::string bare = mac.placeInBundle(BARE_CLIENT_PATH);
    ::setenv("HOME", place.home().c_str(), 1);
    const std::string socket = controlSocketPath();
    const std::string request = *ControlRequest{kControlProtocolVersion, {"status"}, false}.encoded();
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

    // The same reply bytes from a server that does nothing else.
    const std::string cannedSocket = (place.root() / "canned.sock").string();
    bench::CannedControlServer canned(cannedSocket, testing::fileContents(output));
    if (!canned.isListening()) {
        std::fputs("bench: the canned server couldn't listen\n", stderr);
        return 1;
    }

    std::vector<double> kelvoryWall, kelvoryCPU, bareWall, bareCPU, cannedWall;
    const int warmup = std::max(5, rounds / 10);
    for (int round = 0; round < warmup + rounds; ++round) {
        // Rotate which goes first, so none always finds the server just woken.
        for (int turn = 0; turn < 3; ++turn) {
            const int who = (round + turn) % 3;
            const Run run = who == 0   ? timed({kelvory, "--ctl", "status"}, place.environment, output)
                            : who == 1 ? timed({bare, socket, request}, place.environment, output)
                                       : timed({bare, cannedSocket, request}, place.environment, output);
            if (run.status != 0) {
                std::fprintf(stderr, "bench: %s exited %d\n",
                             who == 0 ? "Kelvory --ctl status" : who == 1 ? "the bare client" : "the bare client (canned)",
                             run.status);
                return 1;
            }
            if (round < warmup) continue;
            if (who == 0) {
                kelvoryWall.push_back(run.wall * 1e3);
                kelvoryCPU.push_back(run.cpu * 1e3);
            } else if (who == 1) {
                bareWall.push_back(run.wall * 1e3);
                bareCPU.push_back(run.cpu * 1e3);
            } else {
                cannedWall.push_back(run.wall * 1e3);
            }
        }
    }
    const int kelvoryObjects = loadedObjects(kelvory, place.environment, output);
    const int bareObjects = loadedObjects(bare, place.environment, output);

    ::kill(app.pid(), SIGTERM);
    app.waitForExit(std::chrono::seconds(30));
    mac.stop();

    const Summary kw = summarise(kelvoryWall), bw = summarise(bareWall);
    const Summary kc = summarise(kelvoryCPU), bc = summarise(bareCPU);
    const Summary cw = summarise(cannedWall);
    std::printf("control round trip, %d rounds after %d warm-up, build %s\n", rounds, warmup, KELVORY_BUILD_TYPE);
    std::printf("%-22s %10s %10s %10s %12s %8s\n", "", "wall p50", "wall p90", "wall mean", "client CPU", "objects");
    std::printf("%-22s %8.2fms %8.2fms %8.2fms %10.2fms %8d\n", "Kelvory --ctl status", kw.median, kw.p90, kw.mean,
                kc.median, kelvoryObjects);
    std::printf("%-22s %8.2fms %8.2fms %8.2fms %10.2fms %8d\n", "bare C client", bw.median, bw.p90, bw.mean,
                bc.median, bareObjects);
    std::printf("%-22s %8.2fms %8.2fms %8.2fms\n", "bare C client, canned", cw.median, cw.p90, cw.mean);
    std::printf("ratio (p50)            wall %.2fx   client CPU %.2fx   (goal: 1.2x, 1.5x)\n", kw.median / bw.median,
                bc.median > 0 ? kc.median / bc.median : 0.0);
    std::printf("serving status in the application (p50): %.2fms = bare to Kelvory %.2fms - bare to canned %.2fms "
                "(ratio %.2fx; goal: 1 ms)\n",
                bw.median - cw.median, bw.median, cw.median, cw.median > 0 ? bw.median / cw.median : 0.0);
    return 0;
}

}  // namespace
}  // namespace kelvory

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    return kelvory::runBench(rounds);
}
