/*
 * Turns two neighbours' positions into a bracket of values to try, then adjusts it by where a try
 * landed. Larger values lie further left, so upper belongs to the left neighbour. Callers take
 * tries from values and report a miss to update before asking again.
 */
#include "menubar-model/HouseStartingSpots.hpp"

#include <algorithm>

namespace kelvory {

HouseStartingSpots::HouseStartingSpots(const Neighbour& up, const std::optional<Neighbour>& down,
                                       const std::vector<ItemSpan>& spans, double screenMaxX) {
    auto estimate = [&](double m) {
        double widths = 0;
        for (const auto& span : spans)
            if (span.minX >= m) widths += span.maxX - span.minX;
        return screenMaxX - (m + widths) - 17;
    };
    const double eu = estimate(up.midX);
    const std::optional<double> el = down ? std::optional(estimate(down->midX)) : std::nullopt;

    double t = eu;
    // The right neighbour's estimate error is applied here too: estimates 200 and 100 with 130
    // saved give 230.
    if (up.value) t = *up.value;
    else if (down && down->value) t = eu + (*down->value - *el);

    double b;
    if (!down) b = t - 60;
    else if (down->value) b = *down->value;
    else if (up.value) b = *el + (*up.value - eu);
    else b = *el;

    if (t - b < 2) {
        if (!up.value) t = b + 60;
        else if (!down || !down->value) b = t - 60;
        else {
            // Two saved values too close or reversed put the bracket above the larger: 100 and 130
            // become 190 and 130.
            b = std::max(t, b);
            t = b + 60;
        }
    }
    upper = t;
    lower = b;
}

std::vector<double> HouseStartingSpots::values(int count) const {
    if (count < 1) return {};
    const double step = (upper - lower) / (count + 1);
    std::vector<double> result;
    for (int k = 1; k <= count; ++k) result.push_back(upper - k * step);
    return result;
}

void HouseStartingSpots::update(Landing landing, double value) {
    // A miss on the side already missed before means the estimate is far off: the open side
    // then moves twice as far each time, so a few tries cross any distance.
    const double w = std::max(2.0, upper - lower);
    if (landing == Landing::tooFarLeft) {
        const double reach = upperKnown ? 2 * w : w;
        upper = std::min(value, upper);
        upperKnown = true;
        // From 100 to 40, a left miss at 60 gives 60 to 0; another at 30 gives 30 to -90.
        if (!lowerKnown) lower = std::min(upper - reach, lower);
    } else {
        const double reach = lowerKnown ? 2 * w : w;
        lower = std::max(value, lower);
        lowerKnown = true;
        if (!upperKnown) upper = std::max(upper, lower + reach);
    }
    // If the sides meet or cross, the latest miss holds and the opposite side yields, even when
    // known.
    if (upper - lower < 2) {
        if (landing == Landing::tooFarRight) upper = lower + 2;
        else lower = upper - 2;
    }
}

}  // namespace kelvory
