/*
 * Checks a fan's speed range, fits speeds into it and turns mode bytes into cases. Comparisons are
 * arranged so that NaN leads to a defined result.
 */
#include "smc/FanLimits.hpp"

#include <algorithm>
#include <cmath>

namespace kelvory {

bool FanLimits::isSane() const {
    return std::isfinite(minimum) && std::isfinite(maximum) && absoluteFloor <= minimum && minimum < maximum &&
           maximum <= absoluteCeiling;
}

double FanLimits::clamp(double rpm) const {
    if (rpm == INFINITY) return maximum;
    if (rpm == -INFINITY || std::isnan(rpm)) return minimum;
    double v = std::max(rpm, minimum);
    // The floor wins over a lower minimum, but the maximum wins over the floor: in a range of 0 to
    // 400, a request for 100 gives 400.
    if (v <= absoluteFloor) return std::min(maximum, absoluteFloor);
    return std::min(maximum, v);
}

double FanLimits::fraction(double rpm) const {
    if (!(maximum > minimum)) return 0;
    double share = (rpm - minimum) / (maximum - minimum);
    if (!(share > 0)) return 0;  // NaN included
    return std::min(share, 1.0);
}

FanHardwareMode FanHardwareMode::fromRaw(std::uint8_t byte) {
    switch (byte) {
    case 0: return automatic();
    case 1: return manual();
    case 3: return system();
    default: return unknown(byte);
    }
}

}  // namespace kelvory
