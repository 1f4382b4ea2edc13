// The tablet's per-frame pipeline over a million synthetic trackpad frames with 1–5
// contacts: nanoseconds per frame (p50, p99, max) and heap allocations per frame, for the
// whole pipeline and for the classifier, paper grain and actuation gate on their own.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "tablet/pipeline/ActuationGate.hpp"
#include "tablet/pipeline/EdgeSwipeDetector.hpp"
#include "tablet/pipeline/FrameClockMapping.hpp"
#include "tablet/pipeline/FrameGestureRecognizer.hpp"
#include "tablet/pipeline/OneEuroFilter.hpp"
#include "tablet/pipeline/PaperGrain.hpp"
#include "tablet/pipeline/PenButton.hpp"
#include "tablet/pipeline/PenContactClassifier.hpp"
#include "tablet/pipeline/PenOutput.hpp"
#include "tablet/pipeline/PenPressure.hpp"
#include "tablet/pipeline/PenTracker.hpp"
#include "tablet/pipeline/TabletFrame.hpp"
#include "tablet/pipeline/TouchFramePrefilter.hpp"
#include "tablet/pipeline/TrackpadGeometry.hpp"

// ---- allocation counting ----

// GCC pairs the replaced operator delete's free() with the inlined operator new wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// Both replaced forms of operator new bump this, and measure() reads it before and after each
// batch. Relaxed order is enough because only the count matters; no other data is handed over
// through it.
std::atomic<std::uint64_t> allocations{0};
}

// A zero size asks for one byte, because malloc(0) may return null, which would then be taken for
// running out of memory.
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Each replaced delete has to call free, since the replaced new takes its memory from malloc. The
// sized forms ignore the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace kelvory {
namespace {

constexpr std::size_t frameCount = 1'000'000;
// These frames fill the step's state before anything is timed or counted. At 120 frames a second
// they are about 16.7 s of synthetic time.
constexpr std::size_t warmup = 2'000;
constexpr double frameInterval = 1.0 / 120;

// ---- synthetic frames ----

struct SyntheticContact {
    TouchContact contact;
    ContactReading reading;
};

// `time` and `arrival` are seconds on two different clocks, about 1000 s apart, so the clock
// mapping has a real offset to deal with.
struct SyntheticFrame {
    double time = 0;
    double arrival = 0;
    FixedVector<SyntheticContact, 5> contacts;
};

// Deterministic scenario: segments of 0.2–1.5 s in which a pen finger draws curves while
// 0–4 other fingers rest or drift; every segment lands fresh fingers.
class FrameSource {
public:
    // Frames come out in time order, each with at least one contact, and contact 0 is the pen
    // finger. The benchmarks that call contacts.front() rely on both.
    SyntheticFrame next() {
        if (frameInSegment_ >= segmentFrames_) startSegment();
        SyntheticFrame f;
        f.time = time_;
        // The delay is 3 to 7 ms: the frame at time 1000 arrives between 0.003 and 0.007. The 4 ms
        // of jitter is less than the 8.33 ms between frames, so arrivals stay in order.
        f.arrival = time_ - 1000.0 + 0.003 + 0.004 * unit();
        const double phase = frameInSegment_ * frameInterval;
        for (int i = 0; i < fingers_; ++i) {
            // The pen finger sweeps 0.25 to either side while the others drift by at most 0.04.
            // With bases from 0.3 to 0.7, the pen's x stays within 0.05 to 0.95, so it never
            // leaves the surface.
            const double drift = i == 0 ? 0.25 : 0.01 * i;
            Vec2 p(baseX_[i] + drift * std::sin(phase * (2.0 + i)), baseY_[i] + drift * 0.6 * std::cos(phase * 3.0));
            const double press = i == 0 ? 0.45 + 0.25 * std::sin(phase * 5.0) : 0.3;
            f.contacts.push_back({{nextID_ + i, p}, ContactReading{press * 40, press, 0.8 + 0.1 * unit()}});
        }
        ++frameInSegment_;
        time_ += frameInterval;
        return f;
    }

private:
    // An xorshift step, scaled to [0, 1) in millionths. The state must not be zero, or it would
    // stay zero for good.
    double unit() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return static_cast<double>(state_ % 1'000'000) / 1'000'000.0;
    }
    void startSegment() {
        // A step of 8 is more than the five fingers a segment can have, so ids never overlap: 8 to
        // 12, then 16 to 20. The pipeline thus sees every old finger end and every new one begin.
        nextID_ += 8;
        fingers_ = 1 + static_cast<int>(unit() * 5) % 5;
        // Gives 24 to 179 frames, which at 120 a second is 0.2 to about 1.5 s.
        segmentFrames_ = 24 + static_cast<int>(unit() * 156);
        frameInSegment_ = 0;
        for (int i = 0; i < 5; ++i) {
            baseX_[i] = 0.3 + 0.4 * unit();
            baseY_[i] = 0.3 + 0.4 * unit();
        }
    }

