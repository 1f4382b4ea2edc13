/*
 * Pen positions drag an anchor behind them on a short leash, and the distance the anchor moves
 * accumulates until it crosses one or more spacing boundaries. A crossing yields one tick if
 * enough time has passed since the last, and otherwise only adds to the dropped count. Lifting the
 * pen, changing finger or losing the position starts the travel afresh. The file also generates
 * back-and-forth test strokes.
 */
#include "tablet/pipeline/PaperGrain.hpp"

#include <algorithm>
#include <cmath>

namespace kelvory {

namespace {
// Absorbs rounding in the time subtraction, so a tick due exactly at the minimum interval is not
// refused.
constexpr double intervalSlack = 0.000000001;

double clampedSpacing(double s) {
    return s > PaperGrain::minimumSpacing ? s : PaperGrain::minimumSpacing;  // NaN too
}
double clampedInterval(double i) {
    return i > 0 ? i : 0.0;
}
}  // namespace

PaperGrain::PaperGrain(double spacing, double minimumInterval)
    : spacing(clampedSpacing(spacing)), minimumInterval(clampedInterval(minimumInterval)) {}

PaperGrain::PaperGrain(Coarseness coarseness, double minimumInterval)
    : PaperGrain(kelvory::spacing(coarseness), minimumInterval) {}

std::optional<PaperGrain::Tick> PaperGrain::update(bool down, std::optional<int> finger, std::optional<Vec2> position,
                                                   double t, double pressure) {
    if (!std::isfinite(t)) return std::nullopt;
    if (position && (!std::isfinite(position->x) || !std::isfinite(position->y))) position = std::nullopt;
    if (!down) {
        penUp();
        return std::nullopt;
    }
    if (!finger || !position) {
        // The pen still counts as down, but with no anchor the next usable position only sets a
        // new one and adds no travel.
        fingerID = std::nullopt;
        anchor = std::nullopt;
        travelled = 0;
        penDown = true;
        return std::nullopt;
    }
    if (!penDown || !fingerID || *fingerID != *finger || !anchor) {
        fingerID = finger;
        anchor = position;
        travelled = 0;
        penDown = true;
        return std::nullopt;
    }
    const Vec2 delta = *position - *anchor;
    const double length = delta.length();
    if (!std::isfinite(length)) {
        // A jump too far to measure: the stroke goes on from here, with nothing fallen due.
        anchor = position;
        travelled = 0;
        penDown = true;
        return std::nullopt;
    }
    if (length <= leash) return std::nullopt;
    // The anchor stops one leash short of the pen: from 0 to a pen at 1.0 mm it moves to 0.75 and
    // travel grows by 0.75. Jitter inside the leash moves nothing.
    anchor = *anchor + delta * ((length - leash) / length);
    travelled += length - leash;
    penDown = true;
    if (travelled < spacing) return std::nullopt;
    // With spacing 0.5 and travel 1.2, two boundaries are crossed and 0.2 carries over to the next
    // call.
    const double crossed = std::floor(travelled / spacing);
    travelled = std::isfinite(crossed) ? travelled - crossed * spacing : 0;
    // One call counts at most 1e9 boundaries; the counters are 64-bit, so many such calls add up.
    const std::int64_t n = crossed < 1e9 ? static_cast<std::int64_t>(crossed) : 1'000'000'000;
    if (t - lastTick >= minimumInterval - intervalSlack) {
        lastTick = t;
        ++emitted;
        // One tick stands for all boundaries crossed in this call, so the other n - 1 count as
        // dropped.
        dropped += n - 1;
        return Tick{t, strength(pressure)};
    }
    dropped += n;
    return std::nullopt;
}

// The counters and lastTick survive, so the rate limit also holds between one stroke and the next.
void PaperGrain::penUp() {
    penDown = false;
    fingerID = std::nullopt;
    anchor = std::nullopt;
    travelled = 0;
}

void PaperGrain::reset() {
    emitted = 0;
    dropped = 0;
    penUp();
    lastTick = -std::numeric_limits<double>::infinity();
    // Both settings are public and may have been changed since construction, so the limits are
    // applied again.
    spacing = clampedSpacing(spacing);
    minimumInterval = clampedInterval(minimumInterval);
}

double PaperGrain::rateCap() const {
    return minimumInterval > 0 ? 1 / minimumInterval : std::numeric_limits<double>::infinity();
}

double PaperGrain::strength(double p) {
    if (std::isnan(p) || p <= 0) return 0.5;
    return 0.5 + 0.5 * std::min(p, 1.0);
}

std::vector<PaperGrain::Sample> PaperGrain::syntheticStroke(double duration, double rate, double startSpeed,
                                                            double endSpeed, double width) {
    std::vector<Sample> samples;
    // The negated comparisons reject NaN as well as zero and negative values.
    if (!(duration > 0) || !(rate > 0) || !(width > 0)) return samples;
    // A test stroke has a few hundred samples; an absurd request gets none rather than
    // exhausting memory.
    const double count = std::floor(duration * rate);
    if (!(count <= maximumStrokeSamples)) return samples;
    const auto n = static_cast<std::size_t>(count);
    samples.reserve(n + 1);
    double s = 0;
    for (std::size_t i = 0; i <= n; ++i) {
        const double time = static_cast<double>(i) / rate;
        // Speed runs linearly from startSpeed to endSpeed, and each step adds the distance covered
        // in one frame at the speed of its end time.
        if (i > 0) s += (startSpeed + (endSpeed - startSpeed) * time / duration) / rate;
        // Folds the distance into a back-and-forth path: with width 10, a distance of 13 gives 3
        // short of the far edge, x = 7, and 23 gives x = 3.
        double x = std::fmod(s, 2 * width);
        if (x > width) x = 2 * width - x;
        samples.push_back(Sample{time, Vec2(x, 0)});
    }
    return samples;
}

double PaperGrain::testClock(double scheduled, double fired) {
    // A timer firing 2 ms late reports its scheduled time, while one 4 ms late or more reports
    // when it really fired.
    return fired - scheduled < onTimeLateness ? scheduled : fired;
}

}  // namespace kelvory
