/*
 * Builds the main menu as a plain tree, hands it to the window server as JSON and turns a choice
 * made in it into a call. A choice arrives as an event, is kept if its owner matches the number
 * given when the menu was set, and moves to the main queue. There it is offered in turn to the
 * menu's closures, the first responder, the About panel and the window actions. Action names link
 * the tree to these handlers, so both sides must spell them alike.
 */
#include "app/lifecycle/MainMenu.hpp"

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include "app/LaunchAtLogin.hpp"
#include "app/lifecycle/AboutPanel.hpp"
#include "platform/dispatch/SystemDispatch.hpp"
#include "platform/foundation/Bundle.hpp"

namespace kelvory {

namespace {

// toMenuObject stays in the tree: itemJSON does not write it and perform goes by the action's
// name. An item aimed at the menu object therefore also needs its own branch in perform.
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

// Empty fields are omitted, so Delete, which has no key, becomes just a title and an action.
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
    // Without the closure the item is left out altogether instead of being a choice that does
    // nothing.
    if (checkForUpdates_) app.items.push_back(entry("Check for Updates…", "checkForUpdatesChosen:", {}, {}, true));
    app.items.push_back(separator());
    app.items.push_back(entry("Settings…", "settingsChosen:", ",", command, true));
    app.items.push_back(separator());
    app.items.push_back(entry("Quit Kelvory", "terminate:", "q", command));

    // perform has no branch for these actions and returns false for them, which is what lets the
    // first responder get them.
    MainMenuTree edit{"Edit",
                      {entry("Undo", "undo:", "z", command), entry("Redo", "redo:", "z", {"command", "shift"}),
                       separator(), entry("Cut", "cut:", "x", command), entry("Copy", "copy:", "c", command),
                       entry("Paste", "paste:", "v", command), entry("Delete", "delete:"),
                       entry("Select All", "selectAll:", "a", command)}};

