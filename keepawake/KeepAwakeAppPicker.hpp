#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keepawake/KeepAwakeValues.hpp"
#include "platform/appkit/RunningApplicationInfo.hpp"
#include "platform/appkit/StatusMenuItem.hpp"

namespace kelvory {

namespace simmac {
class MachineAccess;
}
class Workspace;

// The applications Keep Awake offers to choose from. Main queue only.
namespace KeepAwakeAppPicker {

// Running ordinary applications (with a Dock icon), this one left out, one per bundle id,
// sorted by name as Finder sorts.
std::vector<KeepAwake::App> runningApps(const Workspace& workspace, const std::optional<std::string>& ownBundleID);
std::vector<KeepAwake::App> runningAppsFrom(const std::vector<RunningApplicationInfo>& running,
                                            const std::optional<std::string>& ownBundleID);
// The icon of the application with that bundle id, 16 × 16 points; none when it isn't found.
std::optional<FileIcon> icon(const Workspace& workspace, const std::string& bundleID);
// That icon drawn for a menu item (16 × 16 points, in colour); none when the app isn't found.
std::optional<StatusItemImage> menuIcon(const Workspace& workspace, const KeepAwake::App& app);
// The "Choose an App" panel; none when it is cancelled or the choice has no bundle id.
std::optional<KeepAwake::App> chooseApp(simmac::MachineAccess& machine);
// The name shown for a chosen bundle: its display name without ".app".
std::string displayName(const std::string& fileName);

}  // namespace KeepAwakeAppPicker

}  // namespace kelvory
