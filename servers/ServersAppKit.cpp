/*
 * Backs the Servers status bar and alert interfaces with the application's status items,
 * pasteboard and machine requests. An item pushes its menu out through StatusItem and gets opened,
 * closed and chosen events back, which hop to the main queue before they touch the shared
 * ItemLink. The alert presenter follows the same path, pairing each answer with its alert by
 * number. State is changed without locks, so calls into these objects belong on the main queue
 * too.
 */
#include "servers/ServersAppKit.hpp"


#include <map>

#include <nlohmann/json.hpp>

#include "app/StatusItems.hpp"
#include "platform/appkit/Application.hpp"
#include "platform/appkit/Pasteboard.hpp"
#include "platform/appkit/ShownMenus.hpp"
#include "platform/appkit/StatusBar.hpp"
#include "platform/ui/SymbolArt.hpp"

namespace kelvory {

using nlohmann::json;

namespace {

constexpr double iconSize = 18;

// The "server.rack" symbol as a template image for the button.
std::optional<StatusItemImage> rackImage() {
    // Built on the first call and kept for the life of the process, a missing symbol (nullopt)
    // included.
    static const std::optional<StatusItemImage> image = []() -> std::optional<StatusItemImage> {
        auto png = ui::symbols::templatePNG("server.rack", iconSize);
        if (png.empty()) return std::nullopt;
        return StatusItemImage{std::move(png), iconSize};
    }();
    return image;
}

// The state the window server's events reach from their own thread, through the main queue.
struct ItemLink {
    // The latest menu with its actions; choices that carry no menu number are looked up here.
    std::vector<ServersMenuItem> menu;
    ShownMenus<ServersMenuItem> shown;  // a choice runs the item of the menu it was made in
    ServersStatusBar::MenuEvents events;
    // Follows the opened and closed events as they are handled on the main queue, so it can trail
    // what is on screen.
    bool open = false;
};

// One status item with its menu. If the handle isn't a StatusItem, item_ stays null: no events are
// subscribed and the button and menu calls reach no item.
class AppKitServersStatusItem final : public ServersStatusBarItem {
public:
    AppKitServersStatusItem(std::shared_ptr<Application> application, std::shared_ptr<StatusItemHandle> handle,
                            DispatchQueuePtr mainQueue, ServersStatusBar::MenuEvents events)
        : application_(std::move(application)),
          handle_(std::move(handle)),
          item_(dynamic_cast<StatusItem*>(handle_.get())),
          link_(std::make_shared<ItemLink>()) {
        link_->events = std::move(events);
        if (!item_) return;
        if (auto* button = item_->button()) {
            button->setAccessibilityLabel("Servers");
            button->setImage(rackImage());
        }
        // The subscriptions are made on the machine, not on the item, so each handler compares
        // this number to drop events meant for other items.
        const int id = item_->identifier();
        // Handlers and queued blocks hold the link weakly, so an event that runs after the item is
        // gone finds no link and returns.
        std::weak_ptr<ItemLink> weak = link_;
        auto route = [weak, mainQueue, id](const char* kind) {
            return [weak, mainQueue, id, kind = std::string(kind)](const json& event) {
                if (event.value("item", 0) != id) return;
                // The event is copied into the block because the handler's reference needn't last
                // until the main queue runs it.
                mainQueue->async([weak, kind, event] {
                    auto link = weak.lock();
                    if (!link) return;
                    if (kind == "opened") {
                        link->open = true;
                        if (link->events.willOpen) link->events.willOpen();
                    } else if (kind == "closed") {
                        link->open = false;
                        if (link->events.didClose) link->events.didClose();
                    } else if (kind == "chosen" && event.contains("path") && event["path"].is_array()) {
                        // A nonzero number selects the remembered menu the choice was made in; if
                        // that menu is no longer found, level is null and the loop returns without
                        // running anything.
                        const int number = event.value("menuNumber", 0);
                        const std::vector<ServersMenuItem>* level = number != 0 ? link->shown.find(number) : &link->menu;
                        const ServersMenuItem* chosen = nullptr;
                        // Walks one index per menu level. The path [2, 0] takes the third item,
                        // then the first item of its submenu. An index that is out of range or not
                        // unsigned drops the choice, and an empty path leaves chosen null.
                        for (const auto& index : event["path"]) {
                            if (!index.is_number_unsigned() || !level || index.get<std::size_t>() >= level->size()) return;
                            chosen = &(*level)[index.get<std::size_t>()];
                            level = &chosen->submenu;
                        }
                        // Checked again here, since the event brings only positions and says
                        // nothing of whether the item is enabled.
                        if (chosen && chosen->enabled && chosen->action) {
                            auto action = chosen->action;  // the menu may be rebuilt by the action
                            action();
                        }
                    }
                });
            };
        };
        auto& machine = application_->machine();
        subscriptions_.push_back(machine.subscribe("menu.opened", route("opened")));
        subscriptions_.push_back(machine.subscribe("menu.closed", route("closed")));
        subscriptions_.push_back(machine.subscribe("menu.chosen", route("chosen")));
    }

