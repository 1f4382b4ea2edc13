/*
 * Holds the user's wish for the fans as either modes by fan index or one speed limit. make,
 * setMode and setLimit keep the two from being set together, and a fan without an entry counts as
 * automatic. sanitized returns a copy fitted to the given fans, with limitRange supplying the
 * bounds for a limit.
 */
#include "smc/FanConfiguration.hpp"

#include <algorithm>
#include <cmath>

namespace kelvory {

FanConfiguration FanConfiguration::make(std::map<int, FanControlMode> modes, std::optional<double> limitRPM) {
    FanConfiguration c;
    c.limitRPM = limitRPM;
    if (!limitRPM) {
        for (auto& [fan, mode] : modes)
            if (!mode.isAutomatic()) c.modes.emplace(fan, std::move(mode));
    }
    return c;
}

FanControlMode FanConfiguration::mode(int fan) const {
    auto it = modes.find(fan);
    return it == modes.end() ? FanControlMode::automatic() : it->second;
}

void FanConfiguration::setMode(const FanControlMode& mode, int fan) {
    // Any mode choice ends the limit, even a choice of automatic, which then only removes the
    // fan's entry.
    limitRPM.reset();
    if (mode.isAutomatic()) modes.erase(fan);
    else modes.insert_or_assign(fan, mode);
}

void FanConfiguration::setLimit(std::optional<double> limit) {
    limitRPM = limit;
    if (limit) modes.clear();
}

std::optional<RPMRange> FanConfiguration::limitRange(const FanLimitsMap& fans) {
    // A limit that isn't a number is left out so it can't poison the range.
    std::optional<double> lower, highest;
    for (const auto& [fan, limits] : fans) {
        // Fans of 1200 to 5000 and 1400 to 6000 give 1400 to 6000: the lower end is the highest
        // minimum, not the lowest.
        if (!std::isnan(limits.minimum)) lower = lower ? std::max(*lower, limits.minimum) : limits.minimum;
        if (!std::isnan(limits.maximum)) highest = highest ? std::max(*highest, limits.maximum) : limits.maximum;
    }
    if (fans.empty()) return std::nullopt;
    if (!lower && !highest) return std::nullopt;
    if (!lower) lower = highest;
    if (!highest) highest = lower;
    // Keeps lower <= upper when a fan reports them reversed: a lone fan with 5000 and 4000 gives
    // 5000 to 5000.
    return RPMRange{*lower, std::max(*lower, *highest)};
}

FanConfiguration FanConfiguration::sanitized(const FanLimitsMap& fans) const {
    FanConfiguration result;
    if (limitRPM) {
        double limit = *limitRPM;
        if (auto range = limitRange(fans)) limit = std::min(std::max(limit, range->lower), range->upper);
        result.limitRPM = limit;
        return result;
    }
    for (const auto& [fan, mode] : modes) {
        auto limits = fans.find(fan);
        // Fans absent from the map lose their mode.
        if (limits == fans.end() || mode.isAutomatic()) continue;
        if (auto c = mode.asConstant()) result.modes.emplace(fan, FanControlMode::constant(limits->second.clamp(c->rpm)));
        else if (auto s = mode.asSensorBased()) result.modes.emplace(fan, FanControlMode::sensorBased(s->curve.normalized()));
    }
    return result;
}

}  // namespace kelvory
