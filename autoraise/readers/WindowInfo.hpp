#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/ax/CGGeometry.hpp"

namespace kelvory::AccessibilityReaders {

// One entry of the window server's list of on-screen windows. Inside the readers' namespace:
// AppKit's stand-in has a WindowInfo of its own (an application's own windows).
struct WindowInfo {
    std::uint32_t number = 0;
    std::int32_t pid = 0;
    int layer = 0;
    double alpha = 1.0;
    CGRect bounds;
    std::string ownerName;

    bool operator==(const WindowInfo&) const = default;

    // The entries of a list as the window server hands it out, in order. Whatever is not an
    // array of dictionaries reads as empty; an entry without a usable owner, layer or bounds
    // is left out, and the other keys fall back to their defaults.
    static std::vector<WindowInfo> entriesOf(const nlohmann::json& list);
};

}  // namespace kelvory::AccessibilityReaders
