/*
 * Puts status items, their buttons and menus into the simulated Mac's menu bar through JSON
 * requests, and brings clicks and menu choices back to the application. An item joins the bar on
 * first need, its id then names it in later requests, and once removed it doesn't come back. Its
 * events are filtered by item and owner and posted to the main queue, where ItemRoutes leads to
 * the delegate, the button's action or the chosen menu entry. The bar and its items share one
 * StatusBarLink, which queued work holds weakly.
 */
#include "platform/appkit/StatusBar.hpp"

#include <nlohmann/json.hpp>

#include "platform/appkit/Application.hpp"
#include "platform/foundation/Base64.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "simmac/MachineJSON.hpp"

namespace kelvory {

using nlohmann::json;

namespace appkit_detail {

// What the bar and its items share; items keep it alive after the bar is gone.
struct StatusBarLink {
    std::shared_ptr<Application> application;
    // Not owned. Items reach it through the link too, so it has to outlive them as well as the
    // bar.
    UserDefaults* defaults = nullptr;
    DispatchQueuePtr mainQueue;  // where menu choices and clicks are handled; none: they are not
    // The open pop-up menu of this bar: its number in the window server and its items.
    int popUp = 0;
    // Kept because a choice arrives as an index path after popUpMenu() has returned.
    std::vector<StatusMenuItem> popUpMenu;
    simmac::Subscription popUpChoices;
    // Set by the first pop-up shown; a second subscription would run a choice twice.
    bool listensForPopUps = false;

