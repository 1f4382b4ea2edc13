/*
 * Turns what the workspace and the open panel report about applications into pairs of bundle id
 * and name, and finds and draws the matching icons. The running list passes through a filter that
 * takes plain data, so it works on a list from any source. A menu icon starts with the plain icon
 * lookup, which decides whether there is anything to draw and at what size. Nothing is kept
 * between calls.
 */
#include "keepawake/KeepAwakeAppPicker.hpp"

#include <algorithm>
#include <set>

#include "platform/appkit/OpenPanel.hpp"
#include "platform/appkit/Workspace.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/UnicodeText.hpp"
#include "platform/ui/Renderer.hpp"

namespace kelvory::KeepAwakeAppPicker {

std::vector<KeepAwake::App> runningAppsFrom(const std::vector<RunningApplicationInfo>& running,
                                            const std::optional<std::string>& ownBundleID) {
    std::vector<KeepAwake::App> apps;
    std::set<std::string> seen;
    for (const auto& app : running) {
        if (app.activationPolicy != ActivationPolicy::regular || app.bundleIdentifier.empty()) continue;
        if (ownBundleID && app.bundleIdentifier == *ownBundleID) continue;
        // The first entry seen for a bundle id gives the app its name; later ones with the same id
        // are dropped.
        if (!seen.insert(app.bundleIdentifier).second) continue;
        apps.push_back({app.bundleIdentifier, app.localizedName.empty() ? app.bundleIdentifier : app.localizedName});
    }
    // Sorting follows the fallback above, so an unnamed app is placed by its bundle id. Equal
    // names keep the order they had in the running list.
    std::stable_sort(apps.begin(), apps.end(), [](const KeepAwake::App& a, const KeepAwake::App& b) {
        return UnicodeText::localizedStandardLess(a.name, b.name);
    });
    return apps;
}

std::vector<KeepAwake::App> runningApps(const Workspace& workspace, const std::optional<std::string>& ownBundleID) {
    return runningAppsFrom(workspace.runningApplications(), ownBundleID);
}

std::optional<FileIcon> icon(const Workspace& workspace, const std::string& bundleID) {
    auto url = workspace.urlForApplication(bundleID);
    if (!url) return std::nullopt;
    auto image = workspace.icon(*url);
    image.width = image.height = 16;
    return image;
}

std::optional<StatusItemImage> menuIcon(const Workspace& workspace, const KeepAwake::App& app) {
    const auto found = icon(workspace, app.bundleID);
    if (!found) return std::nullopt;
    const ui::Size size{found->width, found->height};
    // The lookup supplies only the size, 16 by 16; the picture is drawn from the bundle id and
    // name.
    auto png = ui::renderPNG(ui::AppIcon(app.bundleID, app.name).frame(size.width, size.height),
                             {.size = size, .opaque = false});
    if (!png) return std::nullopt;
    return StatusItemImage{.png = std::move(*png), .width = size.width, .isTemplate = false};
}

std::string displayName(const std::string& fileName) {
    // The match is exact in case: "Notes.app" gives "Notes", "Notes.APP" stays whole, and ".app"
    // alone gives an empty name.
    if (fileName.size() >= 4 && fileName.ends_with(".app")) return fileName.substr(0, fileName.size() - 4);
    return fileName;
}

std::optional<KeepAwake::App> chooseApp(simmac::MachineAccess& machine) {
    OpenPanel panel;
    panel.title = "Choose an App";
    panel.prompt = "Add";
    panel.allowedContentTypes = {OpenPanel::applicationBundleType};
    panel.allowsMultipleSelection = false;
    panel.directoryURL = "/Applications";
    auto response = panel.runModal(machine);
    if (!response || response->response != OpenPanel::OK || response->urls.empty()) return std::nullopt;
    const auto& path = response->urls.front();
    auto bundle = Bundle::atPath(path);
    auto bundleID = bundle.bundleIdentifier();
    // A choice that is no application bundle, or has no id, ends just like a cancelled panel.
    if (!bundle.isApplicationBundle() || !bundleID || bundleID->empty()) return std::nullopt;
    return KeepAwake::App{*bundleID, displayName(path.filename().string())};
}

}  // namespace kelvory::KeepAwakeAppPicker