    void setButton(const std::string& title, bool imageOnly, const std::string& toolTip,
                   const std::string& accessibilityValue) override {
        if (!item_) return;
        auto* button = item_->button();
        if (!button) return;
        const auto position = imageOnly ? ButtonImagePosition::imageOnly : ButtonImagePosition::imageLeading;
        // Each property is written only when it differs, so repeated refreshes with the same
        // values cause no updates.
        if (button->imagePosition() != position) button->setImagePosition(position);
        if (button->title() != title) button->setTitle(title);
        if (button->toolTip() != toolTip) button->setToolTip(toolTip);
        if (button->accessibilityValue() != accessibilityValue) button->setAccessibilityValue(accessibilityValue);
    }

    // The item's own menu runs no actions: its choices come through the link, on the main queue.
    void setMenu(const std::vector<ServersMenuItem>& menu) override {
        link_->menu = menu;
        send();
    }

    // Patches subtitles by position in the top level of the current menu. Positions past its end
    // and unchanged texts are skipped, and the menu is sent at most once, however many subtitles
    // changed.
    void setSubtitles(const std::vector<std::pair<std::size_t, std::string>>& subtitles) override {
        bool changed = false;
        for (const auto& [index, subtitle] : subtitles) {
            if (index >= link_->menu.size() || link_->menu[index].subtitle == subtitle) continue;
            link_->menu[index].subtitle = subtitle;
            changed = true;
        }
        if (changed) send();
    }

    void cancelTracking() override {
        // The flag isn't cleared here; that waits for the closed event, which also calls didClose.
        if (link_->open) (void)application_->machine().request({{"op", "menu.close"}});
    }

    StatusItemHandle& handle() { return *handle_; }

private:
    void send() {
        if (!item_) return;
        item_->setMenu(ServersStatusItem::statusMenuItems(link_->menu, false));
        // The number is read after setMenu and filed with the full menu, actions included, so that
        // a choice quoting it can still be resolved once link_->menu has been replaced. Zero means
        // there is no number to file under.
        if (const int number = item_->menuNumber(); number != 0) link_->shown.remember(number, link_->menu);
    }

