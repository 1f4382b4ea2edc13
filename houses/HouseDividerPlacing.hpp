#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "menubar-model/HouseElement.hpp"
#include "menubar-model/live/MenuBarLiveLayout.hpp"
#include "platform/dispatch/Task.hpp"

namespace kelvory {

// The divider placer as its callers see it: place a wanted arrangement pass by pass, or write
// remembered values back once. The arranger is handed a maker of these, so it can be tested
// against a fake and the real placer stays the only one that writes values. Main thread.
class HouseDividerPlacing {
public:
    // Where the walls and own icons should go, counted against the house-able icons' keys at
    // the time it was made; the placer carries it over to the icons of the moment.
    struct Target {
        std::vector<std::string> keys;
        std::vector<int> cuts;
        std::map<std::string, HouseItemSpot> items;
        bool operator==(const Target&) const = default;
    };
    struct Outcome {
        bool placed = false;
        int rounds = 0;
        MenuBarLiveLayout layout;
        std::optional<std::string> problem;
    };

    virtual ~HouseDividerPlacing() = default;
    virtual Task<Outcome> place(Target target) = 0;
    virtual Task<Outcome> putBack(std::map<HouseElement, double> values, Target target) = 0;
};

}  // namespace kelvory
