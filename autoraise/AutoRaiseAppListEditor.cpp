/*
 * Builds the rows that edit one of the application lists, and finds the applications to offer
 * there. The rows read the list from the settings and ask the app info for names, running
 * applications and the open panel's choice; the buttons write back to the settings by bundle
 * identifier. The list is read when the rows are built, so a change shows once they are built
 * again.
 */
#include "autoraise/AutoRaiseAppListEditor.hpp"

#include <algorithm>
#include <filesystem>

#include "platform/appkit/OpenPanel.hpp"
#include "platform/appkit/Workspace.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/UnicodeText.hpp"

namespace kelvory {

using namespace ui;

// An application without a name is offered under its identifier, so no menu item is blank.
std::vector<AutoRaiseAppInfo::RunningApp> AutoRaiseAppInfo::runningApps(const std::vector<std::string>& excluding) const {
    std::vector<RunningApp> apps;
    for (const auto& app : workspace->runningApplications()) {
        if (app.activationPolicy != ActivationPolicy::regular || app.bundleIdentifier.empty()) continue;
        if (ownBundleID && app.bundleIdentifier == *ownBundleID) continue;
        if (AppList::contains(app.bundleIdentifier, excluding)) continue;
        apps.push_back({app.bundleIdentifier, app.localizedName.empty() ? app.bundleIdentifier : app.localizedName});
    }
    // Stable, so applications with equal names keep the order in which the workspace gave them.
    std::ranges::stable_sort(apps, [](const RunningApp& a, const RunningApp& b) { return UnicodeText::localizedStandardLess(a.name, b.name); });
    return apps;
}

std::string AutoRaiseAppInfo::displayName(const std::string& bundleID) const {
    const auto url = workspace->urlForApplication(bundleID);
    if (!url) return bundleID;
    // Every occurrence in one pass from the left, as replacing occurrences does: what the
    // removals join together is not looked at again.
    const std::string file = std::filesystem::path(*url).filename().string();
    std::string name;
    std::size_t from = 0;
    // For "Mail.app" the match is at 4, so "Mail" is copied and from becomes 8, the end. Without a
    // match the loop is skipped and the line after it copies the whole name.
    for (auto at = file.find(".app"); at != std::string::npos; at = file.find(".app", from)) {
        name.append(file, from, at - from);
        from = at + 4;
    }
    name.append(file, from);
    return name;
}

std::vector<std::string> AutoRaiseAppInfo::chooseApps() const {
    OpenPanel panel;
    panel.allowedContentTypes = {OpenPanel::applicationBundleType};
    panel.allowsMultipleSelection = true;
    panel.canChooseDirectories = false;
    panel.directoryURL = "/Applications";
    panel.prompt = "Add";
    auto answer = panel.runModal(*machine);
    if (!answer || answer->response != OpenPanel::OK) return {};
    std::vector<std::string> identifiers;
    for (const auto& url : answer->urls) {
        // With an error code the check doesn't throw; a path that can't be read counts as no
        // directory and is skipped.
        std::error_code error;
        if (!std::filesystem::is_directory(url, error)) continue;
        if (auto identifier = Bundle::atPath(url).bundleIdentifier(); identifier && !identifier->empty()) identifiers.push_back(*identifier);
    }
    return identifiers;
}

std::vector<View> AutoRaiseAppListEditor::rows() const {
    std::vector<View> rows;
    // The button actions capture the settings and the info, not the editor, so they still work
    // after the editor is gone. Both captured objects have to outlive the views.
    auto& settings = this->settings;
    const auto kind = this->kind;
    const auto& list = settings.list(kind);
    for (const auto& bundleID : list) {
        const auto name = info.displayName(bundleID);
        rows.push_back(HStack(8, {AppIcon(bundleID, name).frame(20, 20), Text(name), Spacer(),
                                  SymbolButton("minus.circle", "Remove " + name,
                                               [&settings, kind, bundleID] { settings.removeApp(bundleID, kind); })
                                      .help("Remove")})
                           .align(VAlignment::center));
    }
    std::vector<View> items;
    for (const auto& app : info.runningApps(list))
        items.push_back(Button(app.name, [&settings, kind, id = app.bundleID] { settings.addApps({id}, kind); }));
    items.push_back(Divider());
    const auto* source = &info;
    // The panel opens on the click, not while the rows are built; cancelling it passes an empty
    // list on.
    items.push_back(Button("Choose…", [&settings, kind, source] { settings.addApps(source->chooseApps(), kind); }));
    std::vector<View> last;
    if (list.empty()) last.push_back(Text("No apps yet").secondary());
    last.push_back(Spacer());
    last.push_back(Menu("Add App", std::move(items)).fixed());
    rows.push_back(HStack(std::move(last)));
    return rows;
}

}  // namespace kelvory
