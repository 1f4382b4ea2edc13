// How soon a starting Kelvory answers its first `--ctl status`, against the floor of a process
// that only loads the application library (KelvoryLoadLibraryOnly), in the same run. Each round
// starts the application in a private simulated Mac with control from Terminal on, asks with the
// bare client (signed as Kelvory, inside the bundle) until a reply comes, then quits it.
// Prints the anchor, the value and their ratio (goal: 3x).
// Usage: bench_startup [rounds] (default 20).

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/ProcessTiming.hpp"
#include "control/ControlReply.hpp"
#include "control/ControlRequest.hpp"
#include "control/ControlSocket.hpp"
#include "bench/BenchMac.hpp"
#include "platform/testing/ProcessTesting.hpp"

namespace kelvory {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int runBench(int rounds) {
    // A short name: the control socket's path lies deep inside and a Unix socket's is short.
    bench::BenchMac mac("kelvory-boot");
    if (!mac.start()) return 1;
    auto& place = mac.place;
    const fs::path bundle = mac.bundle, output = mac.output;
    const std::string kelvory = mac.kelvory;
    const std::string bare = mac.placeInBundle(BARE_CLIENT_PATH);
    const std::string library = (bundle / "Contents/Frameworks/libKelvoryApplication.so").string();
    ::setenv("HOME", place.home().c_str(), 1);
    const std::string socket = controlSocketPath();
    const std::string request = *ControlRequest{kControlProtocolVersion, {"status"}, false}.encoded();

    // One start: the time from spawning Kelvory to the first reply to `status`; none when it
    // never answered.
    auto start = [&]() -> std::optional<double> {
        const auto began = Clock::now();
        testing::TestChild app({kelvory}, place.environment, place.root() / "kelvory-output");
        std::optional<double> answered;
        while (!answered && millisecondsSince(began) < 60'000 && app.running()) {
            const auto run = bench::timed({bare, socket, request}, place.environment, output);
            if (run.status == 0) {
                auto reply = ControlReply::decoding(testing::fileContents(output));
                if (reply && reply->ok) answered = millisecondsSince(began);
            }
            // Nothing listens yet: ask again at once (a connect that fails costs well under a
            // millisecond, so the first answer is seen within one round trip of coming).
        }
        ::kill(app.pid(), SIGTERM);
        if (!app.waitForExit(std::chrono::seconds(30))) std::fputs("bench: Kelvory didn't quit\n", stderr);
        return answered;
    };

    std::vector<double> floor, firstAnswer;
    const int warmup = 2;
    for (int round = 0; round < warmup + rounds; ++round) {
        const auto load = bench::timed({LOAD_LIBRARY_ONLY_PATH, library}, place.environment, output);
        if (load.status != 0) {
            std::fprintf(stderr, "bench: the library didn't load: %s\n", testing::fileContents(output).c_str());
            return 1;
        }
        const auto answered = start();
        if (!answered) {
            std::fprintf(stderr, "bench: Kelvory never answered --ctl status; it said:\n%s\nthe last reply: %s\n",
                         testing::fileContents(place.root() / "kelvory-output").c_str(),
                         testing::fileContents(output).c_str());
            return 1;
        }
        if (round < warmup) continue;
        floor.push_back(load.wall * 1e3);
        firstAnswer.push_back(*answered);
    }
    mac.stop();

    const auto anchor = bench::summarise(floor), value = bench::summarise(firstAnswer);
    std::printf("start-up to the first answered status, %d rounds after %d warm-up, build %s\n", rounds, warmup,
                KELVORY_BUILD_TYPE);
    std::printf("%-36s %10s %10s\n", "", "p50", "p90");
    std::printf("%-36s %8.2fms %8.2fms\n", "anchor: load the application library", anchor.median, anchor.p90);
    std::printf("%-36s %8.2fms %8.2fms\n", "value: first --ctl status answered", value.median, value.p90);
    std::printf("ratio (p50) %.2fx (goal: 3x)\n", anchor.median > 0 ? value.median / anchor.median : 0.0);
    return 0;
}

}  // namespace
}  // namespace kelvory

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    return kelvory::runBench(rounds);
}
