/*
 * Holds the arithmetic behind the contact bands: checking them, grading a reading's strength,
 * blending the still and moving size bands, and shifting everything by the sensitivity setting.
 * adjusted returns a changed copy and leaves the original untouched.
 */
#include "tablet/pipeline/ContactThresholds.hpp"

#include <algorithm>
#include <cmath>

namespace kelvory {

bool ContactBand::isValid() const {
    return std::isfinite(down) && std::isfinite(lift) && std::isfinite(firm) && lift >= 0 && lift < down &&
           down < firm;
}

double ContactBand::firmness(double value) const {
    const double range = firm - down;
    // Without a positive range there is nothing to divide by, so firmness becomes a step at firm;
    // a NaN value fails the comparison and gives 0.
    if (!(range > 0) || std::isnan(value)) return value >= firm ? 1.0 : 0.0;
    return std::clamp((value - down) / range, 0.0, 1.0);
}

ContactBand ContactThresholds::size(double motion) const {
    // An unknown motion is treated as full motion, which selects movingSize.
    const double m = std::isnan(motion) ? 1.0 : std::clamp(motion, 0.0, 1.0);
    return stillSize.lerp(movingSize, m);
}

ContactThresholds ContactThresholds::adjusted(double sensitivity) const {
    const double s = std::isfinite(sensitivity) ? std::clamp(sensitivity, 0.0, 1.0) : 0.5;
    // c runs from 1 at sensitivity 0 to -1 at sensitivity 1. At 1, the standard still size down
    // moves from 0.44 to 0.38 and the pressure down halves from 12 to 6.
    const double c = (0.5 - s) * 2;
    const double r = 0.06 * c;
    auto shiftSize = [r](ContactBand band) {
        const double down = band.down + r;
        return ContactBand{down, std::max(band.lift + r, 0.0), std::max(band.firm, down + 0.1)};
    };
    ContactThresholds out = *this;
    out.stillSize = shiftSize(stillSize);
    out.movingSize = shiftSize(movingSize);
    if (movingPressure) {
        const double f = std::pow(2.0, c);
        const double down = movingPressure->down * f;
        // The min and max keep lift at least 0.5 below down and firm at least 10 above it.
        out.movingPressure = ContactBand{down, std::min(down - 0.5, movingPressure->lift * f),
                                         std::max(movingPressure->firm, down + 10)};
    }
    if (stillDensityFloor) out.stillDensityFloor = std::max(*stillDensityFloor + 0.08 * c, 0.0);
    return out;
}

bool ContactThresholds::isValid() const {
    if (!stillSize.isValid() || !movingSize.isValid()) return false;
    if (movingPressure && !movingPressure->isValid()) return false;
    if (!(movingSize.down >= stillSize.down) || !(movingSize.lift >= stillSize.lift)) return false;
    if (stillDensityFloor && !(std::isfinite(*stillDensityFloor) && *stillDensityFloor >= 0)) return false;
    return true;
}

}  // namespace kelvory