    // The fixed seed gives every benchmark the same frames. An added or reordered unit() call
    // changes all the frames after it.
    std::uint64_t state_ = 0x9E3779B97F4A7C15ULL;
    double time_ = 1000.0;
    int nextID_ = 0;
    int fingers_ = 1;
    // Zero makes the first next() call start a segment.
    int segmentFrames_ = 0;
    int frameInSegment_ = 0;
    double baseX_[5] = {};
    double baseY_[5] = {};
};

// ---- the pipeline as the drawing session drives it ----

struct Pipeline {
    // The stages keep their state from frame to frame, so one Pipeline must be fed a single source
    // in time order.
    TouchFramePrefilter prefilter{0.12};
    FrameClockMapping clock{FrameClockMapping::Parameters()};
    EdgeSwipeDetector swipe{EdgeSwipeDetector::Thresholds()};
    FrameGestureRecognizer gestures;
    PenTracker tracker{DrawTrigger::click};
    PenContactClassifier classifier{ContactThresholds::standard.adjusted(0.5), PenContactClassifier::Timing(), false};
    PenButton button{DrawStyle::glideToAim};
    PenPressure pressure{0.8, PressureCurve::linear};
    OneEuroFilter filter = *OneEuroFilter::forSmoothing(0.4);
    PenOutput output;
    PaperGrain grain{PaperGrain::Coarseness::medium, PaperGrain::defaultMinimumInterval};
    ActuationGate gate;
    Size2 surface = TrackpadGeometry::defaultSizePoints;
    Size2 surfaceMM = TrackpadGeometry::millimeters(TrackpadGeometry::defaultSizePoints);
    TabletFrame frame = TabletFrame::initial({800, 500}, TrackpadGeometry::defaultSizePoints.aspect(),
                                             Rect2(0, 25, 1728, 1080));
    // Contacts of the last frame that passed the prefilter; comparing ids with them gives each
    // sample its phase.
    FixedVector<TouchContact, maximumContacts> previous;
    // The contact that the classifier's and the button's present state belongs to.
    std::optional<int> classifiedID;
    std::uint64_t posted = 0;

    Pipeline() {
        prefilter.setForwardAll(true);
        output.begin();
    }

    // Stands in for posting: events are only counted, so the cost of delivering them isn't in the
    // figures.
    template <class Events>
    void post(const Events& events) {
        posted += events.size();
    }

