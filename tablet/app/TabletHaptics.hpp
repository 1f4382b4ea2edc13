#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "platform/dispatch/DispatchQueue.hpp"
#include "tablet/app/TabletActuator.hpp"
#include "tablet/pipeline/PaperGrain.hpp"

namespace kelvory {

class DispatchEnvironment;
class TabletMultitouchLibrary;

// The start and end clicks of drawing mode and the paper grain, played on the trackpad's
// actuator; the clicks fall back to the system's haptic feedback when it can't be used, the
// grain has no fallback. Main thread.
class TabletHaptics : public std::enable_shared_from_this<TabletHaptics> {
public:
    enum class Route { actuator, fallback };
    enum class Cue { start, end };

    struct GrainStats {
        std::int64_t played = 0;
        std::int64_t droppedByRateCap = 0;
        std::int64_t droppedBusy = 0;
        std::int64_t failed = 0;
        std::optional<double> achievedRate;
        std::optional<double> averageCall;
        std::optional<double> longestCall;
        std::optional<double> medianLateness;
        std::optional<double> longestLateness;
        bool operator==(const GrainStats&) const = default;
    };

    struct Services {
        DispatchEnvironment* dispatch = nullptr;
        DispatchQueuePtr mainQueue;
        // Both may be null: no framework, no device, or no actuator functions.
        std::shared_ptr<TabletMultitouchLibrary> multitouch;
        std::shared_ptr<TabletActuatorAPI> actuatorAPI;
        // NSHapticFeedbackManager's default performer: (pattern) played now.
        std::function<void(int pattern)> performFeedback;
    };

    static constexpr double secondStepDelay = 0.09;
    static constexpr double grainTestDuration = 2.0;
    static constexpr double grainTestRate = 125;

    TabletHaptics(std::int32_t grainActuation, double grainMinimumInterval, Services services);

    std::optional<Route> lastRoute() const { return lastRoute_; }
    std::int32_t grainActuation() const { return grainActuation_; }
    PaperGrain& grain() { return grain_; }
    const PaperGrain& grain() const { return grain_; }
    const std::shared_ptr<TabletActuator>& actuator() const { return actuator_; }

    // The completion (of the first step) runs once, on the main queue.
    void play(Cue cue, std::function<void(Route)> completion = {});
    // Makes the actuator on first need; none once its open failed.
    std::shared_ptr<TabletActuator> usableActuator();
    bool actuatorFailed() const;
    // Whether an actuator can be made at all: the functions and the device identifier exist.
    bool actuatorAvailable() const;
    GrainStats grainStats() const;
    // False (nothing runs) without a usable actuator; the completion runs on the main queue.
    bool runGrainTest(std::function<void(GrainStats)> completion);

private:
    void playStep(std::int32_t actuation, int pattern, std::function<void(Route)> completion);
    void fallback(int pattern, const std::function<void(Route)>& completion);

    std::optional<Route> lastRoute_;
    std::int32_t grainActuation_;
    PaperGrain grain_;
    std::shared_ptr<TabletActuator> actuator_;
    Services services_;
    DispatchQueuePtr grainTestQueue_;
};

std::string_view rawValue(TabletHaptics::Route route);

}  // namespace kelvory
