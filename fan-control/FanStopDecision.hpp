#pragma once

#include <optional>

namespace kelvory {

// What a stopping Fans utility does with the fans the helper holds.
enum class FanStopDecision { keepForUpdate, nothingToGiveBack, giveBack };

namespace FanStop {
inline constexpr double updateWindow = 60;
inline FanStopDecision decide(std::optional<double> updateQuitAt, bool holdsAnything, double now) {
    if (updateQuitAt && *updateQuitAt <= now && now - *updateQuitAt < updateWindow)
        return FanStopDecision::keepForUpdate;
    return holdsAnything ? FanStopDecision::giveBack : FanStopDecision::nothingToGiveBack;
}
}  // namespace FanStop

}  // namespace kelvory
