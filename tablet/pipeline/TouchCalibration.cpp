/*
 * Collects one-finger touches, accepts or refuses each one, and derives contact thresholds from
 * the accepted takes. update gathers frames until all fingers have lifted, then judge replays them
 * through a PenContactClassifier and returns a take or the reason for refusing it. When step
 * reports that every kind has enough takes, result passes them to thresholds. currentID, frames
 * and spoiled belong to a single attempt, while takes, pressureReported and ignored last until
 * restart. Frames must arrive in time order, because durations come from the first and last time.
 */
#include "tablet/pipeline/TouchCalibration.hpp"

#include <algorithm>
#include <cmath>

#include "tablet/pipeline/PenContactClassifier.hpp"

namespace kelvory {

namespace {

bool positiveFinite(double v) {
    return std::isfinite(v) && v > 0;
}

struct Replayed {
    double time;
    PenContactClassifier::Smoothed smoothed;
    std::optional<double> speed;
};

// Largest or smallest of one field over the takes of one kind (callers check that the
// kind has takes).
template <class Field>
double extreme(std::span<const TouchCalibration::Take> takes, TouchCalibration::Kind kind, Field field, bool largest) {
    // Empty until the first matching take, so that a starting 0 cannot win the search for the
    // smallest.
    std::optional<double> best;
    for (const auto& take : takes) {
        if (take.kind != kind) continue;
        const double v = field(take);
        if (!best || (largest ? v > *best : v < *best)) best = v;
    }
    return best.value_or(0);
}

}  // namespace

std::vector<TouchCalibration::Take> TouchCalibration::takesOf(std::span<const Take> all, Kind kind) {
    std::vector<Take> out;
    for (const Take& t : all) {
        if (t.kind == kind) out.push_back(t);
    }
    return out;
}

std::vector<TouchCalibration::Take> TouchCalibration::Result::takesOf(Kind kind) const {
    return TouchCalibration::takesOf(takes, kind);
}

// Progress is counted from takes rather than stored. With two lightHold takes and one lightGlide
// take, the next step is lightGlide number 2.
TouchCalibration::Step TouchCalibration::step() const {
    for (Kind kind : allCases<Kind>) {
        const auto count = std::count_if(takes.begin(), takes.end(), [&](const Take& t) { return t.kind == kind; });
        if (count < takesPerKind) return Step::take(kind, static_cast<int>(count) + 1);
    }
    return Step::finished();
}

void TouchCalibration::clearAttempt() {
    currentID = std::nullopt;
    frames.clear();
    spoiled = false;
}

std::optional<TouchCalibration::Take> TouchCalibration::update(const std::map<int, ContactReading>& readings,
                                                               const std::map<int, Vec2>& positions, double time) {
    const Step current = step();
    if (current.done) return std::nullopt;
    for (const auto& [id, reading] : readings) {
        // Stays true once set, even if the attempt that showed the pressure is refused later.
        if (positiveFinite(reading.pressure)) pressureReported = true;
    }
    // No readings means that all fingers are up, which is what ends an attempt.
    if (readings.empty()) {
        if (!currentID) {
            frames.clear();
            spoiled = false;
            return std::nullopt;
        }
        if (spoiled) {
            ++ignored;
            lastIgnored = Ignored::twoFingers;
            clearAttempt();
            return std::nullopt;
        }
        // Must run before clearAttempt, which empties the frames being judged.
        auto judged = judge(frames, current.kind);
        clearAttempt();
        if (!judged) {
            ++ignored;
            lastIgnored = judged.error();
            return std::nullopt;
        }
        takes.push_back(*judged);
        // Clears the last reason only; the count in ignored keeps its value.
        lastIgnored = std::nullopt;
        return *judged;
    }
    // One frame with a second finger spoils the attempt until all fingers have lifted.
    if (readings.size() >= 2) spoiled = true;
    if (!currentID) {
        currentID = readings.begin()->first;
        frames.reserve(256);
    }
    const auto reading = readings.find(*currentID);
    // The followed finger is gone while another is still down, so the touch no longer belongs to
    // one finger.
    if (reading == readings.end()) {
        // Frames past the limit are dropped without spoiling the attempt, which is then judged on
        // the first 2000.
        spoiled = true;
    } else if (frames.size() < maximumFrames) {
        const auto position = positions.find(*currentID);
        frames.push_back(Frame{time, reading->second,
                               position == positions.end() ? std::nullopt : std::optional<Vec2>(position->second)});
    }
    return std::nullopt;
}

std::optional<TouchCalibration::Result> TouchCalibration::result() const {
    if (!step().done) return std::nullopt;
    return result(takes, pressureReported);
}

// One take of each kind is enough here, unlike the member overload, which waits for step to
// finish. A result without thresholds means that the takes overlap.
std::optional<TouchCalibration::Result> TouchCalibration::result(std::span<const Take> all, bool pressure) {
    for (Kind kind : allCases<Kind>) {
        if (std::none_of(all.begin(), all.end(), [&](const Take& t) { return t.kind == kind; })) return std::nullopt;
    }
    return Result{std::vector<Take>(all.begin(), all.end()), thresholds(all, pressure), pressure};
}

double TouchCalibration::quantile(std::vector<double> values, double q) {
    if (values.empty()) return 0;  // callers never ask; no undefined access either way
    std::sort(values.begin(), values.end());
    // Truncates towards the lower element: for 8 values and q 0.9, 6.3 becomes index 6.
    const auto index = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1));
    return values[std::min(index, values.size() - 1)];
}