    void run(const SyntheticFrame& f) {
        FixedVector<Vec2, maximumContacts> positions;
        FixedVector<TouchContact, maximumContacts> contacts;
        for (const auto& c : f.contacts) {
            positions.push_back(c.contact.position);
            contacts.push_back(c.contact);
        }
        // A declined frame leaves before any later stage sees it, so `previous` keeps the last
        // forwarded one.
        if (!prefilter.shouldForward(std::span(positions.begin(), positions.size()))) return;
        clock.observe(f.time, f.arrival);
        const std::span<const TouchContact> contactSpan(contacts.begin(), contacts.size());
        swipe.update(contactSpan, false, f.time);

        // Still the state after the previous frame, as the classifier and the button are updated
        // further down.
        const bool penBusy = button.isDown() || classifier.isDown();
        const auto gesture = gestures.update(contactSpan, penBusy);
        if (gesture.kind == FrameGestureRecognizer::Output::Kind::adjust) {
            frame = frame.adjusted(gesture.translation.x, gesture.translation.y, gesture.scale, surface,
                                   Rect2(0, 25, 1728, 1080), surface.aspect());
        }

        // Room for the worst case, in which every old contact ends and every new one begins in the
        // same frame: five lifted and five landed make ten samples.
        FixedVector<TouchSample, 2 * maximumContacts> samples;
        for (const auto& c : contacts) {
            const bool known = std::any_of(previous.begin(), previous.end(), [&](auto& p) { return p.id == c.id; });
            samples.push_back({c.id, c.position, known ? TouchSample::Phase::moved : TouchSample::Phase::began});
        }
        // A lifted finger is missing from the new frame, so its ended sample carries its last
        // known position.
        for (const auto& p : previous) {
            const bool still = std::any_of(contacts.begin(), contacts.end(), [&](auto& c) { return c.id == p.id; });
            if (!still) samples.push_back({p.id, p.position, TouchSample::Phase::ended});
        }
        // Must follow both loops: done earlier, every contact would count as known and none would
        // ever end.
        previous = contacts;
        const auto strokes = tracker.update(std::span(samples.begin(), samples.size()));

        const SyntheticContact* pen = nullptr;
        if (tracker.penID) {
            for (const auto& c : f.contacts) {
                if (c.contact.id == *tracker.penID) pen = &c;
            }
        }
        // Also true when the pen appears or goes away, since an empty optional differs from a set
        // one. When the pen passes from id 8 to 16, the old finger's contact state and button are
        // cleared before the new finger's reading is used.
        if (tracker.penID != classifiedID) {
            classifier.reset();
            post(tracker.setButton(false));
            button.penLifted();
            classifiedID = tracker.penID;
        }
        if (pen) {
            const Vec2 mm(pen->contact.position.x * surfaceMM.width, pen->contact.position.y * surfaceMM.height);
            const ActuationGate snapshot = gate;  // copied under the actuator's lock in the app
            // Asked before this frame's own grain tick is handed off below, so a tick can affect
            // only the readings of later frames.
            const bool perturbed = snapshot.perturbs(f.time, f.arrival, clock);
            classifier.update(pen->reading, mm, f.time, perturbed);
            const auto change =
                button.touchUpdate(classifier.isDown(), static_cast<int>(contacts.size()), pen->contact.position, f.time);
            if (change) post(tracker.setButton(*change));

            const Vec2 screen = filter.filter(frame.point(pen->contact.position), f.time);
            // Read after classifier.update(), so the pressure belongs to this frame's reading.
            const double p = pressure.valueFromContactStrength(classifier.strength());
            for (const PenEvent& e : strokes) {
                if (e.kind == PenEvent::Kind::strokeBegan) post(output.press(screen, p));
                if (e.kind == PenEvent::Kind::strokeEnded) post(output.release());
            }
            // Comes after the press and release above, so pressure goes out in the very frame that
            // presses and not in one that releases. Otherwise an empty list is posted.
            post(output.isDown ? output.pressure(p) : PenOutput::Events{});
            post(output.aim(screen));

            const auto tick = grain.update(tracker.phase == PenPhase::drawing, tracker.penID, mm, f.time, p);
            // The tick is tested first, so handOff() isn't called without one. started() and
            // finished() follow only a granted hand-off and take times on the arrival clock, here
            // 1.5 ms apart.
            if (tick && gate.handOff()) {
                gate.started(f.arrival);
                gate.finished(f.arrival + 0.0015, true);
            }
        } else {
            post(output.release());
            grain.penUp();
        }
    }
};

struct Percentiles {
    double p50, p99, max;
};

// Sorts the caller's samples in place and picks by index, without interpolation: of a million,
// elements 500,000 and 990,000. The vector must not be empty.
Percentiles percentiles(std::vector<std::uint32_t>& ns) {
    std::sort(ns.begin(), ns.end());
    return {static_cast<double>(ns[ns.size() / 2]), static_cast<double>(ns[ns.size() * 99 / 100]),
            static_cast<double>(ns.back())};
}

