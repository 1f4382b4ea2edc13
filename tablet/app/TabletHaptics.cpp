/*
 * Plays haptic cues and grain ticks on an actuator made on first need, and measures how well the
 * ticks keep time. A cue becomes one or more steps; each goes to the actuator, or to the system
 * feedback when there is no usable actuator or the call reports failure. Results hop back to the
 * main queue before they touch this object. The grain test runs on a queue of its own and shares
 * the actuator, so its counts come from the same gate that grainStats reads.
 */
#include "tablet/app/TabletHaptics.hpp"

#include <algorithm>
#include <vector>

#include "platform/dispatch/DispatchEnvironment.hpp"
#include "tablet/app/TabletMultitouchLibrary.hpp"

namespace kelvory {
namespace {

// The delay is in seconds from the call to play, not from the step before.
struct Step {
    std::int32_t actuation;
    double delay;
};

constexpr Step startSteps[] = {{4, 0.0}, {6, TabletHaptics::secondStepDelay}};
constexpr Step endSteps[] = {{3, 0.0}};
constexpr int levelChangePattern = 2, genericPattern = 0;

TabletHaptics::GrainStats statsFrom(const ActuationGate& gate, std::int64_t droppedByRateCap) {
    TabletHaptics::GrainStats stats;
    stats.played = gate.total.played;
    stats.droppedBusy = gate.total.droppedBusy;
    stats.failed = gate.total.failed;
    stats.droppedByRateCap = droppedByRateCap;
    stats.achievedRate = gate.timing.achievedRate();
    stats.averageCall = gate.timing.averageCall();
    // Left empty before the first call, so that no calls can be told from a call of zero length.
    if (gate.timing.calls >= 1) stats.longestCall = gate.timing.longestCall;
    return stats;
}

}  // namespace

std::string_view rawValue(TabletHaptics::Route route) {
    return route == TabletHaptics::Route::actuator ? "trackpad actuator" : "NSHapticFeedbackManager";
}

// The comparison also turns a NaN interval into 0, as it does a negative one.
TabletHaptics::TabletHaptics(std::int32_t grainActuation, double grainMinimumInterval, Services services)
    : grainActuation_(grainActuation),
      grain_(spacing(PaperGrain::Coarseness::medium), grainMinimumInterval > 0 ? grainMinimumInterval : 0),
      services_(std::move(services)) {}

// A start cue plays actuation 4 at once and 6 after 0.09 s, both with pattern 2, so without an
// actuator the system feedback is asked for twice. An end cue is the single actuation 3.
void TabletHaptics::play(Cue cue, std::function<void(Route)> completion) {
    const int pattern = cue == Cue::start ? levelChangePattern : genericPattern;
    std::span<const Step> steps = cue == Cue::start ? std::span<const Step>(startSteps) : std::span<const Step>(endSteps);
    for (const Step& step : steps) {
        // The exchange empties completion, so the first step takes it and later steps carry none.
        auto done = std::exchange(completion, nullptr);
        if (step.delay == 0) {
            playStep(step.actuation, pattern, std::move(done));
            continue;
        }
        // A weak reference lets the object go away during the delay; the step is then skipped.
        services_.mainQueue->asyncAfter(step.delay, [weakSelf = weak_from_this(), step, pattern, done = std::move(done)] {
            if (auto self = weakSelf.lock()) self->playStep(step.actuation, pattern, done);
        });
    }
}

void TabletHaptics::playStep(std::int32_t actuation, int pattern, std::function<void(Route)> completion) {
    auto actuator = usableActuator();
    if (!actuator) {
        fallback(pattern, completion);
        return;
    }
    // The result is handled on the main queue, where lastRoute_ is written. If the object is gone
    // by then, neither the fallback nor the completion runs.
    actuator->actuateCue(actuation, [weakSelf = weak_from_this(), queue = services_.mainQueue, pattern,
                                     completion = std::move(completion)](bool played) {
        queue->async([weakSelf, pattern, played, completion] {
            auto self = weakSelf.lock();
            if (!self) return;
            if (!played) {
                self->fallback(pattern, completion);
                return;
            }
            self->lastRoute_ = Route::actuator;
            if (completion) completion(Route::actuator);
        });
    });
}

// The completion is told of the fallback even when no performFeedback was supplied.
void TabletHaptics::fallback(int pattern, const std::function<void(Route)>& completion) {
    lastRoute_ = Route::fallback;
    if (services_.performFeedback) services_.performFeedback(pattern);
    if (completion) completion(Route::fallback);
}

bool TabletHaptics::actuatorAvailable() const {
    return services_.actuatorAPI && services_.multitouch && services_.multitouch->deviceID();
}

// A failed actuator stays in actuator_, so later calls return null without trying to open another.
std::shared_ptr<TabletActuator> TabletHaptics::usableActuator() {
    if (!actuator_ && actuatorAvailable()) {
        actuator_ = std::make_shared<TabletActuator>(*services_.multitouch->deviceID(), services_.actuatorAPI,
                                                     services_.dispatch->makeSerialQueue("com.pomerind.kelvory.tablet.actuator"),
                                                     services_.dispatch->clock());
    }
    if (actuator_ && actuator_->openFailed()) return nullptr;
    return actuator_;
}

// Before an actuator exists this only tells whether one could be made; it doesn't create one.
bool TabletHaptics::actuatorFailed() const {
    if (actuator_) return actuator_->openFailed();
    return !actuatorAvailable();
}

TabletHaptics::GrainStats TabletHaptics::grainStats() const {
    // Filled by position: the second value is droppedByRateCap, the one count that exists without
    // an actuator.
    if (!actuator_) return GrainStats{0, grain_.dropped, 0, 0, {}, {}, {}, {}, {}};
    return statsFrom(actuator_->state().gate, grain_.dropped);
}

bool TabletHaptics::runGrainTest(std::function<void(GrainStats)> completion) {
    auto actuator = usableActuator();
    if (!actuator) return false;
    auto samples = PaperGrain::syntheticStroke(grainTestDuration, grainTestRate, 25, 150, 80);
    // Timing starts afresh so that earlier ticks don't weigh on the measured rate.
    actuator->withState([](TabletActuator::State& state) { state.gate.resetTiming(); });
    if (!grainTestQueue_) grainTestQueue_ = services_.dispatch->makeSerialQueue("com.pomerind.kelvory.tablet.grain-test");
    // The grain can be changed through its accessor, so both values are bounded again here.
    const double spacingValue = std::max(grain_.spacing, PaperGrain::minimumSpacing);
    const double interval = std::max(grain_.minimumInterval, 0.0);
    // The job blocks between samples, which would stall the main queue. It captures the actuator
    // and queues rather than this object, so it can finish after the object is gone.
    grainTestQueue_->async([dispatch = services_.dispatch, mainQueue = services_.mainQueue, actuator,
                      actuation = grainActuation_, samples = std::move(samples), spacingValue, interval,
                      completion = std::move(completion)]() mutable {
        const Clock& clock = dispatch->clock();
        // A separate grain keeps the test's strokes out of the live grain's state and drop count.
        PaperGrain grain(spacingValue, interval);
        const double t0 = toSeconds(clock.uptime());
        std::vector<double> lateness;
        lateness.reserve(samples.size());
        for (const auto& sample : samples) {
            // A sample due at 0.50 s, reached at 0.48 s, waits 0.02 s. One reached at 0.53 s runs
            // at once and counts as 0.03 s late.
            const double ahead = t0 + sample.time - toSeconds(clock.uptime());
            if (ahead > 0) dispatch->blockFor(ahead);
            const double now = toSeconds(clock.uptime()) - t0;
            lateness.push_back(std::max(now - sample.time, 0.0));
            if (grain.update(true, 1, sample.position, PaperGrain::testClock(sample.time, now), 1.0)) {
                actuator->tick(actuation, 0.0f);
            }
        }
        std::sort(lateness.begin(), lateness.end());
        std::optional<double> median, longest;
        if (!lateness.empty()) {
            // With an even count this is the upper of the two middle values: of four, the third
            // smallest.
            median = lateness[lateness.size() / 2];
            longest = lateness.back();
        }
        const std::int64_t dropped = grain.dropped;
        // After every queued tick.
        actuator->queue()->async([actuator, mainQueue, median, longest, dropped, completion = std::move(completion)] {
            GrainStats stats = statsFrom(actuator->state().gate, dropped);
            stats.medianLateness = median;
            stats.longestLateness = longest;
            mainQueue->async([stats, completion] {
                if (completion) completion(stats);
            });
        });
    });
    return true;
}

}  // namespace kelvory
