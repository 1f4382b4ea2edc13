#include "app/lifecycle/MainMenu.hpp"

#include <memory>
#include <nlohmann/json.hpp>

namespace kelvory {

namespace {

MainMenuItem entry(std::string title, std::string action, std::string key = {},
                   std::vector<std::string> modifiers = {}, bool toMenuObject = false) {
    MainMenuItem item;
    item.title = std::move(title);
    item.action = std::move(action);
    item.keyEquivalent = std::move(key);
    item.modifiers = std::move(modifiers);
    item.targetsMenuObject = toMenuObject;
    return item;
}

MainMenuItem separator() {
    MainMenuItem item;
    item.separator = true;
    return item;
}

nlohmann::json itemJSON(const MainMenuItem& item, bool windowsMenu) {
    if (item.separator) return {{"separator", true}};
    nlohmann::json out{{"title", item.title}};
    if (!item.action.empty()) out["action"] = item.action;
    if (!item.keyEquivalent.empty()) out["keyEquivalent"] = item.keyEquivalent;
    if (!item.modifiers.empty()) out["modifiers"] = item.modifiers;
    if (item.submenu) {
        nlohmann::json items = nlohmann::json::array();
        for (const auto& child : item.submenu->items) items.push_back(itemJSON(child, false));
        out["submenu"] = std::move(items);
        if (windowsMenu) out["windowsMenu"] = true;
    }
    return out;
}

}  // namespace

KelvoryMainMenu::KelvoryMainMenu(std::function<void()> openSettings, std::function<void()> checkForUpdates)
    : openSettings_(std::move(openSettings)), checkForUpdates_(std::move(checkForUpdates)) {}

MainMenuTree KelvoryMainMenu::makeMenu() const {
    const std::vector<std::string> command{"command"};
    MainMenuTree app{"Kelvory", {}};
    app.items.push_back(entry("About Kelvory", "orderFrontStandardAboutPanel:"));
    if (checkForUpdates_) app.items.push_back(entry("Check for Updates…", "checkForUpdatesChosen:", {}, {}, true));
    app.items.push_back(separator());
    app.items.push_back(entry("Settings…", "settingsChosen:", ",", command, true));
    app.items.push_back(separator());
    app.items.push_back(entry("Quit Kelvory", "terminate:", "q", command));

    MainMenuTree edit{"Edit",
                      {entry("Undo", "undo:", "z", command), entry("Redo", "redo:", "z", {"command", "shift"}),
                       separator(), entry("Cut", "cut:", "x", command), entry("Copy", "copy:", "c", command),
                       entry("Paste", "paste:", "v", command), entry("Delete", "delete:"),
                       entry("Select All", "selectAll:", "a", command)}};

    MainMenuTree window{"Window",
                        {entry("Close", "performClose:", "w", command),
                         entry("Minimize", "performMiniaturize:", "m", command), entry("Zoom", "performZoom:"),
                         separator(), entry("Bring All to Front", "arrangeInFront:")}};

    MainMenuTree main{"Main Menu", {}};
    for (auto& submenu : {app, edit, window}) {
        MainMenuItem holder;
        holder.title = submenu.title;
        holder.submenu = std::make_shared<MainMenuTree>(submenu);
        main.items.push_back(std::move(holder));
    }
    return main;
}

void KelvoryMainMenu::settingsChosen() const {
    if (openSettings_) openSettings_();
}

void KelvoryMainMenu::checkForUpdatesChosen() const {
    if (checkForUpdates_) checkForUpdates_();
}

bool KelvoryMainMenu::perform(std::string_view action, const std::function<void()>& terminate) const {
    if (action == "settingsChosen:") {
        settingsChosen();
    } else if (action == "checkForUpdatesChosen:") {
        checkForUpdatesChosen();
    } else if (action == "terminate:") {
        if (terminate) terminate();
    } else {
        return false;
    }
    return true;
}

std::shared_ptr<ui::DrawingImage> KelvoryMainMenu::updateDotImage(const std::shared_ptr<ui::DrawingImage>& image, bool showDot) {
    if (!showDot || !image) return image;
    auto dotted = ui::DrawingImage::withSize(image->size(), false, [image](ui::Rect rect) {
        image->drawIn(rect);
        auto* context = ui::GraphicsContext::current();
        if (!context) return true;
        const ui::Rect dot{rect.maxX() - 6, rect.maxY() - 6, 6, 6};
        // An 8.5-point hole first, so the dot stays readable where it overlaps the glyph.
        context->fillEllipse(dot.inset(-1.25, -1.25), {0, 0, 0, 1}, ui::CompositingOperation::clear);
        context->fillEllipse(dot, {0, 0, 0, 1}, ui::CompositingOperation::sourceOver);
        return true;
    });
    dotted->setTemplate(true);
    dotted->setAccessibilityDescription("Update available");
    return dotted;
}

nlohmann::json KelvoryMainMenu::toJSON(const MainMenuTree& menu) {
    nlohmann::json items = nlohmann::json::array();
    for (const auto& item : menu.items) items.push_back(itemJSON(item, item.submenu && item.title == "Window"));
    return items;
}

simmac::Subscription installMainMenu(simmac::MachineAccess& machine, const KelvoryMainMenu& menu,
                             std::function<void()> terminate) {
    auto set = machine.request({{"op", "mainmenu.set"}, {"menu", KelvoryMainMenu::toJSON(menu.makeMenu())}});
    if (!set) return {};
    return machine.subscribe("mainmenu.chosen", [&menu, terminate = std::move(terminate)](const nlohmann::json& event) {
        if (event.is_object()) menu.perform(event.value("action", ""), terminate);
    });
}

}  // namespace kelvory
