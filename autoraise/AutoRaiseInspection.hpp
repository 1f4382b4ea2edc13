#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "focus-agent/FocusAgentState.hpp"
#include "focus-agent/RaiseSettings.hpp"
#include "focus-agent/SkipReason.hpp"
#include "platform/ax/CGGeometry.hpp"

namespace kelvory {

// One rest of the pointer, handed by the engine to the window inspector.
struct AutoRaiseInspectionRequest {
    CGPoint point;
    std::uint64_t generation = 0;
    RaiseSettings settings;  // the mode already the one in effect
    std::vector<MenuBarZone> menuBars;
    std::optional<std::int32_t> frontmostPID;
    std::optional<std::string> frontmostBundleID;
    std::optional<std::string> frontmostName;
    bool frontmostIsAccessory = false;
    std::optional<std::string> conflictingApp;
    double movementStartedAt = 0;
    double tabletEventAt = 0;
    bool kelvoryActive = false;
    FocusRoute route = FocusRoute::waitForHelper;
};

// What came of one rest.
struct AutoRaiseInspectionResult {
    Decision decision;
    std::optional<std::string> appName;
    std::optional<std::string> windowTitle;
    bool fellBack = false;  // focusing without raising failed and the window was raised
    bool operator==(const AutoRaiseInspectionResult&) const = default;
};

}  // namespace kelvory
