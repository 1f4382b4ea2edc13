#pragma once

#include <map>
#include <optional>
#include <utility>

#include "smc/FanControlMode.hpp"

namespace kelvory {

using FanLimitsMap = std::map<int, FanLimits>;

// A closed range of speeds, lower <= upper.
struct RPMRange {
    double lower = 0;
    double upper = 0;
    friend bool operator==(const RPMRange&, const RPMRange&) = default;
};

// The user's wish for all fans: modes by fan index, or a speed limit for the fans macOS drives.
struct FanConfiguration {
    std::map<int, FanControlMode> modes;
    std::optional<double> limitRPM;

    // Applies the invariants: with a limit no modes; without one no automatic entries.
    static FanConfiguration make(std::map<int, FanControlMode> modes, std::optional<double> limitRPM);
    static FanConfiguration limit(double rpm) { return make({}, rpm); }
    static FanConfiguration allAutomatic() { return {}; }

    bool isAllAutomatic() const { return modes.empty() && !limitRPM; }
    FanControlMode mode(int fan) const;
    void setMode(const FanControlMode& mode, int fan);
    void setLimit(std::optional<double> limit);
    FanConfiguration sanitized(const FanLimitsMap& fans) const;

    // Highest minimum ... max(that, highest maximum); none without fans. NaN limits are skipped.
    static std::optional<RPMRange> limitRange(const FanLimitsMap& fans);

    friend bool operator==(const FanConfiguration&, const FanConfiguration&) = default;
};

}  // namespace kelvory
