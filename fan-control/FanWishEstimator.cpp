/*
 * Learns how each fan's target relates to fan 0's, then turns a single wish for fan 0 into one for
 * every fan. update fills the ratios from live targets, and estimate, being static, works on
 * whichever ratios the caller passes in.
 */
#include "fan-control/FanWishEstimator.hpp"

#include <algorithm>
#include <cmath>

namespace kelvory {

namespace {
// Targets within 50 rpm of a limit may be clamped, which would distort the ratio.
bool insideRange(double t, const FanLimits& limits) {
    return std::isfinite(t) && limits.minimum + FanWishEstimator::margin < t &&
           t < limits.maximum - FanWishEstimator::margin;
}
}  // namespace

std::map<int, double> FanWishEstimator::knownRatios(std::string_view model) {
    if (model == "Mac16,8") return {{1, 1.08}};
    return {};
}

std::optional<double> FanWishEstimator::plausibleWish(std::optional<double> value) {
    if (value && std::isfinite(*value) && *value >= 0 && *value < 15000) return value;
    return std::nullopt;
}

bool FanWishEstimator::update(const std::map<int, double>& targets, const std::map<int, FanLimits>& limits) {
    auto t0 = targets.find(0);
    auto l0 = limits.find(0);
    // Fan 0 is the divisor for all ratios, so nothing is learned without a usable target for it.
    if (t0 == targets.end() || l0 == limits.end() || !insideRange(t0->second, l0->second)) return false;
    bool changed = false;
    for (const auto& [fan, t] : targets) {
        if (fan == 0) continue;
        auto l = limits.find(fan);
        if (l == limits.end() || !insideRange(t, l->second)) continue;
        double r = t / t0->second;
        if (r < minimumRatio || r > maximumRatio) continue;
        double previous = ratios.contains(fan) ? ratios[fan] : 1.0;
        ratios[fan] = r;
        measured.insert(fan);
        // The ratio is stored either way; only a change above 0.005 is reported. 1.08 to 1.083
        // returns false, and a first ratio is compared with 1.0.
        changed = changed || std::fabs(previous - r) > changeTolerance;
    }
    return changed;
}

std::map<int, double> FanWishEstimator::estimate(const std::map<int, FanLimits>& limits,
                                                 const std::map<int, double>& ratios, double wish) {
    std::map<int, double> result;
    for (const auto& [fan, l] : limits) {
        double w = wish;
        if (fan != 0) {
            auto r = ratios.find(fan);
            w = (r == ratios.end() ? 1.0 : r->second) * wish;
        }
        result[fan] = std::min(l.maximum, std::max(w, l.minimum));
    }
    return result;
}

}  // namespace kelvory
