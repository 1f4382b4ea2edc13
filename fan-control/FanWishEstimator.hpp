#pragma once

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "smc/FanLimits.hpp"
#include "smc/SMCKey.hpp"

namespace kelvory {

// macOS's own wish for every fan, from its fan-0 target and per-fan ratios to fan 0.
struct FanWishEstimator {
    std::map<int, double> ratios;  // fan → its target / fan 0's; absent counts as 1.0
    std::set<int> measured;

    static constexpr std::array<SMCKey, 3> wishKeys{SMCKey("mxF0"), SMCKey("voF0"), SMCKey("rtF0")};
    static constexpr double margin = 50;
    static constexpr double minimumRatio = 0.5;
    static constexpr double maximumRatio = 2.0;
    static constexpr double changeTolerance = 0.005;

    FanWishEstimator() = default;
    explicit FanWishEstimator(std::map<int, double> ratios) : ratios(std::move(ratios)) {}

    static std::map<int, double> knownRatios(std::string_view model);
    // Finite, at least 0 and below 15000 rpm.
    static std::optional<double> plausibleWish(std::optional<double> value);
    // Learns ratios from macOS's targets while it drives every fan; true when one moved.
    bool update(const std::map<int, double>& targets, const std::map<int, FanLimits>& limits);
    static std::map<int, double> estimate(const std::map<int, FanLimits>& limits, const std::map<int, double>& ratios,
                                          double wish);

    bool operator==(const FanWishEstimator&) const = default;
};

}  // namespace kelvory