double TouchCalibration::median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Checks length first, then speed, and only then gathers the statistics, so a touch that is both
// short and too fast is reported as tooShort.
std::expected<TouchCalibration::Take, TouchCalibration::Ignored> TouchCalibration::judge(std::span<const Frame> f,
                                                                                       Kind kind) {
    const bool hold = isHold(kind);
    if (f.size() < 5) return std::unexpected(Ignored::tooShort);
    const double duration = f.back().time - f.front().time;
    if (!(duration >= (hold ? minimumHold : minimumGlide))) return std::unexpected(Ignored::tooShort);

    // A new classifier for each attempt, so no smoothing carries over from the touch before.
    PenContactClassifier classifier(ContactThresholds::standard, PenContactClassifier::Timing(), false);
    std::vector<Replayed> samples;
    samples.reserve(f.size());
    std::vector<double> speeds;
    for (const Frame& frame : f) {
        classifier.update(frame.reading, frame.position, frame.time, false);
        const auto smoothed = classifier.smoothed().value_or(PenContactClassifier::Smoothed{});
        const auto speed = classifier.motion().speed;
        samples.push_back(Replayed{frame.time, smoothed, speed});
        if (speed) speeds.push_back(*speed);
    }

    std::optional<double> medianSpeed;
    if (!speeds.empty()) medianSpeed = median(speeds);
    // A hold passes when no speed was measured; a glide without one is refused.
    if (hold) {
        if (medianSpeed && *medianSpeed > MotionEstimate::stillSpeed) return std::unexpected(Ignored::movedDuringHold);
    } else if (!medianSpeed || *medianSpeed < MotionEstimate::movingSpeed) {
        return std::unexpected(Ignored::glideTooSlow);
    }

    // Leaves out the landing and the lift-off. A hold of 0.6 s keeps the part from 0.15 to 0.5 s,
    // a glide of 0.15 s the part from 0.04 to 0.11 s.
    const double lead = hold ? 0.15 : 0.04;
    const double tail = hold ? 0.1 : 0.04;
    const double from = samples.front().time + lead;
    const double to = samples.back().time - tail;
    std::vector<double> sizes, pressures, densities;
    for (const Replayed& s : samples) {
        if (s.time < from || s.time > to) continue;
        sizes.push_back(s.smoothed.size);
        pressures.push_back(s.smoothed.pressure);
        densities.push_back(s.smoothed.density);
    }
    // With few frames none may fall inside the window; all samples are used then, so the quantiles
    // have values to work on.
    if (sizes.empty()) {
        for (const Replayed& s : samples) {
            sizes.push_back(s.smoothed.size);
            pressures.push_back(s.smoothed.pressure);
            densities.push_back(s.smoothed.density);
        }
    }
    Take take;
    take.kind = kind;
    take.duration = duration;
    take.medianSpeed = medianSpeed;
    take.sizeLow = quantile(sizes, 0.1);
    take.sizeMedian = quantile(sizes, 0.5);
    take.sizeHigh = quantile(sizes, 0.9);
    // Peaks cover the whole touch, including the ends left out above.
    take.sizePeak = samples.front().smoothed.size;
    take.pressurePeak = samples.front().smoothed.pressure;
    for (const Replayed& s : samples) {
        take.sizePeak = std::max(take.sizePeak, s.smoothed.size);
        take.pressurePeak = std::max(take.pressurePeak, s.smoothed.pressure);
    }
    take.pressureLow = quantile(pressures, 0.2);
    take.densityLow = quantile(densities, 0.1);
    take.densityHigh = quantile(densities, 0.9);
    return take;
}

