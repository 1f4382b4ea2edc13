/*
 * Keeps one menu bar item in step with the monitor: a button with the count or the icon, and a
 * menu with a submenu per shown server. install creates the item through bar_, and refresh then
 * updates it and must be called when the entries or settings change. A closed menu is rebuilt on
 * each refresh; an open one only when menuSignature differs from the one it was built with, and
 * otherwise just its subtitles are replaced. builtItems_ and builtSignature_ describe the menu
 * last set and have to change together with it.
 */
#include "servers/ServersStatusItem.hpp"

#include <algorithm>

#include "platform/foundation/NumberText.hpp"
#include "servers/ServersSystem.hpp"

namespace kelvory {

namespace {

constexpr const char* houseButtonsName = "kelvory.buttons";
// Limits on the ports offered in a submenu. A server's ports can each yield an Open and a Copy
// item, a container entry's only an Open item, which leaves room for more of them.
constexpr std::size_t serverPorts = 6;
constexpr std::size_t containerPorts = 12;

bool isContainerEntry(const ServersEntry& entry) { return entry.verdict.isShown(ServersOrigin::Kind::container); }

// A subtitle is one line: a server with many ports shows the first ones and an ellipsis, so
// its folder and age stay in view. (The ports text is ASCII.)
constexpr std::size_t subtitlePortsLength = 48;

// rfind accepts a separator starting at index 48 or earlier, so whole ports are kept and at most
// 48 characters of them. With separators at 42 and 49 the text is cut at 42 and ", …" appended.
// Without a separator in reach it is cut at 48 flat.
std::string subtitlePorts(std::string ports) {
    if (ports.size() <= subtitlePortsLength) return ports;
    const auto cut = ports.rfind(", ", subtitlePortsLength);
    ports.resize(cut == std::string::npos ? subtitlePortsLength : cut);
    return ports + ", \u2026";
}

}  // namespace

ServersStatusItem::ServersStatusItem(std::shared_ptr<ServersMonitor> monitor, std::shared_ptr<ServersActions> actions,
                                     ServersSettings& settings, ServersStatusBar bar)
    : monitor_(std::move(monitor)), actions_(std::move(actions)), settings_(settings), bar_(std::move(bar)) {}

// Menu actions can outlive this object in the menu they were given to, so they hold it weakly and
// do nothing once it is gone.
std::function<void()> ServersStatusItem::handler(std::function<void(ServersStatusItem&)> body) {
    std::weak_ptr<ServersStatusItem> weak = weak_from_this();
    return [weak, body = std::move(body)] {
        if (auto self = weak.lock()) body(*self);
    };
}

void ServersStatusItem::install() {
    // Calling install again keeps the existing item and only refreshes it.
    if (item_) {
        refresh();
        return;
    }
    if (!bar_.make) return;
    std::optional<double> position;
    // Finds a position by name, with the flag deciding whether the saved or the preferred one wins
    // when both exist. Either lookup may be missing from bar_, which counts as no position.
    auto own = [&](const std::string& name, bool savedFirst) {
        auto saved = bar_.savedPosition ? bar_.savedPosition(name) : std::nullopt;
        auto preferred = bar_.preferredPosition ? bar_.preferredPosition(name) : std::nullopt;
        return savedFirst ? (saved ? saved : preferred) : (preferred ? preferred : saved);
    };
    // Next to the house buttons (positions count from the right end) unless it has its own place.
    if (!own(autosaveName, false))
        if (auto buttons = own(houseButtonsName, true)) position = *buttons + 0.25;
    // This object owns the item, so a strong pointer in its events could keep both alive through
    // each other.
    std::weak_ptr<ServersStatusItem> weak = weak_from_this();
    ServersStatusBar::MenuEvents events{.willOpen = [weak] { if (auto self = weak.lock()) self->menuWillOpen(); },
                                        .didClose = [weak] { if (auto self = weak.lock()) self->menuDidClose(); }};
    item_ = bar_.make(autosaveName, position, std::move(events));
    // The bar may decline to make an item; item_ then stays empty and a later install tries again.
    if (!item_) return;
    refresh();
}

void ServersStatusItem::refresh() {
    if (item_) {
        const std::size_t count = monitor_->shownEntries().size();
        const bool showCount = count > 0 && settings_.showCountInMenuBar();
        // With three servers and the option on, the button gets "3" and no icon. With none
        // running, or the option off, it gets an empty text and the icon, so it never shows a
        // zero.
        item_->setButton(showCount ? std::to_string(count) : std::string(), !showCount, countText(count), countText(count));
        // The simulated menu bar keeps the menu it was given and shows it as it is: a closed menu
        // is renewed with every refresh, which is when the Mac would rebuild it before showing it.
        if (menuOpen_)
            refreshOpenMenu();
        else
            rebuildMenu();
    }
}

void ServersStatusItem::refreshOpenMenu() {
    if (!item_) return;
    // An equal signature means the same entries in the same order, so the positions in builtItems_
    // still fit the open menu and only the subtitles, with their running uptimes, need replacing.
    if (menuSignature() != builtSignature_) {
        rebuildMenu();
        return;
    }
    const double now = monitor_->now();
    std::vector<std::pair<std::size_t, std::string>> subtitles;
    for (const auto& entry : monitor_->shownEntries())
        if (auto built = builtItems_.find(entry.id()); built != builtItems_.end())
            subtitles.emplace_back(built->second, entrySubtitle(entry, now));
    item_->setSubtitles(subtitles);
}

void ServersStatusItem::remove() {
    // Tracking has to end while the item still exists, as it is released just below.
    if (menuOpen_ && item_) item_->cancelTracking();
    if (item_) {
        if (bar_.remove) bar_.remove(*item_);
        item_.reset();
    }
    // Left set, the flag would make the first refresh after a new install treat the fresh menu as
    // open.
    menuOpen_ = false;
}

std::string ServersStatusItem::countText(std::size_t count) {
    if (count == 0) return "No servers running";
    if (count == 1) return "1 server running";
    return std::to_string(count) + " servers running";
}

// One string for the scan state, then one per shown entry with the data that shapes its items. The
// uptime is left out on purpose: it changes constantly and would force a rebuild of the open menu
// each time. Anything new that adds, removes or retitles an item belongs in here, or an open menu
// will not pick it up.
std::vector<std::string> ServersStatusItem::menuSignature() const {
    std::vector<std::string> signature{monitor_->lastScan() ? "scanned" : "scanning"};
    for (const auto& entry : monitor_->shownEntries()) {
        std::string containers;
        // The port is part of the text, as in "8080=web", so a container moving to another port
        // also counts as a change.
        for (const auto& [port, name] : entry.containers)
            containers += (containers.empty() ? "" : ",") + std::to_string(port) + "=" + name;
        const auto id = entry.id();
        signature.push_back(std::to_string(entry.process().pid) + "|" + doubleDescription(entry.process().startTime) + "|" +
                            entry.displayName + "|" + ServersSystem::portsText(entry.listeners) + "|" + containers + "|" +
                            entry.process().workingDirectory.value_or("") + "|" +
                            (monitor_->stopping().contains(id) ? "stopping" : "") + "|" +
                            (monitor_->stillRunning().contains(id) ? "still" : ""));
    }
    return signature;
}

void ServersStatusItem::rebuildMenu() {
    if (!item_) return;
    // Positions from the previous menu go first; entries that have since left would otherwise keep
    // an index that now belongs to another item.
    builtItems_.clear();
    item_->setMenu(buildItems(monitor_->now(), &builtItems_));
    builtSignature_ = menuSignature();
}

// Converts the items and, by recursion, their submenus. Without actions every level gets a null
// action, leaving titles and structure only.
std::vector<StatusMenuItem> ServersStatusItem::statusMenuItems(const std::vector<ServersMenuItem>& items, bool withActions) {
    std::vector<StatusMenuItem> menu;
    menu.reserve(items.size());
    for (const auto& item : items) {
        if (item.separator) {
            menu.push_back(StatusMenuItem::separatorItem());
            continue;
        }
        menu.push_back({.title = item.title,
                        .subtitle = item.subtitle,
                        .toolTip = item.toolTip,
                        .enabled = item.enabled,
                        .submenu = statusMenuItems(item.submenu, withActions),
                        .action = withActions ? item.action : nullptr});
    }
    return menu;
}

std::vector<ServersMenuItem> ServersStatusItem::buildItems(double now, std::map<ServersProcessIdentity, std::size_t>* recorded) {
    std::vector<ServersMenuItem> items;
    const auto shown = monitor_->shownEntries();
    std::string header;
    if (!monitor_->lastScan())
        header = "Looking for Servers\u2026";
    else if (shown.empty())
        header = "No Servers Running";
    else if (shown.size() == 1)
        header = "1 Server Running";
    else
        header = std::to_string(shown.size()) + " Servers Running";
    items.push_back({.title = header, .enabled = false});
    if (!shown.empty()) items.push_back(ServersMenuItem::separatorItem());
    for (const auto& entry : shown) {
        // The size before the push is the index the entry is about to take. The header is 0 and
        // the separator 1, so the first entry is recorded at 2 and the second at 3. Adding an item
        // above shifts these correctly only because the index is read here.
        if (recorded) recorded->insert_or_assign(entry.id(), items.size());
        items.push_back(entryItem(entry, now));
    }
    items.push_back(ServersMenuItem::separatorItem());
    items.push_back({.title = "Servers Settings\u2026", .action = handler([](ServersStatusItem& self) {
                         if (self.onOpenSettings) self.onOpenSettings();
                     })});
    return items;
}

std::vector<ServersMenuItem> ServersStatusItem::menuItems() {
    // Passes no map, so building this nested copy leaves the positions recorded for the status
    // item's own menu untouched.
    return {{.title = "Servers", .submenu = buildItems(monitor_->now())}};
}

std::string ServersStatusItem::entrySubtitle(const ServersEntry& entry, double now) const {
    std::vector<std::string> parts{subtitlePorts(ServersSystem::portsText(entry.listeners)),
                                   ServersSystem::reachText(entry.listeners)};
    const auto& folder = entry.process().workingDirectory;
    // Container entries, and processes running in the root, get no folder in their subtitle.
    if (!isContainerEntry(entry) && folder && *folder != "/")
        parts.push_back(ServersSystem::homeRelativePath(*folder, monitor_->context().home));
    parts.push_back(ServersSystem::uptimeText(entry.process().startTime, now));
    std::string text;
    for (const auto& part : parts) text += (text.empty() ? "" : " \u00B7 ") + part;
    // The warning goes in front, where it stays visible if the line is cut short.
    if (monitor_->stillRunning().contains(entry.id())) text = "Still running after Stop \u00B7 " + text;
    return text;
}

ServersMenuItem ServersStatusItem::entryItem(const ServersEntry& entry, double now) {
    ServersMenuItem item{.title = entry.displayName, .subtitle = entrySubtitle(entry, now)};
    if (entry.verdict.shown) item.toolTip = entry.verdict.origin.text();
    item.submenu = isContainerEntry(entry) ? containerItems(entry) : serverItems(entry);
    return item;
}

std::vector<ServersMenuItem> ServersStatusItem::serverItems(const ServersEntry& entry) {
    std::vector<ServersMenuItem> items;
    auto ports = ServersSystem::tcpPorts(entry.listeners);
    // The size test matters, since resize on a shorter list would pad it with zero ports.
    if (ports.size() > serverPorts) ports.resize(serverPorts);
    std::vector<std::string> urls;
    // Ports without a local URL drop out here, so the titles below go by the number of usable
    // URLs: one gives "Open in Browser" and "Copy URL", while several spell out each address.
    for (auto port : ports)
        if (auto url = ServersSystem::localURL(port, entry.listeners)) urls.push_back(*url);
    for (const auto& url : urls)
        items.push_back({.title = urls.size() == 1 ? "Open in Browser" : "Open " + url,
                         .action = handler([url](ServersStatusItem& self) {
                             if (self.bar_.openURL) self.bar_.openURL(url);
                         })});
    for (const auto& url : urls)
        items.push_back({.title = urls.size() == 1 ? "Copy URL" : "Copy " + url,
                         .action = handler([url](ServersStatusItem& self) {
                             if (self.bar_.copyText) self.bar_.copyText(url);
                         })});
    if (const auto& folder = entry.process().workingDirectory; folder && *folder != "/")
        items.push_back({.title = "Show Folder in Finder", .action = handler([folder = *folder](ServersStatusItem& self) {
                             if (self.bar_.revealFolder) self.bar_.revealFolder(folder);
                         })});
    // The separator is added only if something stands above it, so a server without URLs or a
    // folder starts directly with its stop items.
    if (!items.empty()) items.push_back(ServersMenuItem::separatorItem());
    for (auto& item : stopItems(entry)) items.push_back(std::move(item));
    return items;
}

std::vector<ServersMenuItem> ServersStatusItem::containerItems(const ServersEntry& entry) {
    std::vector<ServersMenuItem> items;
    const auto allPorts = ServersSystem::tcpPorts(entry.listeners);
    auto ports = allPorts;
    if (ports.size() > containerPorts) ports.resize(containerPorts);
    for (auto port : ports) {
        auto url = ServersSystem::localURL(port, entry.listeners);
        if (!url) continue;
        std::string title = "Open " + *url;
        if (auto name = entry.containers.find(port); name != entry.containers.end()) title += " (" + name->second + ")";
        items.push_back({.title = title, .action = handler([url = *url](ServersStatusItem& self) {
                             if (self.bar_.openURL) self.bar_.openURL(url);
                         })});
    }
    // Only the first TCP port gets a Copy item, however many Open items precede it.
    if (!allPorts.empty())
        if (auto url = ServersSystem::localURL(allPorts.front(), entry.listeners))
            items.push_back({.title = "Copy " + *url, .action = handler([url = *url](ServersStatusItem& self) {
                                 if (self.bar_.copyText) self.bar_.copyText(url);
                             })});
    items.push_back(ServersMenuItem::separatorItem());
    const auto names = entry.containerNames();
    // Without container names there is nothing to stop singly, so the entry falls back to the stop
    // items of an ordinary server.
    if (names.empty()) {
        for (auto& item : stopItems(entry)) items.push_back(std::move(item));
        return items;
    }
    for (const auto& name : names)
        items.push_back({.title = "Stop " + name + "\u2026", .action = handler([entry, name](ServersStatusItem& self) {
                             self.actions_->confirmStop(entry, false, name);
                         })});
    return items;
}

// A stop in progress leaves one disabled item, so a second can't be requested from here. After a
// stop the process survived, Force Stop is added below Stop instead of replacing it.
std::vector<ServersMenuItem> ServersStatusItem::stopItems(const ServersEntry& entry) {
    if (monitor_->stopping().contains(entry.id())) return {{.title = "Stopping\u2026", .enabled = false}};
    std::vector<ServersMenuItem> items{{.title = "Stop\u2026", .action = handler([entry](ServersStatusItem& self) {
                                            self.actions_->confirmStop(entry, false, std::nullopt);
                                        })}};
    if (monitor_->stillRunning().contains(entry.id()))
        items.push_back({.title = "Force Stop\u2026", .action = handler([entry](ServersStatusItem& self) {
                             self.actions_->confirmStop(entry, true, std::nullopt);
                         })});
    return items;
}

void ServersStatusItem::menuWillOpen() {
    // Set before the watcher is added, so a refresh that this sets off already takes the open-menu
    // path.
    menuOpen_ = true;
    monitor_->addWatcher("menu");
}

void ServersStatusItem::menuDidClose() {
    // From here on refresh rebuilds the menu in full again. The watcher name must match the one
    // used on opening.
    menuOpen_ = false;
    monitor_->removeWatcher("menu");
}

}  // namespace kelvory