    // toJSON finds this menu by its title, "Window"; under another title it would lose its
    // windowsMenu mark.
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

// True means the action was recognised, not that something ran: with an empty closure it is still
// true, and installMainMenu then tries no other handler.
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

// The drawing closure holds the source image, which therefore lives as long as the new image may
// still need to draw it.
std::shared_ptr<ui::DrawingImage> KelvoryMainMenu::updateDotImage(const std::shared_ptr<ui::DrawingImage>& image, bool showDot) {
    if (!showDot || !image) return image;
    auto dotted = ui::DrawingImage::withSize(image->size(), false, [image](ui::Rect rect) {
        image->drawIn(rect);
        auto* context = ui::GraphicsContext::current();
        if (!context) return true;
        // In an 18-point square the dot covers 12 to 18 on both axes; the hole, 1.25 larger on
        // each side, covers 10.75 to 19.25 and so reaches past the image's edge.
        const ui::Rect dot{rect.maxX() - 6, rect.maxY() - 6, 6, 6};
        // An 8.5-point hole first, so the dot stays readable where it overlaps the glyph.
        context->fillEllipse(dot.inset(-1.25, -1.25), {0, 0, 0, 1}, ui::CompositingOperation::clear);
        context->fillEllipse(dot, {0, 0, 0, 1}, ui::CompositingOperation::sourceOver);
        return true;
    });
    // A template image is tinted through its alpha alone, so the dot takes the glyph's colour and
    // the cleared ring shows as a gap.
    dotted->setTemplate(true);
    dotted->setAccessibilityDescription("Update available");
    return dotted;
}

nlohmann::json KelvoryMainMenu::toJSON(const MainMenuTree& menu) {
    nlohmann::json items = nlohmann::json::array();
    for (const auto& item : menu.items) items.push_back(itemJSON(item, item.submenu && item.title == "Window"));
    return items;
}

namespace {

bool hasStyle(const nlohmann::json& window, std::string_view style) {
    auto styles = window.find("style");
    if (styles == window.end() || !styles->is_array()) return false;
    // The is_string test comes first because get throws on any other JSON type.
    return std::ranges::any_of(*styles, [&](const auto& s) { return s.is_string() && s.template get<std::string>() == style; });
}

// What the responder chain does with the Window menu's actions: AppKit sends them to the key
// window, which acts only when it has the matching button. "Bring All to Front" orders every
// window of the application forward, the key window last so it stays on top. Zoom is left
// alone: no window of this application can be zoomed.
void performWindowAction(simmac::MachineAccess& machine, std::string_view action) {
    if (action != "performClose:" && action != "performMiniaturize:" && action != "arrangeInFront:") return;
    auto listed = machine.request({{"op", "windows.mine"}});
    if (!listed || !listed->is_array()) return;
    std::vector<nlohmann::json> windows;
    for (const auto& window : *listed)
        if (window.is_object() && !window.contains("statusItem") && window.value("visible", false)) windows.push_back(window);
    // key points into windows, so the vector must not change from here on.
    const auto key = std::ranges::find_if(windows, [](const auto& w) { return w.value("isKey", false); });
    // With A, B and C listed and B the key window, the requests go out as A, C, B. Minimized
    // windows other than the key one are passed over.
    if (action == "arrangeInFront:") {
        for (const auto& window : windows)
            if (!window.value("isKey", false) && !window.value("miniaturized", false))
                (void)machine.request({{"op", "window.orderFront"}, {"number", window.value("number", 0)}});
        if (key != windows.end()) (void)machine.request({{"op", "window.orderFront"}, {"number", key->value("number", 0)}});
        return;
    }
    if (key == windows.end()) return;
    const int number = key->value("number", 0);
    if (action == "performClose:" && hasStyle(*key, "closable"))
        (void)machine.request({{"op", "window.close"}, {"number", number}});
    else if (action == "performMiniaturize:" && hasStyle(*key, "miniaturizable"))
        (void)machine.request({{"op", "window.set"}, {"number", number}, {"miniaturized", true}});
}

}  // namespace

simmac::Subscription installMainMenu(simmac::MachineAccess& machine, const KelvoryMainMenu& menu,
                                     DispatchQueuePtr mainQueue, std::function<void()> terminate,
                                     std::function<bool(std::string_view action)> firstResponder) {
    // The menu is set first because the reply carries the owner number by which the events below
    // are told apart.
    auto set = machine.request({{"op", "mainmenu.set"}, {"menu", KelvoryMainMenu::toJSON(menu.makeMenu())}});
    // A failed or unexpected reply, or no queue, gives an empty subscription, and no choice is
    // routed.
    if (!set || !set->is_object() || !mainQueue) return {};
    // Every application hears every choice; only those made in this menu are ours.
    const int owner = set->value("owner", 0);
    // Read and cleared on the main queue only.
    auto installed = std::make_shared<bool>(true);
    // machine and menu are captured by reference and must outlive the route; the rest is captured
    // by value, since the queued block runs after this callback has returned.
    auto route = std::make_shared<simmac::Subscription>(machine.subscribe(
        "mainmenu.chosen",
        [&machine, &menu, owner, installed, mainQueue, terminate = std::move(terminate),
         firstResponder = std::move(firstResponder)](const nlohmann::json& event) {
            if (!event.is_object() || event.value("owner", 0) != owner) return;
            std::string action = event.value("action", "");
            mainQueue->async([&machine, &menu, installed, terminate, firstResponder, action = std::move(action)] {
                // The flag is tested when the block runs, because the route may have ended while
                // it waited in the queue. The menu comes before the first responder, so a text
                // field is not offered Settings or Quit.
                if (!*installed || menu.perform(action, terminate)) return;
                if (firstResponder && firstResponder(action)) return;
                if (action == "orderFrontStandardAboutPanel:") {
                    // The application answers it with its standard panel.
                    AboutPanel::show(machine, appVersionText(Bundle::mainBundle()));
                    return;
                }
                performWindowAction(machine, action);
            });
        }));
    // Both steps are needed: resetting the route stops further events, and clearing the flag
    // disarms blocks already queued. Ending the result belongs on the main queue, where the flag
    // is read.
    return simmac::Subscription([installed, route] {
        *installed = false;
        route->reset();
    });
}

// No first responder is passed, so Edit actions reach performWindowAction, which ignores them.
simmac::Subscription installMainMenu(simmac::MachineAccess& machine, const KelvoryMainMenu& menu,
                                     std::function<void()> terminate) {
    return installMainMenu(machine, menu, SystemDispatch::shared().mainQueue(), std::move(terminate));
}

}  // namespace kelvory
