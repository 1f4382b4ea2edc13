// From a trackpad frame handed over by the framework to the pen event posted into the input
// stream: the reader's check and copy, the hop to the main queue, the drawing session's frame
// handling and the posting, against an in-process simulated Mac.

#include <benchmark/benchmark.h>

#include <memory>

#include "platform/foundation/UserDefaults.hpp"
#include "platform/foundation/NotificationCenter.hpp"
#include "tablet/app/TabletDrawingSession.hpp"
#include "tablet/app/TabletMultitouch.hpp"
#include "tablet/app/TabletSettings.hpp"
#include "tablet/app/TabletTrackpadThreadState.hpp"
#include "tablet/app/tests/TabletFakes.hpp"
#include "tablet/app/tests/TabletTestMac.hpp"

namespace kelvory {
namespace {

void BM_FrameToPostedEvent(benchmark::State& state) {
    TabletTestMac mac;
    auto defaults = UserDefaults::inMemory();
    TabletSettings settings(*defaults);
    settings.setPlaysHaptics(false);
    auto library = std::make_shared<FakeMultitouchLibrary>();
    NotificationCenter center;
    TabletSessionServices services;
    services.machine = mac.access;
    services.application = mac.application;
    services.dispatch = &mac.dispatch;
    services.mainQueue = mac.dispatch.mainQueue();
    services.mainRunLoop = mac.mainRunLoop;
    services.events = mac.events;
    services.carbon = mac.carbon;
    services.multitouch = library;
    services.threadState = std::make_shared<TabletTrackpadThreadState>();
    services.defaultCenter = &center;
    services.processID = TabletTestMac::pid;
    auto session = TabletDrawingSession::make(settings, services);
    session->activate();

    std::int32_t frame = 0;
    double time = 100;
    auto deliver = [&](float x, float size) {
        FrameRecords records(++frame, time);
        if (size > 0) records.add({1, 4, x, 0.5f, size, 0, 1});
        library->deliver(records.data(), 1, time, frame);
        time += 0.008;
        mac.dispatch.fastForwardBy(0.008);
    };
    deliver(0.5f, 0.3f);
    deliver(0.5f, 0);  // lifted: a finger resting at the start is never the pen
    session->start(TabletDrawingSession::Trigger::control);
    for (int i = 0; i < 20; ++i) deliver(0.5f, 0.95f);  // the pen goes down
    if (!session->output().isDown) state.SkipWithError("the pen didn't go down");

    float x = 0.2f;
    for (auto _ : state) {
        x = x > 0.8f ? 0.2f : x + 0.001f;
        FrameRecords records(++frame, time);
        records.add({1, 4, x, 0.5f, 0.95f, 0, 1});
        library->deliver(records.data(), 1, time, frame);
        mac.dispatch.runUntilIdle();  // handled and posted
        time += 0.008;
    }
    session->deactivate();
    mac.dispatch.runUntilIdle();
}
BENCHMARK(BM_FrameToPostedEvent);

}  // namespace
}  // namespace kelvory

BENCHMARK_MAIN();