// Runs `step` on each frame by itself and reports through the state's counters. Each time includes
// the cost of reading the clock.
template <class Step>
void measure(benchmark::State& state, Step&& step) {
    // Sized up front so that storing a time inside the counted loop allocates nothing.
    std::vector<std::uint32_t> ns(frameCount);
    FrameSource source;
    std::vector<SyntheticFrame> batch(1024);
    for (auto _ : state) {
        for (std::size_t i = 0; i < warmup; ++i) step(source.next());
        std::uint64_t counted = 0;
        for (std::size_t i = 0; i < frameCount; i += batch.size()) {
            // The last batch is short: 976 full batches cover 999,424 frames and leave 576.
            const std::size_t n = std::min(batch.size(), frameCount - i);
            for (std::size_t k = 0; k < n; ++k) batch[k] = source.next();  // outside the measured part
            const std::uint64_t before = allocations.load();
            for (std::size_t k = 0; k < n; ++k) {
                const auto start = std::chrono::steady_clock::now();
                step(batch[k]);
                const auto end = std::chrono::steady_clock::now();
                // 32 bits hold about 4.29 s in nanoseconds, far more than a frame should take, at
                // half the memory of 64.
                ns[i + k] = static_cast<std::uint32_t>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
            }
            counted += allocations.load() - before;
        }
        const Percentiles p = percentiles(ns);
        state.counters["frames"] = static_cast<double>(frameCount);
        state.counters["p50_ns"] = p.p50;
        state.counters["p99_ns"] = p.p99;
        state.counters["max_ns"] = p.max;
        state.counters["allocs_per_frame"] = static_cast<double>(counted) / frameCount;
    }
}

// The three totals below include the warm-up, so they cover 1,002,000 frames, while the times and
// allocations cover a million.
void BM_FramePipeline(benchmark::State& state) {
    Pipeline pipeline;
    measure(state, [&](const SyntheticFrame& f) { pipeline.run(f); });
    state.counters["pen_events"] = static_cast<double>(pipeline.posted);
    state.counters["grain_ticks"] = pipeline.grain.emitted;
    state.counters["actuations"] = pipeline.gate.total.played;
}

// Follows the first contact without a reset between segments and with `perturbed` always false, so
// neither path is part of this figure.
void BM_ContactClassifier(benchmark::State& state) {
    PenContactClassifier classifier(ContactThresholds::standard, PenContactClassifier::Timing(), false);
    const Size2 mm = TrackpadGeometry::millimeters(TrackpadGeometry::defaultSizePoints);
    int flips = 0;
    measure(state, [&](const SyntheticFrame& f) {
        const auto& pen = f.contacts.front();
        const Vec2 at(pen.contact.position.x * mm.width, pen.contact.position.y * mm.height);
        if (classifier.update(pen.reading, at, f.time, false)) ++flips;
        benchmark::DoNotOptimize(classifier.strength());
    });
    benchmark::DoNotOptimize(flips);
}

// The pen counts as drawing in every frame, and its id changes with each segment, which hands the
// grain a new finger.
void BM_PaperGrain(benchmark::State& state) {
    PaperGrain grain(PaperGrain::Coarseness::fine, PaperGrain::defaultMinimumInterval);
    const Size2 mm = TrackpadGeometry::millimeters(TrackpadGeometry::defaultSizePoints);
    measure(state, [&](const SyntheticFrame& f) {
        const auto& pen = f.contacts.front();
        const Vec2 at(pen.contact.position.x * mm.width, pen.contact.position.y * mm.height);
        benchmark::DoNotOptimize(grain.update(true, pen.contact.id, at, f.time, pen.reading.size));
    });
    state.counters["ticks"] = grain.emitted;
}

// Attempts a hand-off in every frame instead of waiting for a grain tick. Arrivals are at least
// 4.3 ms apart, so each 2 ms actuation has ended before the next frame arrives.
void BM_ActuationGate(benchmark::State& state) {
    ActuationGate gate;
    FrameClockMapping clock;
    measure(state, [&](const SyntheticFrame& f) {
        clock.observe(f.time, f.arrival);
        if (gate.handOff()) {
            gate.started(f.arrival);
            gate.finished(f.arrival + 0.002, true);
        }
        // The copy is timed too, as the pipeline makes one for each frame with a pen.
        const ActuationGate copy = gate;
        benchmark::DoNotOptimize(copy.perturbs(f.time, f.arrival, clock));
    });
}

// One iteration is enough because measure() loops over a million frames itself; left to choose,
// the library could repeat that whole loop.
BENCHMARK(BM_FramePipeline)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContactClassifier)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PaperGrain)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ActuationGate)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvory

BENCHMARK_MAIN();