    std::optional<json> ask(const json& request) const {
        auto reply = application->machine().request(request);
        if (!reply) return std::nullopt;
        return std::move(*reply);
    }
    bool post(const json& request) const { return application->machine().post(request); }
    // The window server may have written the application's status-item keys.
    void defaultsChanged() const {
        if (defaults) defaults->synchronize();
    }
};

// An item's side of the window server's events: what its menu and button do. Touched on the
// main queue only; the event handlers hold it weakly and post there.
struct ItemRoutes {
    StatusItem* item = nullptr;  // cleared when the item goes
    std::weak_ptr<StatusMenuDelegate> delegate;
    StatusBarButton::Action action;
    bool sendsOnLeft = true;
    bool sendsOnRight = false;
    // Held here so that the item's destructor can end them before it leaves the bar.
    std::vector<simmac::Subscription> subscriptions;
};

}  // namespace appkit_detail

namespace {

void placeAt(OwnWindow& window, const simmac::Rect& frame) {
    window.x = frame.x;
    window.y = frame.y;
    window.width = frame.width;
    window.height = frame.height;
}

std::optional<OwnWindow> ownWindowFrom(const json& value) {
    if (!value.is_object()) return std::nullopt;
    OwnWindow window;
    window.number = value.value("number", 0);
    window.className = value.value("className", "");
    window.isVisible = value.value("visible", false);
    if (auto frame = simmac::rectInReply(value.value("frame", json()))) placeAt(window, *frame);
    return window;
}

// Keeps the order of the entries, separators and headers included, because itemAt() resolves index
// paths against the same order. Actions are not sent: a choice comes back as a path and is run on
// this side.
json menuJSON(const std::vector<StatusMenuItem>& menu) {
    json entries = json::array();
    for (const auto& item : menu) {
        json entry = {{"title", item.title},   {"keyEquivalent", item.keyEquivalent}, {"state", item.state},
                      {"enabled", item.enabled}, {"separator", item.separator},         {"tag", item.tag}};
        if (!item.subtitle.empty()) entry["subtitle"] = item.subtitle;
        if (!item.toolTip.empty()) entry["toolTip"] = item.toolTip;
        if (!item.symbol.empty()) entry["symbol"] = item.symbol;
        if (item.icon) entry["icon"] = base64Encoded(std::span<const std::uint8_t>(item.icon->png));
        if (item.indentationLevel != 0) entry["indentationLevel"] = item.indentationLevel;
        if (item.sectionHeader) entry["sectionHeader"] = true;
        if (!item.submenu.empty()) entry["submenu"] = menuJSON(item.submenu);
        entries.push_back(std::move(entry));
    }
    return entries;
}

// The item a window server's index path names; none when the menu has changed since.
const StatusMenuItem* itemAt(const std::vector<StatusMenuItem>& menu, const json& path) {
    if (!path.is_array() || path.empty()) return nullptr;
    const std::vector<StatusMenuItem>* level = &menu;
    const StatusMenuItem* chosen = nullptr;
    // Each index goes one level deeper: [2, 0] is the first entry in the submenu of the third. A
    // step into an entry without a submenu fails the size check, as its list has size 0.
    for (const auto& index : path) {
        if (!index.is_number_unsigned() || !level || index.get<std::size_t>() >= level->size()) return nullptr;
        chosen = &(*level)[index.get<std::size_t>()];
        level = &chosen->submenu;
    }
    return chosen;
}

// Runs a chosen item's action; a copy, as the action may rebuild the menu it came from.
void perform(const StatusMenuItem* chosen) {
    // The choice is checked against this side's entry, so a path to a missing, disabled or
    // actionless one runs nothing.
    if (!chosen || !chosen->enabled || chosen->separator || chosen->sectionHeader || !chosen->action) return;
    auto action = chosen->action;
    action();
}

std::optional<StatusClickEvent> clickFrom(const json& event) {
    const auto at = event.find("currentEvent");
    // The click route sends the action for a click without details, whichever buttons were asked
    // for.
    if (at == event.end() || !at->is_object()) return std::nullopt;
    StatusClickEvent click;
    // A missing name, or one other than "right", counts as the left button.
    click.type = at->value("button", "left") == "right" ? StatusClickEvent::Type::rightMouseUp : StatusClickEvent::Type::leftMouseUp;
    for (const auto& name : at->value("modifiers", json::array())) {
        // Flags add up, so shift with command sets both; unknown names are passed over.
        if (name == "shift") click.modifierFlags |= StatusClickEvent::shiftKey;
        if (name == "control") click.modifierFlags |= StatusClickEvent::controlKey;
        if (name == "option") click.modifierFlags |= StatusClickEvent::optionKey;
        if (name == "command") click.modifierFlags |= StatusClickEvent::commandKey;
    }
    const auto location = at->value("location", json::object());
    if (location.is_object()) {
        click.x = location.value("x", 0.0);
        click.y = location.value("y", 0.0);
    }
    return click;
}

}  // namespace

// ---- button

// A plain title replaces an attributed one, monospaced digits and all.
void StatusBarButton::setTitle(const std::string& title) {
    // What the button already shows isn't sent again: utilities refresh their looks on every sample.
    if (title == title_ && !monospacedDigits_) return;
    // The title is remembered after the post succeeded. Were it stored first, a failed post would
    // make the next call with the same title return early as already shown.
    if (!item_.changeShown({{"title", title}, {"monospacedDigits", false}})) return;
    title_ = title;
    monospacedDigits_ = false;
}

void StatusBarButton::setAttributedTitle(const std::string& title, bool monospacedDigits) {
    // Both have to match: the same title with another digit style is sent again.
    if (title == title_ && monospacedDigits == monospacedDigits_) return;
    if (!item_.changeShown({{"title", title}, {"monospacedDigits", monospacedDigits}})) return;
    title_ = title;
    monospacedDigits_ = monospacedDigits;
}

namespace {

// Indexed by the numeric value of ButtonImagePosition, so the order here must follow the
// enumeration.
constexpr const char* kImagePositionNames[] = {"noImage",    "imageOnly",     "imageLeft",    "imageRight",   "imageBelow",
                                               "imageAbove", "imageOverlaps", "imageLeading", "imageTrailing"};

}  // namespace

void StatusBarButton::setImagePosition(ButtonImagePosition position) {
    if (item_.changeShown({{"imagePosition", kImagePositionNames[static_cast<int>(position)]}})) imagePosition_ = position;
}

void StatusBarButton::setToolTip(const std::string& toolTip) {
    if (toolTip == toolTip_) return;
    if (item_.changeShown({{"toolTip", toolTip}})) toolTip_ = toolTip;
}

void StatusBarButton::setAccessibilityValue(const std::string& value) {
    if (value == accessibilityValue_) return;
    if (item_.changeShown({{"accessibilityValue", value}})) accessibilityValue_ = value;
}

std::optional<simmac::Rect> StatusBarButton::bounds() const {
    const auto window = item_.buttonWindow();
    // A hidden item has no frame, so there is no size to give. Otherwise the button's own space
    // starts at 0, 0 and is as large as its window.
    if (!window || !window->isVisible) return std::nullopt;
    return simmac::Rect{0, 0, window->width, window->height};
}

// The window server refuses bytes that are not a PNG; the button then keeps its old image.
void StatusBarButton::setImage(std::optional<StatusItemImage> image) {
    // This also makes a new item join the bar, so id_ is set before the request below reads it
    // directly.
    if (!item_.isInStatusBar()) return;
    // The same picture again changes nothing on screen: the window server isn't asked.
    if (image == image_) return;
    json request = {{"op", "statusitem.image"}, {"item", item_.id_}};
    request["png"] = image ? json(base64Encoded(std::span<const std::uint8_t>(image->png))) : json(nullptr);
    if (!item_.link_->post(request)) return;
    // Size and template flag go in a second request, after the bytes were posted; without an image
    // they return to 0 and false.
    item_.changeShown({{"imageWidth", image ? image->width : 0.0}, {"imageTemplate", image ? image->isTemplate : false}});
    image_ = std::move(image);
}

void StatusBarButton::setAccessibilityLabel(const std::string& label) {
    if (item_.changeShown({{"accessibilityLabel", label}})) accessibilityLabel_ = label;
}

std::optional<OwnWindow> StatusBarButton::window() const { return item_.buttonWindow(); }

// routes() also subscribes to the item's events on first use, which puts a new item into the bar.
void StatusBarButton::setAction(Action action) { item_.routes().action = std::move(action); }

void StatusBarButton::sendActionOn(bool leftMouseUp, bool rightMouseUp) {
    auto& routes = item_.routes();
    routes.sendsOnLeft = leftMouseUp;
    routes.sendsOnRight = rightMouseUp;
}

// ---- item

StatusItem::StatusItem(std::shared_ptr<appkit_detail::StatusBarLink> link, double length)
    : link_(std::move(link)), length_(length) {}

// A released NSStatusItem leaves the bar.
StatusItem::~StatusItem() {
    // A handler that is running may itself have released the item while still holding the routes,
    // so the pointer is cleared for it to see. Work still queued then finds no item and does
    // nothing.
    if (routes_) {
        routes_->item = nullptr;
        routes_->subscriptions.clear();
    }
    leaveBar();
}

// Builds the routes and their subscriptions on first use and returns the same object afterwards,
// so setting an action and a delegate doesn't subscribe twice.
appkit_detail::ItemRoutes& StatusItem::routes() {
    if (routes_) return *routes_;
    routes_ = std::make_shared<appkit_detail::ItemRoutes>();
    routes_->item = this;
    const int id = identifier();
    const auto mainQueue = link_->mainQueue;
    // Without an id or a main queue the routes still store the action and delegate, but nothing is
    // subscribed. Later calls return at the top and don't try again.
    if (id == 0 || !mainQueue) return *routes_;
    const int pid = link_->application->pid();
    std::weak_ptr<appkit_detail::ItemRoutes> weak = routes_;
    // Each event of this item, for this process, handled on the main queue.
    auto route = [weak, mainQueue, id, pid](std::function<void(appkit_detail::ItemRoutes&, StatusItem&, const json&)> handle) {
        return [weak, mainQueue, id, pid, handle = std::move(handle)](const json& event) {
            // Subscriptions go by event name, so events of other items and processes are dropped
            // here, before they take up the main queue.
            if (event.value("item", 0) != id || event.value("owner", 0) != pid) return;
            // The block runs later, so it copies the event and locks the routes when it starts:
            // the item may have gone in between.
            mainQueue->async([weak, handle, event] {
                auto routes = weak.lock();
                if (routes && routes->item) handle(*routes, *routes->item, event);
            });
        };
    };
    auto& machine = link_->application->machine();
    auto& subscriptions = routes_->subscriptions;
    subscriptions.push_back(machine.subscribe("menu.needsUpdate", route([](auto& routes, StatusItem& item, const json&) {
        // The delegate may release the item during this call, so the routes are asked again before
        // the item is used. The update is answered without a delegate too.
        if (auto delegate = routes.delegate.lock()) delegate->menuNeedsUpdate(item);
        // Shown now, with whatever the delegate made of it.
        if (routes.item) (void)item.link_->ask({{"op", "menu.updated"}, {"item", item.id_}});
    })));
    subscriptions.push_back(machine.subscribe("menu.opened", route([](auto& routes, StatusItem& item, const json&) {
        if (auto delegate = routes.delegate.lock()) delegate->menuWillOpen(item);
    })));
    subscriptions.push_back(machine.subscribe("menu.closed", route([](auto& routes, StatusItem& item, const json&) {
        if (auto delegate = routes.delegate.lock()) delegate->menuDidClose(item);
    })));
    subscriptions.push_back(machine.subscribe("menu.chosen", route([](auto&, StatusItem& item, const json& event) {
        const int number = event.value("menuNumber", 0);
        // A numbered menu is looked up among those shown lately, so a choice from a menu just
        // replaced runs its own entry. Number 0 falls back to the current menu; a number no longer
        // kept runs nothing.
        const auto* menu = number != 0 ? item.shownMenus_.find(number) : item.menu_ ? &*item.menu_ : nullptr;
        if (menu) perform(itemAt(*menu, event.value("path", json())));
    })));
    subscriptions.push_back(machine.subscribe("statusitem.clicked", route([](auto& routes, StatusItem&, const json& event) {
        const auto click = clickFrom(event);
        // Without click details the action is sent whatever sendActionOn() chose; otherwise the
        // flag for that kind of click decides.
        const bool sends = !click || (click->isRightClick() ? routes.sendsOnRight : routes.sendsOnLeft);
        if (sends && routes.action) {
            // A copy, as the action may call setAction() and replace the function while it runs.
            auto action = routes.action;
            action(click);
        }
    })));
    return *routes_;
}

void StatusItem::joinBar() const {
    if (joined_ || removed_) return;
    // Set before asking, so creation is tried once. An item the window server refused keeps id 0
    // and counts as outside the bar from then on.
    joined_ = true;
    json request = {{"op", "statusitem.create"}, {"length", length_}};
    if (initialName_) request["autosaveName"] = *initialName_;
    auto reply = link_->ask(request);
    id_ = reply && reply->is_object() ? reply->value("item", 0) : 0;
    if (id_ != 0) link_->defaultsChanged();
}

int StatusItem::identifier() const {
    joinBar();
    return id_;
}

// Asking is enough to put a new item into the bar, as identifier() joins it first. removed_ is
// tested before that, so a removed item isn't created again.
bool StatusItem::isInStatusBar() const { return !removed_ && identifier() != 0; }

void StatusItem::leaveBar() {
    // joined_ comes first so that an unused item isn't created just to be removed. The answer is
    // taken before removed_ is set, since isInStatusBar() is false from then on; a second call, as
    // from the destructor after removeStatusItem(), therefore sends nothing.
    const bool inBar = joined_ && isInStatusBar();
    removed_ = true;
    if (!inBar) return;
    link_->ask({{"op", "statusitem.remove"}, {"item", id_}});
    link_->defaultsChanged();
}

// Asks the window server on each call, so name, visibility and frame are what it holds now and not
// what was last set here.
std::optional<json> StatusItem::state() const {
    if (!isInStatusBar()) return std::nullopt;
    auto reply = link_->ask({{"op", "statusitem.get"}, {"item", id_}});
    if (!reply || !reply->is_object()) return std::nullopt;
    return reply;
}

json StatusItem::setRequest(const json& fields) const {
    // The operation and item are written over the copied fields. id_ is read as it stands, so
    // callers check isInStatusBar() first, as the order of the && in change() and changeShown()
    // does.
    json request = fields;
    request["op"] = "statusitem.set";
    request["item"] = id_;
    return request;
}

bool StatusItem::change(const json& fields) { return isInStatusBar() && link_->ask(setRequest(fields)).has_value(); }

bool StatusItem::changeShown(const json& fields) { return isInStatusBar() && link_->post(setRequest(fields)); }

std::optional<std::string> StatusItem::autosaveName() const {
    auto item = state();
    if (!item) return std::nullopt;
    auto name = item->find("autosaveName");
    if (name == item->end() || !name->is_string()) return std::nullopt;
    return name->get<std::string>();
}

void StatusItem::setAutosaveName(const std::string& name) {
    // Before the item has joined, the name goes into the create request itself, so the item is
    // created under it; afterwards it takes a separate change.
    if (!joined_ && !removed_) {
        initialName_ = name;
        joinBar();
        return;
    }
    if (change({{"autosaveName", name}})) link_->defaultsChanged();
}

bool StatusItem::isVisible() const {
    auto item = state();
    return item && item->value("visible", false);
}

void StatusItem::setVisible(bool visible) {
    if (change({{"visible", visible}})) link_->defaultsChanged();
}

void StatusItem::setLength(double length) {
    // A new item joins with the length from its constructor first, and is then changed to this
    // one.
    if (change({{"length", length}})) length_ = length;
}

void StatusItem::setMenu(std::optional<std::vector<StatusMenuItem>> menu) {
    if (!isInStatusBar()) return;
    const bool hasActions = menu.has_value();
    menu_ = std::move(menu);
    sendMenu();
    // Choices from the menu arrive through the routes; taking a menu away needs no subscription.
    if (hasActions) routes();
}

void StatusItem::sendMenu() {
    if (!isInStatusBar()) return;
    // Looks at routes_ directly, since calling routes() would subscribe. An expired delegate
    // counts as none.
    const bool delegated = routes_ && !routes_->delegate.expired();
    json request = {{"op", "statusitem.setMenu"},
                    {"item", id_},
                    {"menu", menu_ ? menuJSON(*menu_) : json(nullptr)},
                    {"delegate", delegated}};
    // A menu rebuilt the same on every refresh is not sent again; its actions are already the new ones.
    std::string text = request.dump();
    // The delegate flag is part of the text, so gaining or losing a delegate sends the same
    // entries again.
    if (sentMenu_ != text) {
        auto reply = link_->ask(request);
        if (!reply) {
            // Forgetting the text makes the next call send the menu again instead of taking it as
            // already sent.
            sentMenu_.reset();
            return;
        }
        sentMenu_ = std::move(text);
        menuNumber_ = reply->is_object() ? reply->value("menuNumber", 0) : 0;
    }
    // Also reached when nothing was sent: under an unchanged number the newest remembered menu is
    // replaced, so choices run the new actions.
    if (menu_ && menuNumber_ != 0) shownMenus_.remember(menuNumber_, *menu_);
}

void StatusItem::setMenuDelegate(std::weak_ptr<StatusMenuDelegate> delegate) {
    routes().delegate = std::move(delegate);
    // Sent again so that the delegate flag catches up; without a menu, the next setMenu() carries
    // it.
    if (menu_) sendMenu();
}

void StatusItem::cancelMenuTracking() {
    if (!isInStatusBar()) return;
    (void)link_->ask({{"op", "menu.close"}, {"item", id_}});
}

std::optional<OwnWindow> StatusItem::buttonWindow() const {
    auto item = state();
    if (!item) return std::nullopt;
    OwnWindow window;
    window.number = item->value("windowNumber", 0);
    window.className = item->value("className", "NSStatusBarWindow");
    // A hidden item's window is off screen: no frame.
    if (auto frame = simmac::rectInReply(item->value("frame", json()))) {
        window.isVisible = true;
        placeAt(window, *frame);
    }
    return window;
}

// ---- bar

StatusBar::StatusBar(std::shared_ptr<Application> application, UserDefaults* defaults, DispatchQueuePtr mainQueue)
    : link_(std::make_shared<appkit_detail::StatusBarLink>(
          appkit_detail::StatusBarLink{.application = std::move(application), .defaults = defaults, .mainQueue = mainQueue})) {
    // Both are needed: the defaults to synchronize, and the queue to do it on.
    if (defaults && mainQueue) {
        std::weak_ptr<appkit_detail::StatusBarLink> weak = link_;
        changes_ = link_->application->machine().subscribe("statusbar.changed", [weak, mainQueue](const json&) {
            mainQueue->async([weak] {
                if (auto link = weak.lock()) link->defaultsChanged();
            });
        });
    }
}

// Items can keep the link alive after the bar, so the subscription is ended here and not left to
// the link's own end.
StatusBar::~StatusBar() { link_->popUpChoices = simmac::Subscription(); }

void StatusBar::popUpMenu(std::vector<StatusMenuItem> menu, double x, double y) {
    auto reply = link_->ask({{"op", "menu.popUp"}, {"menu", menuJSON(menu)}, {"location", {{"x", x}, {"y", y}}}});
    if (!reply || !reply->is_object()) return;
    // Number and entries are replaced together, so a late choice from the former pop-up no longer
    // matches and is ignored.
    link_->popUp = reply->value("popUp", 0);
    link_->popUpMenu = std::move(menu);
    if (link_->listensForPopUps || !link_->mainQueue) return;
    link_->listensForPopUps = true;
    std::weak_ptr<appkit_detail::StatusBarLink> weak = link_;
    link_->popUpChoices = link_->application->machine().subscribe(
        "menu.chosen", [weak, mainQueue = link_->mainQueue, pid = link_->application->pid()](const json& event) {
            // Status item menus report choices under the same event name; the popUp field tells a
            // pop-up's choice apart.
            if (!event.contains("popUp") || event.value("owner", 0) != pid) return;
            mainQueue->async([weak, event] {
                auto link = weak.lock();
                // Compared when the block runs, as a newer pop-up may have opened while it waited
                // in the queue.
                if (!link || event.value("popUp", 0) != link->popUp) return;
                perform(itemAt(link->popUpMenu, event.value("path", json())));
            });
        });
}

std::shared_ptr<StatusItem> StatusBar::statusItem(double length) {
    // Nothing is sent yet: the item joins the bar on first use, which leaves time to set its
    // autosave name.
    return std::shared_ptr<StatusItem>(new StatusItem(link_, length));
}

void StatusBar::removeStatusItem(StatusItem& item) { item.leaveBar(); }

void StatusBar::removeItem(StatusItemHandle& item) {
    // A handle of another class gives null in the cast and is left alone.
    if (auto* own = dynamic_cast<StatusItem*>(&item)) removeStatusItem(*own);
}

double StatusBar::thickness() const {
    auto reply = link_->ask({{"op", "statusbar.thickness"}});
    return reply && reply->is_object() ? reply->value("thickness", 0.0) : 0.0;
}

std::vector<OwnWindow> StatusBar::applicationWindows() const {
    std::vector<OwnWindow> windows;
    auto reply = link_->ask({{"op", "windows.mine"}});
    // The reply is itself the array here, not an object with named fields; entries that are not
    // objects are skipped below.
    if (!reply || !reply->is_array()) return windows;
    for (const auto& entry : *reply)
        if (auto window = ownWindowFrom(entry)) windows.push_back(*window);
    return windows;
}

}  // namespace kelvory
