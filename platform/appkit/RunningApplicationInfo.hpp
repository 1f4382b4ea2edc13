#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kelvory {

enum class ActivationPolicy { regular, accessory, prohibited };

// The icon the workspace gives for a file (an application's is its bundle's): which file it
// shows and the size it is drawn at, in points.
struct FileIcon {
    std::string path;
    double width = 32, height = 32;
    friend bool operator==(const FileIcon&, const FileIcon&) = default;
};

// One running application as the workspace lists it.
struct RunningApplicationInfo {
    std::int32_t pid = 0;
    std::string bundleIdentifier;
    std::string localizedName;
    std::string bundlePath;
    std::string executablePath;
    ActivationPolicy activationPolicy = ActivationPolicy::regular;
    std::optional<std::chrono::system_clock::time_point> launchDate;
    bool isTerminated = false;
    bool isActive = false;
    bool isHidden = false;
    // Played by the simulated Mac itself (a profile's application): no process of this host
    // stands behind its pid.
    bool isFixture = false;

    // The bundle's icon, else the executable's; none for an application with neither.
    std::optional<FileIcon> icon() const;

    // From the simulated Mac's record; missing fields stay empty.
    static RunningApplicationInfo fromJSON(const nlohmann::json& record);
};

}  // namespace kelvory
