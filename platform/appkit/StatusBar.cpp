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
    UserDefaults* defaults = nullptr;

    std::optional<json> ask(const json& request) const {
        auto reply = application->machine().request(request);
        if (!reply) return std::nullopt;
        return std::move(*reply);
    }
    // The window server may have written the application's status-item keys.
    void defaultsChanged() const {
        if (defaults) defaults->synchronize();
    }
};

}  // namespace appkit_detail

namespace {

void placeAt(OwnWindow& window, const simmac::Rect& frame) {
    window.x = frame.x;
    window.y = frame.y;
    window.width = frame.width;
    window.height = frame.height;
}

std::optional<OwnWindow> windowFrom(const json& value) {
    if (!value.is_object()) return std::nullopt;
    OwnWindow window;
    window.number = value.value("number", 0);
    window.className = value.value("className", "");
    window.isVisible = value.value("visible", false);
    if (auto frame = simmac::rectInReply(value.value("frame", json()))) placeAt(window, *frame);
    return window;
}

json menuJSON(const std::vector<StatusMenuItem>& menu) {
    json entries = json::array();
    for (const auto& item : menu) {
        json entry = {{"title", item.title},   {"keyEquivalent", item.keyEquivalent}, {"state", item.state},
                      {"enabled", item.enabled}, {"separator", item.separator},         {"tag", item.tag}};
        if (!item.subtitle.empty()) entry["subtitle"] = item.subtitle;
        if (!item.toolTip.empty()) entry["toolTip"] = item.toolTip;
        if (!item.submenu.empty()) entry["submenu"] = menuJSON(item.submenu);
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace

// ---- button

void StatusBarButton::setTitle(const std::string& title) {
    if (item_.change({{"title", title}})) title_ = title;
}

// The window server refuses bytes that are not a PNG; the button then keeps its old image.
void StatusBarButton::setImage(std::optional<StatusItemImage> image) {
    if (!item_.isInStatusBar()) return;
    json request = {{"op", "statusitem.image"}, {"item", item_.id_}};
    request["png"] = image ? json(base64Encoded(std::span<const std::uint8_t>(image->png))) : json(nullptr);
    if (!item_.link_->ask(request)) return;
    item_.change({{"imageWidth", image ? image->width : 0.0}});
    image_ = std::move(image);
}

void StatusBarButton::setAccessibilityLabel(const std::string& label) {
    if (item_.change({{"accessibilityLabel", label}})) accessibilityLabel_ = label;
}

std::optional<OwnWindow> StatusBarButton::window() const { return item_.buttonWindow(); }

// ---- item

StatusItem::StatusItem(std::shared_ptr<appkit_detail::StatusBarLink> link, double length)
    : link_(std::move(link)), length_(length) {}

// A released NSStatusItem leaves the bar.
StatusItem::~StatusItem() { leaveBar(); }

void StatusItem::joinBar() const {
    if (joined_ || removed_) return;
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

bool StatusItem::isInStatusBar() const { return !removed_ && identifier() != 0; }

void StatusItem::leaveBar() {
    const bool inBar = joined_ && isInStatusBar();
    removed_ = true;
    if (!inBar) return;
    link_->ask({{"op", "statusitem.remove"}, {"item", id_}});
    link_->defaultsChanged();
}

std::optional<json> StatusItem::state() const {
    if (!isInStatusBar()) return std::nullopt;
    auto reply = link_->ask({{"op", "statusitem.get"}, {"item", id_}});
    if (!reply || !reply->is_object()) return std::nullopt;
    return reply;
}

bool StatusItem::change(const json& fields) {
    if (!isInStatusBar()) return false;
    json request = fields;
    request["op"] = "statusitem.set";
    request["item"] = id_;
    return link_->ask(request).has_value();
}

std::optional<std::string> StatusItem::autosaveName() const {
    auto item = state();
    if (!item) return std::nullopt;
    auto name = item->find("autosaveName");
    if (name == item->end() || !name->is_string()) return std::nullopt;
    return name->get<std::string>();
}

void StatusItem::setAutosaveName(const std::string& name) {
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
    if (change({{"length", length}})) length_ = length;
}

void StatusItem::setMenu(std::optional<std::vector<StatusMenuItem>> menu) {
    if (!isInStatusBar()) return;
    auto reply = link_->ask({{"op", "statusitem.setMenu"}, {"item", id_}, {"menu", menu ? menuJSON(*menu) : json(nullptr)}});
    if (reply) menu_ = std::move(menu);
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
    : link_(std::make_shared<appkit_detail::StatusBarLink>(appkit_detail::StatusBarLink{std::move(application), defaults})) {
    if (defaults && mainQueue) {
        std::weak_ptr<appkit_detail::StatusBarLink> weak = link_;
        changes_ = link_->application->machine().subscribe("statusbar.changed", [weak, mainQueue](const json&) {
            mainQueue->async([weak] {
                if (auto link = weak.lock()) link->defaultsChanged();
            });
        });
    }
}

StatusBar::~StatusBar() = default;

std::shared_ptr<StatusItem> StatusBar::statusItem(double length) {
    return std::shared_ptr<StatusItem>(new StatusItem(link_, length));
}

void StatusBar::removeStatusItem(StatusItem& item) { item.leaveBar(); }

void StatusBar::removeItem(StatusItemHandle& item) {
    if (auto* own = dynamic_cast<StatusItem*>(&item)) removeStatusItem(*own);
}

double StatusBar::thickness() const {
    auto reply = link_->ask({{"op", "statusbar.thickness"}});
    return reply && reply->is_object() ? reply->value("thickness", 0.0) : 0.0;
}

std::vector<OwnWindow> StatusBar::applicationWindows() const {
    std::vector<OwnWindow> windows;
    auto reply = link_->ask({{"op", "windows.mine"}});
    if (!reply || !reply->is_array()) return windows;
    for (const auto& entry : *reply)
        if (auto window = windowFrom(entry)) windows.push_back(*window);
    return windows;
}

}  // namespace kelvory
