#pragma once

#include <optional>
#include <string>

namespace kelvory {

// Where one of the application's own status items stands in the bar, as the shell sees it.
struct StatusItemFrame {
    std::string autosaveName;  // empty for a status-bar window without a name
    double minX = 0;
    double maxX = 0;
    std::optional<double> savedPosition;  // its preferred-position value, when macOS has one

    bool operator==(const StatusItemFrame&) const = default;
};

}  // namespace kelvory
