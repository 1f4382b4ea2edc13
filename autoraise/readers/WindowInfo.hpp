#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/ax/CGGeometry.hpp"

namespace kelvory {

// The application's own windows are platform/appkit's kelvory::WindowInfo, a different type in
// the same program: this one lives in a namespace of its own so the two never share a linker
// name (their inline members would otherwise replace each other). A file that includes both
// headers names this one AutoRaiseReaders::WindowInfo.
inline namespace AutoRaiseReaders {

// One entry of the window server's list of on-screen windows.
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

}  // namespace AutoRaiseReaders

}  // namespace kelvory
