/*
 * Mirrors the controller's state as a menu-bar item and turns menu clicks into controller calls.
 * refresh() asks shown() whether the cup belongs in the menu bar, then either installs it if
 * needed and updates its button, or removes it. item_ is empty while there is no cup, and
 * install() and removeItem() rely on that to do nothing when called again. buildItems() makes the
 * menu for both the cup and menuItem(), so the two offer the same entries.
 */
#include "keepawake/KeepAwakeStatusItem.hpp"

#include "app/StatusItems.hpp"
#include "keepawake/KeepAwakeTexts.hpp"
#include "platform/appkit/StatusBar.hpp"
#include "platform/foundation/UserDefaults.hpp"

namespace kelvory {

using namespace KeepAwake;

namespace {

StatusMenuItem info(std::string title) { return {.title = std::move(title), .enabled = false}; }

StatusMenuItem actionItem(std::string title, std::function<void()> handler) {
    return {.title = std::move(title), .action = std::move(handler)};
}

StatusMenuItem submenuItem(std::string title, std::vector<StatusMenuItem> items) {
    return {.title = std::move(title), .submenu = std::move(items)};
}

std::optional<std::string> lidLine(const LidClosedState& state) {
    using Kind = LidClosedState::Kind;
    if (state.kind == Kind::off || state.kind == Kind::waitingForSession || state.kind == Kind::asking) return std::nullopt;
    return state.text();
}

}  // namespace

KeepAwakeStatusItem::KeepAwakeStatusItem(std::shared_ptr<KeepAwakeController> controller, Parts parts)
    : controller_(std::move(controller)), parts_(std::move(parts)) {}

std::string KeepAwakeStatusItem::symbolFor(Hold hold) {
    switch (hold) {
        case Hold::none: return "cup.and.saucer";
        case Hold::system: return "cup.and.heat.waves";
        case Hold::display: return "cup.and.heat.waves.fill";
    }
    return "cup.and.saucer";
}

std::string KeepAwakeStatusItem::toolTip() const { return "Keep Awake: " + controller_->statusLine(controller_->now()); }

// An inactive controller hides the cup even when the icon is set to always; with whileActive a
// hold is needed as well.
bool KeepAwakeStatusItem::shown() const {
    const auto icon = controller_->settings().menuBarIcon;
    const bool wanted =
        icon == MenuBarIcon::always || (icon == MenuBarIcon::whileActive && controller_->decision().hold != Hold::none);
    return wanted && controller_->isActive();
}

void KeepAwakeStatusItem::refresh() {
    if (shown()) {
        install();
        updateButton();
    } else {
        removeItem();
    }
}

void KeepAwakeStatusItem::removeItem() {
    if (!item_) return;
    if (parts_.statusItems) parts_.statusItems->remove(*item_);
    item_.reset();
}

// Gives a position only if nothing is stored under the cup's own name, so a place it already has
// is not overridden. The older key is tried next, then the house buttons' saved and preferred
// positions plus 0.5: with those at 200 the cup asks for 200.5, close to them but not on the same
// value. Needs parts_.statusItems, which install() checks first.
std::optional<double> KeepAwakeStatusItem::firstPosition() const {
    auto& items = *parts_.statusItems;
    if (items.preferredPosition(autosaveName) || items.savedPosition(autosaveName)) return std::nullopt;
    if (parts_.defaults)
        if (auto older = parts_.defaults->objectForKey(olderPositionKey)) {
            // The older value may be a floating-point or a whole number; one that reads as neither
            // falls through to the house buttons.
            if (auto number = older->doubleValue()) return *number;
            if (auto whole = older->integerValue()) return static_cast<double>(*whole);
        }
    if (auto house = items.savedPosition(houseButtonsName)) return *house + 0.5;
    if (auto house = items.preferredPosition(houseButtonsName)) return *house + 0.5;
    return std::nullopt;
}

void KeepAwakeStatusItem::install() {
    if (item_ || !parts_.statusItems) return;
    // Read before the older key is removed below, since firstPosition() may take its value from
    // there.
    const auto position = firstPosition();
    item_ = parts_.statusItems->make(autosaveName, position, StatusItems::squareLength);
    if (parts_.defaults) parts_.defaults->removeObject(olderPositionKey);
    if (!item_) return;
    if (auto* button = item_->button()) button->setAccessibilityLabel("Keep Awake");
    // Passed weakly, because this object owns the item and the two would otherwise keep each other
    // alive.
    item_->setMenuDelegate(weak_from_this());
    // Built again, icons and all, before it opens: the apps' icons are drawn then, not while
    // the utility starts, when nothing else has set any text yet.
    item_->setMenu(buildItems(false));
}

void KeepAwakeStatusItem::updateButton() {
    if (!item_) return;
    auto* button = item_->button();
    if (!button) return;
    // Without a drawing function, or when the symbol can't be drawn, the button gets no image but
    // still gets its tooltip.
    button->setImage(parts_.symbolImage ? parts_.symbolImage(symbolFor(controller_->decision().hold)) : std::nullopt);
    button->setToolTip(toolTip());
}

void KeepAwakeStatusItem::menuNeedsUpdate(StatusItemHandle& item) { item.setMenu(buildItems()); }

// Each timed choice passes startSession() its length in seconds: 30 becomes 1800, while 0 stands
// for no end. The actions share ownership of the controller instead of pointing at this object, so
// they don't depend on the cup's lifetime.
std::vector<StatusMenuItem> KeepAwakeStatusItem::startItems(bool appIcons) {
    auto controller = controller_;
    std::vector<StatusMenuItem> items;
    for (int minutes : {0, 15, 30, 60, 120, 240, 480}) {
        const auto title = minutes == 0 ? std::string("Indefinitely") : "For " + durationText(minutes * 60.0);
        items.push_back(actionItem(title, [controller, minutes] {
            (void)controller->startSession(minutes == 0 ? Length::indefinitely() : Length::duration(minutes * 60.0));
        }));
    }
    items.push_back(StatusMenuItem::separatorItem());
    const auto apps = parts_.runningApps ? parts_.runningApps() : std::vector<App>{};
    if (apps.empty()) {
        items.push_back(info("No Apps Running"));
    } else {
        std::vector<StatusMenuItem> appItems;
        for (const auto& app : apps) {
            // The app is copied into the action, as the list is gone by the time it is clicked.
            auto item = actionItem(app.name, [controller, app] { (void)controller->startSession(Length::untilAppQuits(app)); });
            if (appIcons && parts_.appIcon) item.icon = parts_.appIcon(app);
            appItems.push_back(std::move(item));
        }
        items.push_back(submenuItem("Until an App Quits", std::move(appItems)));
    }
    return items;
}

std::vector<StatusMenuItem> KeepAwakeStatusItem::buildItems(bool appIcons) {
    auto controller = controller_;
    const auto& decision = controller->decision();
    const bool holding = decision.hold != Hold::none;
    std::vector<StatusMenuItem> items;
    items.push_back(info(holding ? "Keeping Your Mac Awake" : "Your Mac Sleeps as Usual"));
    if (holding) items.push_back(info(controller->statusLine(controller->now())));
    if (decision.automaticPause) items.push_back(info(pauseText(*decision.automaticPause)));
    // An assertion problem goes before a refused start; at most one of the two is shown.
    if (auto problem = controller->assertionProblem() ? controller->assertionProblem() : controller->startRefusal())
        items.push_back(info(*problem));
    items.push_back(StatusMenuItem::separatorItem());
    if (holding) {
        items.push_back(actionItem("Stop Keeping Awake", [controller] { controller->stopSession(); }));
    } else {
        // Below 1 means no end; 60 reads "Keep Awake for 1 h".
        const auto minutes = controller->settings().quickStartMinutes;
        items.push_back(actionItem(minutes < 1 ? std::string("Keep Awake Indefinitely")
                                               : "Keep Awake for " + durationText(static_cast<double>(minutes) * 60),
                                   [controller] { controller->toggleQuickStart(); }));
    }
    // Offered only for a session with an end time, whereas stopping depends on the hold alone; 900
    // and 3600 are seconds.
    if (controller->session() && controller->session()->endsAt) {
        items.push_back(actionItem("Add 15 Minutes", [controller] { (void)controller->extendSession(900); }));
        items.push_back(actionItem("Add 1 Hour", [controller] { (void)controller->extendSession(3600); }));
    }
    items.push_back(submenuItem(controller->session() ? "Start New Session" : "Start Session", startItems(appIcons)));
    items.push_back(StatusMenuItem::separatorItem());
    auto displayItem = actionItem("Keep Display On", [controller] {
        // Read at the click, not when the menu was built, and written back whole, so settings
        // changed in between are kept.
        auto settings = controller->settings();
        settings.keepDisplayOn = !settings.keepDisplayOn;
        controller->setSettings(std::move(settings));
    });
    displayItem.state = controller->settings().keepDisplayOn ? 1 : 0;
    items.push_back(std::move(displayItem));
    auto lidItem = actionItem("Keep Awake with Lid Closed", [controller] {
        auto settings = controller->settings();
        settings.keepAwakeWithLidClosed = !settings.keepAwakeWithLidClosed;
        controller->setSettings(std::move(settings));
    });
    lidItem.state = controller->settings().keepAwakeWithLidClosed ? 1 : 0;
    items.push_back(std::move(lidItem));
    if (auto line = lidLine(controller->lidClosed())) items.push_back(info(*line));
    items.push_back(StatusMenuItem::separatorItem());
    // The cup's menu holds this action and this object holds the cup, so a strong pointer would
    // keep both alive.
    std::weak_ptr<KeepAwakeStatusItem> weak = weak_from_this();
    items.push_back(actionItem("Keep Awake Settings…", [weak] {
        auto self = weak.lock();
        if (self && self->onOpenSettings) self->onOpenSettings();
    }));
    return items;
}

StatusMenuItem KeepAwakeStatusItem::menuItem() {
    auto item = submenuItem("Keep Awake", buildItems());
    item.state = controller_->decision().hold != Hold::none ? 1 : 0;
    return item;
}

}  // namespace kelvory
