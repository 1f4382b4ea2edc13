/*
 * Declares the tick generator together with its coarseness presets. A preset is turned into a
 * spacing at construction, after which update() takes the samples of a stroke in time order and
 * carries anchor, travel and last tick time from call to call. The free functions below the class
 * give each preset its raw value, title and spacing.
 */
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "tablet/pipeline/RawValue.hpp"
#include "tablet/pipeline/Vec2.hpp"

namespace kelvory {

// Turns pen travel (millimetres) into haptic ticks: one per `spacing` travelled, jitter
// filtered out by a 0.25 mm leash, at most one per `minimumInterval`.
class PaperGrain {
public:
    enum class Coarseness { fine, medium, coarse };

    struct Tick {
        double time = 0;
        double strength = 0.5;  // 0.5...1
        constexpr bool operator==(const Tick&) const = default;
    };
    struct Sample {
        double time = 0;
        Vec2 position;
        constexpr bool operator==(const Sample&) const = default;
    };

    static constexpr double leash = 0.25;
    // A positive lower limit keeps the division by spacing in update() well defined.
    static constexpr double minimumSpacing = 0.1;
    // 8 ms between ticks allows at most 125 per second.
    static constexpr double defaultMinimumInterval = 0.008;
    static constexpr double onTimeLateness = 0.004;
    static constexpr double maximumStrokeSamples = 10'000'000;

    // Spacing is raised to at least minimumSpacing, and a negative or NaN interval becomes 0,
    // which means no rate limit.
    PaperGrain(double spacing, double minimumInterval);
    PaperGrain(Coarseness coarseness, double minimumInterval);

    // Non-finite input: a position counts as absent (the stroke starts again), a time
    // changes nothing, a NaN pressure gives strength 0.5.
    std::optional<Tick> update(bool penDown, std::optional<int> fingerID, std::optional<Vec2> position, double time,
                               double pressure);
    // Ends the stroke only; reset() also clears the counters and the last tick time.
    void penUp();
    void reset();
    // Ticks per second, or infinity when minimumInterval is 0.
    double rateCap() const;

    static double strength(double pressure);
    static std::vector<Sample> syntheticStroke(double duration, double frameRate, double startSpeed, double endSpeed,
                                               double width);
    static double testClock(double scheduled, double fired);

    double spacing;
    double minimumInterval;
    std::int64_t emitted = 0;
    // Boundaries crossed without a tick of their own, either because the interval had not passed
    // or because one call crossed several.
    std::int64_t dropped = 0;
    bool penDown = false;
    std::optional<int> fingerID;
    // Trails the pen by up to one leash; empty until a stroke has its first usable position.
    std::optional<Vec2> anchor;
    // Between calls to update() this holds the remainder below one spacing.
    double travelled = 0;
    // Negative infinity lets the first tick through whatever its time.
    double lastTick = -std::numeric_limits<double>::infinity();
};

constexpr std::string_view rawValue(PaperGrain::Coarseness c) {
    switch (c) {
        case PaperGrain::Coarseness::fine: return "fine";
        case PaperGrain::Coarseness::medium: return "medium";
        case PaperGrain::Coarseness::coarse: return "coarse";
    }
    return "";
}
constexpr std::string_view title(PaperGrain::Coarseness c) {
    switch (c) {
        case PaperGrain::Coarseness::fine: return "Fine";
        case PaperGrain::Coarseness::medium: return "Medium";
        case PaperGrain::Coarseness::coarse: return "Coarse";
    }
    return "";
}
// Millimetres of travel per tick.
constexpr double spacing(PaperGrain::Coarseness c) {
    switch (c) {
        case PaperGrain::Coarseness::fine: return 0.5;
        case PaperGrain::Coarseness::medium: return 0.75;
        case PaperGrain::Coarseness::coarse: return 1.25;
    }
    // Reached only by a value outside the enumerators, and matches medium.
    return 0.75;
}
// Lists the presets for code that enumerates them; a new enumerator has to be added here and in
// the three switches above.
template <>
inline constexpr std::array allCases<PaperGrain::Coarseness>{
    PaperGrain::Coarseness::fine, PaperGrain::Coarseness::medium, PaperGrain::Coarseness::coarse};

}  // namespace kelvory
