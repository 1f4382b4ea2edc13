#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "autoraise/AutoRaiseSettings.hpp"
#include "platform/ui/View.hpp"

namespace kelvory {

class Workspace;
namespace simmac {
class MachineAccess;
}

// Where the list editor's applications come from: the running ones to offer, the name and
// icon of a bundle identifier, and the open panel.
struct AutoRaiseAppInfo {
    struct RunningApp {
        std::string bundleID;
        std::string name;
        bool operator==(const RunningApp&) const = default;
    };

    std::shared_ptr<Workspace> workspace;
    std::shared_ptr<simmac::MachineAccess> machine;  // the open panel
    std::optional<std::string> ownBundleID;

    // Regular applications with a bundle identifier, not this one and not in the list, sorted
    // by name as Finder sorts.
    std::vector<RunningApp> runningApps(const std::vector<std::string>& excluding) const;
    // The installed application's name without ".app", else the identifier itself.
    std::string displayName(const std::string& bundleID) const;
    // The bundle identifiers of the applications chosen in the open panel; none when cancelled.
    std::vector<std::string> chooseApps() const;
};

// Edits one of the two application lists as the rows of its page section.
struct AutoRaiseAppListEditor {
    AutoRaiseSettings& settings;
    AutoRaiseSettings::AppListKind kind;
    const AutoRaiseAppInfo& info;

    std::vector<ui::View> rows() const;
};

}  // namespace kelvory
