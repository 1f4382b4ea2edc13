/*
 * Creates, moves and removes the application's status items and keeps their places across
 * removals. Each named item has two entries in the defaults: the system's preferred position and a
 * backup under the application's own key, from which the first is rewritten when it has been lost.
 * The items made here are remembered only weakly, and lookups, labels and the list of frames work
 * from those that are still alive.
 */
#include "app/StatusItems.hpp"

#include <algorithm>
#include <cstdlib>

#include "platform/foundation/UserDefaults.hpp"

namespace kelvory {

// The bar is only borrowed here and must outlive this object, as must the defaults in both
// constructors.
StatusItems::StatusItems(StatusBarPort& bar, UserDefaults& defaults) : bar_(bar), defaults_(defaults) {}
namespace {
// A StatusItems without a bar is a programming error.
StatusBarPort& required(const std::shared_ptr<StatusBarPort>& bar) {
    if (!bar) std::abort();
    return *bar;
}
}  // namespace

// The reference is taken from ownedBar_, because the parameter is empty after the move; ownedBar_
// must therefore be declared before bar_.
StatusItems::StatusItems(std::shared_ptr<StatusBarPort> bar, UserDefaults& defaults)
    : ownedBar_(std::move(bar)), bar_(required(ownedBar_)), defaults_(defaults) {}

std::string StatusItems::backupKey(std::string_view name) { return "kelvory.position." + std::string(name); }
std::string StatusItems::preferredKey(std::string_view name) {
    return "NSStatusItem Preferred Position " + std::string(name);
}

const std::vector<StatusItems::KnownItem>& StatusItems::knownItems() {
    static const std::vector<KnownItem> table{
        {"kelvory.keepawake", "Keep Awake"},
        {"kelvory.fans.readout", "Fans readout"},
        {"com.pomerind.kelvory.displays", "Displays"},
        {"kelvory.cleaning", "Cleaning mode"},
        {"kelvory.servers", "Servers"},
    };
    return table;
}

// Only numbers count as positions; text or anything else reads as none.
std::optional<double> StatusItems::readPosition(const std::string& key) const {
    auto value = defaults_.objectForKey(key);
    if (!value) return std::nullopt;
    if (auto d = value->doubleValue()) return *d;
    if (auto i = value->integerValue()) return static_cast<double>(*i);
    return std::nullopt;
}

std::optional<double> StatusItems::savedPosition(std::string_view name) const { return readPosition(backupKey(name)); }
std::optional<double> StatusItems::preferredPosition(std::string_view name) const {
    return readPosition(preferredKey(name));
}

// With 500 saved and 640 preferred, the backup remains 500. Only make with a position and move
// replace an existing backup.
void StatusItems::backUpPosition(std::string_view name) {
    if (savedPosition(name)) return;  // the first backup stays
    if (auto position = preferredPosition(name)) defaults_.set(*position, backupKey(name));
}

// Without a backup the system's key is left as it is.
void StatusItems::restorePosition(std::string_view name) {
    if (auto position = savedPosition(name)) defaults_.set(*position, preferredKey(name));
}

// The position is stored before the item is created and named, so it is in place when the system
// looks it up by that name. Without a given position, the backup is used if there is one. Returns
// null when the bar gives no item, with the defaults already written.
std::shared_ptr<StatusItemHandle> StatusItems::make(const std::string& autosaveName, std::optional<double> position,
                                                    double length) {
    if (position) {
        defaults_.set(*position, preferredKey(autosaveName));
        defaults_.set(*position, backupKey(autosaveName));
    } else {
        restorePosition(autosaveName);
    }
    auto made = bar_.newItem(length);
    if (!made) return nullptr;
    made->setAutosaveName(autosaveName);
    made->clearBehavior();
    // Dropping dead entries here keeps the list from growing as items come and go.
    std::erase_if(made_, [](const auto& weak) { return weak.expired(); });
    made_.push_back(made);
    return made;
}

// For an item with 640 preferred and no backup, 640 is copied to the backup, the removal clears
// the system's key, and 640 is written back. An item without a name has no keys to preserve.
void StatusItems::remove(StatusItemHandle& item) {
    auto name = item.autosaveName();
    if (name && !name->empty()) {
        backUpPosition(*name);
        bar_.removeItem(item);
        // The system clears its key on removal; put the backup back for the next start.
        restorePosition(*name);
    } else {
        bar_.removeItem(item);
    }
}

void StatusItems::forget(std::string_view name) {
    // The leading space makes the whole name match: "readout" does not catch a key ending in
    // "kelvory.fans.readout", because a dot stands before it there.
    const std::string suffix = " " + std::string(name);
    for (const auto& [key, value] : defaults_.dictionaryRepresentation()) {
        if (key.starts_with("NSStatusItem") && key.ends_with(suffix)) defaults_.removeObject(key);
    }
    defaults_.removeObject(backupKey(name));
}

// If two live items share a name, the one made first is returned.
std::shared_ptr<StatusItemHandle> StatusItems::item(std::string_view name) const {
    for (const auto& weak : made_) {
        auto live = weak.lock();
        if (!live) continue;
        auto itemName = live->autosaveName();
        if (itemName && *itemName == name) return live;
    }
    return nullptr;
}

// The fixed table comes first, so a known item has its label even when it is not in the bar. The
// live item's accessibility label is next, and the general text covers the rest.
std::string StatusItems::label(std::string_view name) const {
    for (const auto& known : knownItems())
        if (known.autosaveName == name) return std::string(known.label);
    if (auto live = item(name)) {
        auto text = live->accessibilityLabel();
        if (!text.empty()) return text;
    }
    return "Kelvory icon";
}

std::vector<std::string> StatusItems::visibilityKeys(std::string_view name) {
    return {"NSStatusItem Visible " + std::string(name), "NSStatusItem VisibleCC " + std::string(name)};
}

// Unlike forget, this leaves both positions in place.
void StatusItems::forgetVisibility(std::string_view name) {
    for (const auto& key : visibilityKeys(name)) defaults_.removeObject(key);
}

// The item is taken by value so that it stays alive during the wait, and this object must outlive
// the wait too. A second move that arrives while the item is hidden returns without effect, and
// its position is dropped.
Task<void> StatusItems::move(std::shared_ptr<StatusItemHandle> item, double position) {
    if (!item) co_return;
    const auto name = item->autosaveName();
    if (!name || name->empty()) co_return;
    // Hidden: the user's choice, or another move is between its hide and show.
    if (!item->isVisible()) co_return;
    item->setVisible(false);
    // The system takes a new value only when the item comes back; a cancelled wait still moves it.
    co_await kelvory::sleep(0.1, TimeBase::continuous);
    defaults_.set(position, preferredKey(*name));
    // The backup changes too, or a later remove would put the item back at its earlier place.
    defaults_.set(position, backupKey(*name));
    item->setVisible(true);
}

// Lists named and unnamed items without counting a window twice. If window 7 belongs to a left-out
// item, 9 to a live item made here and 12 to neither, the result has 9 with its name and 12 with
// an empty one. Items made here come first, in the order they were made, not by their place in the
// bar.
std::vector<StatusItemFrame> StatusItems::ownItemFrames(const std::vector<std::shared_ptr<StatusItemHandle>>& leftOut) const {
    std::vector<int> accounted;
    // Left-out windows are recorded too, or the last loop would report them as nameless items.
    for (const auto& item : leftOut)
        if (item)
            if (auto window = item->buttonWindow()) accounted.push_back(window->number);
    const auto isLeftOut = [&](const StatusItemHandle* item) {
        return std::any_of(leftOut.begin(), leftOut.end(), [&](const auto& other) { return other.get() == item; });
    };
    const auto isAccounted = [&](int number) { return std::find(accounted.begin(), accounted.end(), number) != accounted.end(); };

    std::vector<StatusItemFrame> entries;
    for (const auto& weak : made_) {
        auto item = weak.lock();
        if (!item || !item->isVisible() || isLeftOut(item.get())) continue;
        auto window = item->buttonWindow();
        if (!window) continue;
        accounted.push_back(window->number);
        const std::string name = item->autosaveName().value_or("");
        std::optional<double> saved;
        if (!name.empty()) {
            // The backup is preferred, and the system's own value is used only when there is none.
            saved = savedPosition(name);
            if (!saved) saved = preferredPosition(name);
        }
        entries.push_back({name, window->minX(), window->maxX(), saved});
    }
    for (const auto& window : bar_.applicationWindows()) {
        if (!window.isVisible || window.className.find("StatusBarWindow") == std::string::npos) continue;
        if (isAccounted(window.number)) continue;
        entries.push_back({"", window.minX(), window.maxX(), std::nullopt});
    }
    return entries;
}

}  // namespace kelvory
