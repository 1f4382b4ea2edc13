/*
 * Applies each edit to a copy of the house list, publishes the copy through the observable and
 * then writes it to the store. The store is read once, at construction; after that each edit
 * starts from the observable's list. Adding a house may also write a starting position for its
 * divider, and removing one has the divider's saved position forgotten, so the list and the saved
 * positions change together.
 */
#include "houses/HouseStoreEditor.hpp"

#include <algorithm>

#include "app/StatusItems.hpp"
#include "houses/HouseManager.hpp"
#include "platform/foundation/UserDefaults.hpp"

namespace kelvory {

const std::vector<std::string>& HouseStoreEditor::newHouseSymbols() {
    static const std::vector<std::string> symbols = {"tray.full", "archivebox", "shippingbox", "folder",
                                                     "star",      "bolt",       "leaf",        "moon"};
    return symbols;
}

// The members are initialised in the order they are declared, houses before store_, so load() runs
// before the store is moved from. Declaring store_ first would break this.
HouseStoreEditor::HouseStoreEditor(HouseStore store, StatusItems& statusItems)
    : houses(store.load()), store_(std::move(store)), statusItems_(statusItems) {}

std::optional<std::string> HouseStoreEditor::addProblem() const {
    if (houses->size() < static_cast<std::size_t>(maximumHouses)) return std::nullopt;
    return "Kelvory has room for up to " + std::to_string(maximumHouses) + " houses.";
}

// An unknown id neither publishes nor saves. A known one does both, even when the new value equals
// the old.
template <class Change>
void HouseStoreEditor::changeHouse(const UUID& id, Change change) {
    auto list = *houses;
    bool found = false;
    for (auto& house : list) {
        if (house.id != id) continue;
        change(house);
        found = true;
    }
    if (!found) return;
    houses.set(list);
    store_.save(list);
}

void HouseStoreEditor::rename(const UUID& id, const std::string& name) {
    changeHouse(id, [&](House& house) { house.name = name; });
}

void HouseStoreEditor::setSymbol(const UUID& id, const std::string& symbol) {
    changeHouse(id, [&](House& house) { house.symbol = symbol; });
}

std::optional<double> HouseStoreEditor::knownValue(const std::string& autosaveName) const {
    if (auto backup = statusItems_.savedPosition(autosaveName)) return backup;
    return statusItems_.preferredPosition(autosaveName);
}

void HouseStoreEditor::addHouse(std::optional<double> leftOfEveryIcon) {
    if (addProblem()) return;
    auto list = *houses;
    std::string symbol = newHouseSymbols().front();
    for (const auto& candidate : newHouseSymbols()) {
        // The first symbol no house uses wins. The limit check above leaves at most five houses
        // here against eight symbols, so one is free.
        if (std::none_of(list.begin(), list.end(), [&](const House& h) { return h.symbol == candidate; })) {
            symbol = candidate;
            break;
        }
    }
    House house{UUID::random(), "House " + std::to_string(list.size() + 1), symbol};

    // A greater value stands further left: the new divider starts left of everything the houses
    // hold, so the new house begins empty.
    if (auto buttons = knownValue(HouseManager::buttonsName)) {
        // Without a known value for the buttons there is nothing to measure from, so the house is
        // added with no starting position written.
        double largest = *buttons;
        for (const auto& existing : list)
            if (auto value = knownValue(HouseManager::dividerName(existing))) largest = std::max(largest, *value);
        // With the buttons at 100 and dividers at 140 and 180, the largest is 180 and the start
        // 220. A leftOfEveryIcon of 500 raises it to 500; one of 200 changes nothing.
        const double start = std::max(largest + dividerStep, leftOfEveryIcon.value_or(largest + dividerStep));
        const auto name = HouseManager::dividerName(house);
        store_.defaults.set(start, StatusItems::preferredKey(name));
        // The backup gets the same number because knownValue asks for it first.
        store_.defaults.set(start, StatusItems::backupKey(name));
    }

    list.push_back(std::move(house));
    houses.set(list);
    store_.save(list);
}

void HouseStoreEditor::removeHouse(const UUID& id) {
    // The last house stays, since the list must not become empty.
    if (houses->size() < 2) return;
    auto list = *houses;
    auto found = std::find_if(list.begin(), list.end(), [&](const House& h) { return h.id == id; });
    if (found == list.end()) return;
    // The name is taken before the erase, which invalidates the iterator.
    const auto name = HouseManager::dividerName(*found);
    list.erase(found);
    houses.set(list);
    statusItems_.forget(name);
    store_.save(list);
}

// The icons pass to the house one place earlier in the list: removing the second house names the
// first. An unknown id gives an empty text.
std::string HouseStoreEditor::removalNote(const UUID& id) const {
    const auto& list = *houses;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].id != id) continue;
        if (i == 0) return "Its icons will be always visible.";
        return "Its icons will join " + list[i - 1].name + ", which opens first.";
    }
    return {};
}

}  // namespace kelvory