    std::shared_ptr<Application> application_;
    // Must stay declared before item_: members are initialized in declaration order, and item_ is
    // cast from this one.
    std::shared_ptr<StatusItemHandle> handle_;
    StatusItem* item_;
    std::shared_ptr<ItemLink> link_;
    // Declared last, so the subscriptions are destroyed before the link and the handle.
    std::vector<simmac::Subscription> subscriptions_;
};

}  // namespace

namespace ServersAppKit {

// The functions capture the application and items by shared_ptr, so both live at least as long as
// the returned bar or a copy of it.
ServersStatusBar statusBar(std::shared_ptr<Application> application, std::shared_ptr<StatusItems> items,
                           DispatchQueuePtr mainQueue) {
    ServersStatusBar bar;
    bar.make = [application, items, mainQueue](const std::string& name, std::optional<double> position,
                                               ServersStatusBar::MenuEvents events) -> std::unique_ptr<ServersStatusBarItem> {
        auto handle = items->make(name, position);
        // A null result tells the caller that no item could be made.
        if (!handle) return nullptr;
        return std::make_unique<AppKitServersStatusItem>(application, std::move(handle), mainQueue, std::move(events));
    };
    // The unchecked cast relies on the item having come from make above, which creates no other
    // type.
    bar.remove = [items](ServersStatusBarItem& item) {
        items->remove(static_cast<AppKitServersStatusItem&>(item).handle());
    };
    bar.savedPosition = [items](const std::string& name) { return items->savedPosition(name); };
    bar.preferredPosition = [items](const std::string& name) { return items->preferredPosition(name); };
    bar.openURL = [application](const std::string& url) {
        (void)application->machine().request({{"op", "url.open"}, {"url", url}});
    };
    bar.revealFolder = [application](const std::string& folder) {
        (void)application->machine().request({{"op", "folder.reveal"}, {"path", folder}});
    };
    // The pointer handed to Pasteboard refers to the machine but shares ownership of the
    // application, so the machine can't go away while it is held.
    bar.copyText = [application](const std::string& text) {
        // The general pasteboard's clearContents and setString: one write replaces what it held.
        Pasteboard(std::shared_ptr<simmac::MachineAccess>(application, &application->machine())).write(text);
    };
    return bar;
}

ServersAlertPresenter alerts(std::shared_ptr<Application> application, DispatchQueuePtr mainQueue) {
    // The answer subscriptions of the alerts on screen, touched on the main queue only; an
    // alert's handler refers to them weakly, so nothing keeps itself alive.
    struct Pending {
        std::map<int, simmac::Subscription> subscriptions;
        // Gives each subscription a key of its own, because the alert's number isn't known until
        // after subscribing.
        int next = 0;
    };
    // Shared by all copies of the returned presenter. Once the last copy is gone, answers still to
    // come are dropped.
    auto pending = std::make_shared<Pending>();
    return [application, mainQueue, pending](const ServersAlert& alert, std::function<void(int)> answer) {
        auto& machine = application->machine();
        const int key = pending->next++;
        // Holds -1 until the alert is shown. An event without a number reads as -2 below, so it
        // can't match even then.
        auto alertNumber = std::make_shared<int>(-1);
        std::weak_ptr<Pending> weak = pending;
        // Subscribed before the alert shows, so no answer is missed. The alert's number is
        // stored on the main queue before any answer is looked at there.
        pending->subscriptions[key] = machine.subscribe(
            "alert.answered", [alertNumber, answer, mainQueue, weak, key](const json& event) {
                const int number = event.value("alert", -2);
                const int response = event.value("response", 0);
                mainQueue->async([alertNumber, answer, weak, key, number, response] {
                    auto owner = weak.lock();
                    // Every pending alert's handler sees every answer; the number picks the right
                    // one, and the key check stops a second answer to the same alert.
                    if (!owner || number != *alertNumber || !owner->subscriptions.contains(key)) return;
                    // Erased before the callback, so the alert is already settled if answer shows
                    // another one. The block has its own copy of answer, which the erase doesn't
                    // touch.
                    owner->subscriptions.erase(key);
                    answer(response);
                });
            });
        auto shown = machine.request({{"op", "alert.show"},
                                      {"style", alert.style == ServersAlert::Style::warning ? "warning" : "informational"},
                                      {"messageText", alert.messageText},
                                      {"informativeText", alert.informativeText},
                                      {"buttons", alert.buttons}});
        // If the alert couldn't be shown, its subscription is dropped and answer is never called,
        // so callers can't count on a response.
        if (!shown || !shown->contains("alert") || !(*shown)["alert"].is_number_integer()) {
            pending->subscriptions.erase(key);
            return;
        }
        *alertNumber = (*shown)["alert"].get<int>();
    };
}

}  // namespace ServersAppKit

}  // namespace kelvory
