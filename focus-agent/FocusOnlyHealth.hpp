#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kelvory {

// Whether focusing without raising still works on this Mac, and why not when it doesn't.
struct FocusOnlyHealth {
    enum class OffReason { symbolsMissing, callErrors, missesBeforeItWorked };
    enum class MissResponse { leaveIt, raiseInstead, raiseAndSwitchOff };

    bool isAvailable = true;
    std::optional<OffReason> offReason;
    bool hasWorked = false;
    int consecutiveCallErrors = 0;
    std::set<std::string> appsThatMissed;

    explicit FocusOnlyHealth(bool allSymbolsFound)
        : isAvailable(allSymbolsFound),
          offReason(allSymbolsFound ? std::nullopt : std::optional(OffReason::symbolsMissing)) {}

    void noteWorked();
    // True exactly when this error switched focus-only off.
    bool noteCallError();
    MissResponse noteMiss(const std::string& applicationKey);

    bool operator==(const FocusOnlyHealth&) const = default;
};

// The user-facing text of a reason.
std::string_view rawValue(FocusOnlyHealth::OffReason reason);

}  // namespace kelvory