std::optional<ContactThresholds> TouchCalibration::thresholds(std::span<const Take> t, bool pressure) {
    // Needed because extreme returns 0 for a kind without takes, which would pass for a real
    // reading.
    for (Kind kind : allCases<Kind>) {
        if (std::none_of(t.begin(), t.end(), [&](const Take& x) { return x.kind == kind; })) return std::nullopt;
    }
    using K = Kind;
    const double M = extreme(t, K::lightHold, [](const Take& x) { return x.sizeHigh; }, true);
    const double L = extreme(t, K::normalHold, [](const Take& x) { return x.sizeLow; }, false);
    const double K_ = extreme(t, K::lightGlide, [](const Take& x) { return x.sizePeak; }, true);
    const double J = extreme(t, K::normalGlide, [](const Take& x) { return x.sizeLow; }, false);
    const double I = extreme(t, K::normalGlide, [](const Take& x) { return x.sizePeak; }, true);
    // Distance between the largest light hold and the smallest normal hold, so it is the worst
    // case over the takes. Below 0.06, or when negative, the two cannot be told apart.
    const double gap = L - M;
    if (!(gap >= minimumSizeGap)) return std::nullopt;

    // With two takes of a kind, median picks the larger value.
    auto medianOf = [&](K kind, auto field) {
        std::vector<double> values;
        for (const Take& x : t) {
            if (x.kind == kind) values.push_back(field(x));
        }
        return median(values);
    };

    ContactThresholds out;
    // With M 0.40 and L 0.60 the gap is 0.20, so down is 0.52 and lift 0.456. Lift lies below down
    // to give hysteresis.
    out.stillSize.down = M + 0.6 * gap;
    out.stillSize.lift = M + 0.28 * gap;
    out.stillSize.firm =
        std::max(1.4 * medianOf(K::normalHold, [](const Take& x) { return x.sizeMedian; }), out.stillSize.down + 0.1);
    // Moving down stays above the highest light glide and is not below still down. Continuing with
    // K_ 0.55 and J 0.50, down is 0.59 and lift is 0.47, the value 0.03 under the normal glides.
    out.movingSize.down = std::max(K_ + 0.04, out.stillSize.down);
    out.movingSize.lift = std::max(out.stillSize.lift, std::min(out.movingSize.down - 0.05, J - 0.03));
    out.movingSize.firm = std::max(1.05 * I, out.movingSize.down + 0.1);

    if (pressure) {
        const double P1 = extreme(t, K::lightGlide, [](const Take& x) { return x.pressurePeak; }, true);
        const double P2 = extreme(t, K::normalGlide, [](const Take& x) { return x.pressurePeak; }, false);
        const double Q = extreme(t, K::normalGlide, [](const Take& x) { return x.pressureLow; }, false);
        const double pgap = P2 - P1;
        // A small gap or an invalid band leaves movingPressure as it was and does not fail the
        // calibration. With P1 10, P2 30 and Q 16, down is 19 and lift is 12, the smallest of 17,
        // 12 and 15.
        if (pgap >= minimumPressureGap) {
            ContactBand band;
            band.down = P1 + 0.45 * pgap;
            band.lift = std::max(0.0, std::min({band.down - 2, P1 + 0.1 * pgap, Q - 1}));
            band.firm = std::max(band.down + 10,
                                 1.5 * medianOf(K::normalGlide, [](const Take& x) { return x.pressurePeak; }));
            if (band.isValid()) out.movingPressure = band;
        }
    }

    // If no take has a density above zero, the floor is left alone. Otherwise D1 1.0 and D2 1.2
    // give a floor of 1.07.
    if (std::any_of(t.begin(), t.end(), [](const Take& x) { return x.densityHigh > 0; })) {
        const double D1 = extreme(t, K::lightHold, [](const Take& x) { return x.densityHigh; }, true);
        const double D2 = extreme(t, K::normalHold, [](const Take& x) { return x.densityLow; }, false);
        if (D2 - D1 >= minimumDensityGap) out.stillDensityFloor = D1 + 0.35 * (D2 - D1);
    }

    // The bands are built from separate takes, so the combined set is checked once more; a failure
    // here is reported as an overlap too.
    if (!out.isValid()) return std::nullopt;
    return out;
}

}  // namespace kelvory
