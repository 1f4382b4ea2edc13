#pragma once

#include <optional>
#include <vector>

#include "menubar-model/ItemSpan.hpp"

namespace kelvory {

// The first-run spot of the house buttons and dividers as a bracket of preferred-position
// values between two neighbours, narrowed after each try. Always at least 2 wide.
struct HouseStartingSpots {
    struct Neighbour {
        double midX = 0;
        std::optional<double> value;  // its saved value, when the caller trusts it
        bool operator==(const Neighbour&) const = default;
    };
    enum class Landing { tooFarRight, tooFarLeft };
    static constexpr int maxAttempts = 5;

    double upper = 0;
    double lower = 0;
    bool upperKnown = false;
    bool lowerKnown = false;

    // `upperNeighbour` stands left of the spot, `lowerNeighbour` right of it. Spans that start at
    // or right of a neighbour's midpoint count as gone when its value is estimated.
    HouseStartingSpots(const Neighbour& upperNeighbour, const std::optional<Neighbour>& lowerNeighbour,
                       const std::vector<ItemSpan>& spans, double screenMaxX);
    HouseStartingSpots(double upper_, double lower_, bool upperKnown_ = false, bool lowerKnown_ = false)
        : upper(upper_), lower(lower_), upperKnown(upperKnown_), lowerKnown(lowerKnown_) {}

    // Count values evenly inside the bracket, leftmost first.
    std::vector<double> values(int count) const;
    void update(Landing landing, double value);

    bool operator==(const HouseStartingSpots&) const = default;
};

}  // namespace kelvory
