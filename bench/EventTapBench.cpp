// One event through simmac to an active tap and back: a process posts a mouse move, simmac
// shows it to the process's active HID tap (its callback runs on the tap's own thread and its
// verdict goes back over the connection), then to a listen-only tap behind it. The time from
// the post to the listener is the floor of every tap-based utility. Prints events per second
// (back to back) and the latency's p50 and p99 (one at a time).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/cg/QuartzEventServices.hpp"
#include "platform/cg/RunLoop.hpp"
#include "platform/dispatch/MainLoop.hpp"
#include "platform/dispatch/SystemDispatch.hpp"
#include "platform/testing/ProcessTesting.hpp"
#include "platform/testing/SimmacServer.hpp"
#include "simmac/Connection.hpp"

using namespace kelvory;
using Steady = std::chrono::steady_clock;

namespace {

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(values.size())))];
}

struct Arrivals {
    std::mutex mutex;
    std::condition_variable arrived;
    std::uint64_t count = 0;

    void add() {
        std::lock_guard lock(mutex);
        ++count;
        arrived.notify_all();
    }
    bool waitFor(std::uint64_t n) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(30), [&] { return count >= n; });
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
    testing::SimmacServer server;
    if (!server.start()) return std::fputs("bench: simmac never served\n", stderr), 1;
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    testing::askSimmac(server.socket(), {{"op", "permission.set"}, {"executable", self}, {"name", "accessibility"}, {"value", true}});
    auto connection = simmac::Connection::open(server.socket());
    if (!connection) return std::fputs("bench: no connection\n", stderr), 1;
    std::shared_ptr<simmac::MachineAccess> machine(std::move(*connection));
    QuartzEventServices events(machine);
    MainLoop mainLoop;
    SystemDispatch dispatch(mainLoop);

    Arrivals arrivals;
    auto active = events.tapCreate(kCGHIDEventTap, kCGHeadInsertEventTap, kCGEventTapOptionDefault, CGEventMaskBit(5),
                                   [](CGEventTapProxy, CGEventType, CGEventRef e, void*) { return e; }, nullptr);
    auto listener = events.tapCreate(kCGSessionEventTap, kCGTailAppendEventTap, kCGEventTapOptionListenOnly, CGEventMaskBit(5),
                                     [&](CGEventTapProxy, CGEventType, CGEventRef e, void*) { return arrivals.add(), e; }, nullptr);
    if (!active || !listener) return std::fputs("bench: taps refused\n", stderr), 1;
    for (const auto& tap : {active, listener})
        RunLoop::detachThread(dispatch, "bench tap", [tap] {
            auto loop = RunLoop::current();
            loop->addSource(tap->createRunLoopSource());
            loop->run();
        });

    auto post = [&](int i) {
        auto event = events.createMouseEvent(nullptr, 5, {static_cast<double>(i % 500), 100}, kCGMouseButtonLeft);
        return event && events.post(kCGHIDEventTap, event);
    };
    // Warm up, then one at a time for the latency.
    std::uint64_t expected = 0;
    for (int i = 0; i < 50; ++i)
        if (!post(i) || !arrivals.waitFor(++expected)) return std::fputs("bench: an event was lost\n", stderr), 1;
    std::vector<double> latencies;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Steady::now();
        if (!post(i) || !arrivals.waitFor(++expected)) return std::fputs("bench: an event was lost\n", stderr), 1;
        latencies.push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count());
    }
    // Back to back for the rate.
    const auto start = Steady::now();
    for (int i = 0; i < rounds; ++i)
        if (!post(i)) return std::fputs("bench: a post was refused\n", stderr), 1;
    expected += static_cast<std::uint64_t>(rounds);
    if (!arrivals.waitFor(expected)) return std::fputs("bench: events were lost\n", stderr), 1;
    const double seconds = std::chrono::duration<double>(Steady::now() - start).count();

    {
        const auto t0 = Steady::now();
        for (int i = 0; i < 200; ++i) (void)events.pointerLocation();
        std::printf("  (one plain request: %.1f µs)\n", std::chrono::duration<double, std::micro>(Steady::now() - t0).count() / 200);
    }
    std::printf("one event through simmac, an active tap and a listen-only tap (%d events)\n", rounds);
    std::printf("  %.0f events/s back to back\n", rounds / seconds);
    std::printf("  latency p50 %.1f µs, p99 %.1f µs\n", percentile(latencies, 0.5), percentile(latencies, 0.99));
    active->invalidate();
    listener->invalidate();
    return 0;
}
