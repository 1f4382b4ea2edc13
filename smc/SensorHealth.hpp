#pragma once

#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "smc/SensorCatalog.hpp"

namespace kelvory {

// Sets aside temperature readings that are not measurements (out of range, placeholder,
// frozen while the group moves on) and briefly holds the last believed value instead.
class SensorHealth {
public:
    struct Exclusion {
        enum class Kind { outOfRange, placeholder, stuck };
        Kind kind = Kind::outOfRange;
        double value = 0;
        double seconds = 0;  // stuck only

        std::string description() const;
        friend bool operator==(const Exclusion&, const Exclusion&) = default;
    };

    static constexpr double standardStuckAfter = 20.0;
    static constexpr double standardHoldFor = 10.0;
    static std::set<double> standardPlaceholders() { return {40.0}; }

    explicit SensorHealth(const std::vector<std::vector<SMCKey>>& groups, double stuckAfter = standardStuckAfter,
                          double holdFor = standardHoldFor, std::set<double> placeholders = standardPlaceholders());

    double stuckAfter = standardStuckAfter;
    double holdFor = standardHoldFor;
    std::set<double> placeholders;

    // Times are seconds on one clock the owner chooses.
    TemperatureMap update(const TemperatureMap& readings, double now, const std::vector<SMCKey>& expected);

    std::optional<Exclusion> exclusion(SMCKey key) const;
    const std::unordered_map<SMCKey, Exclusion>& exclusions() const { return exclusions_; }

    void reset();

private:
    void hold(SMCKey key, double now, TemperatureMap& result) const;

    std::unordered_map<SMCKey, int> groupOf_;
    std::unordered_map<SMCKey, double> lastValue_;
    std::unordered_map<SMCKey, double> lastChange_;
    std::unordered_map<int, double> groupLastChange_;
    std::unordered_map<SMCKey, std::pair<double, double>> lastBelieved_;  // value, at
    std::unordered_map<SMCKey, Exclusion> exclusions_;
};

}  // namespace kelvory
