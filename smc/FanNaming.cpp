/*
 * Chooses a fan's display name from its zero-based index, the fan count and the model text.
 */
#include "smc/FanNaming.hpp"

#include "smc/SensorCatalog.hpp"

namespace kelvory {

std::string FanNaming::name(int index, int count, std::string_view model) {
    if (count == 1) return "Fan";
    if (count == 2 && (model.starts_with("MacBookPro") ||
                       ModelProfile::macBookProModels().contains(std::string(model))))
        return index == 0 ? "Left fan" : "Right fan";
    // Widened before one is added, so the largest int index can't overflow.
    return "Fan " + std::to_string(static_cast<long long>(index) + 1);
}

}  // namespace kelvory
