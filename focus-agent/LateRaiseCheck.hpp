#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "focus-agent/FocusAgentState.hpp"
#include "focus-agent/FocusGeometry.hpp"
#include "focus-agent/RaiseSettings.hpp"

namespace kelvory {

// Whether a window focused behind another was later brought forward by its own application.
namespace LateRaiseCheck {

struct StackedWindow {
    std::uint32_t number = 0;
    int layer = 0;
    double alpha = 1;
    FocusRect bounds;
    bool operator==(const StackedWindow&) const = default;
};

enum class Outcome { keptBehind, raised, inconclusive };

inline constexpr double inputMargin = 0.03;

// The front-most ordinary window that covers the target (list front to back), if any.
std::optional<std::uint32_t> coveringWindow(std::uint32_t target, const std::vector<StackedWindow>& frontToBack);
// Whether a stands in front of b; none when either is missing.
std::optional<bool> isInFront(std::uint32_t a, std::uint32_t b, const std::vector<StackedWindow>& frontToBack);
// The user's last input came more than 30 ms after the request.
bool userActedSince(double secondsSinceInput, double secondsSinceRequest);

}  // namespace LateRaiseCheck

// Applications seen raising their own window after a focus-only request, this session.
struct SelfRaisingApps {
    static constexpr int threshold = 3;
    std::map<std::string, int> counts;
    std::map<std::string, std::string> names;

    // True when this record made the application reach the threshold.
    bool record(const std::string& bundleID, const std::string& name);
    bool contains(const std::optional<std::string>& bundleID) const;
    void reset();
    std::vector<std::string> sortedNames() const;
};

// Whether AutoRaise pauses while Kelvory itself is active.
namespace OwnAppPause {

bool shouldPause(bool appIsActive, bool keyWindowIsTitledNonPanel, RaiseMode mode, FocusRoute route);

struct Tracker {
    enum class Change { paused, resumed };
    bool isPaused = false;
    std::optional<Change> update(bool paused);
};

}  // namespace OwnAppPause

}  // namespace kelvory
