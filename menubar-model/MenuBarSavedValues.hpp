#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kelvory {

// The status-item keys macOS keeps in each application's preferences, and how their values are
// given to that application's icons on screen. Pure: the reading is the saved positions' part.
namespace MenuBarSavedValues {

inline constexpr const char* positionKeyPrefix = "NSStatusItem Preferred Position ";
inline constexpr const char* visibilityKeyPrefixes[] = {"NSStatusItem Visible ", "NSStatusItem VisibleCC "};
inline constexpr const char* menuExtraPrefix = "com.apple.menuextra.";
// Menu-extra identifier rests whose saved item goes by another name.
const std::map<std::string, std::string>& menuExtraAliases();

// One application's saved item names: positions by name, and the names it hides.
struct AppKeys {
    std::map<std::string, double> positions;
    std::set<std::string> hidden;

    std::map<std::string, double> visiblePositions() const;
    bool operator==(const AppKeys&) const = default;
};

// An icon on screen with the saved value found for it and its application's pid.
struct Reading {
    double midX = 0;
    std::optional<double> value;
    long long app = 0;
    bool operator==(const Reading&) const = default;
};

// From full defaults keys: the position table (key → number), the visibility table (key → Bool).
AppKeys appKeys(const std::map<std::string, double>& positionTable, const std::map<std::string, bool>& visibilityTable);
// Lower-cased, without a final "-" and number: "BentoBox-0" and "bentobox" compare alike.
std::string normalizedName(const std::string& name);
// The one saved name that belongs to a menu extra's identifier, or none.
std::optional<std::string> controlCenterName(const std::string& identifier, const std::vector<std::string>& names);
// One value per identifier of an application's icons on screen, left to right: menu extras by
// name, the others by order when the counts agree.
std::vector<std::optional<double>> values(const std::vector<std::string>& identifiers, const AppKeys& keys);
// The readings' values with every application dropped whose values contradict the icons' order
// on screen (the fixed points, the application's own items, are taken as right).
std::vector<std::optional<double>> trusted(const std::vector<Reading>& readings,
                                           const std::vector<std::pair<double, double>>& fixed);

}  // namespace MenuBarSavedValues

}  // namespace kelvory
