/*
 * Gathers saved positions into one map, the dividers keyed by house and the application's other
 * status items by autosave name.
 */
#include <algorithm>

#include "app/StatusItems.hpp"
#include "houses/HouseManager.hpp"

namespace kelvory {

std::map<HouseElement, double> HouseManager::ownSavedValues() const {
    std::map<HouseElement, double> values;
    for (const auto& [house, value] : dividerSavedValues()) values[HouseElement::divider(house)] = value;
    const auto names = [this] {
        std::vector<std::string> list{buttonsName};
        for (const auto& house : houses_) list.push_back(dividerName(house));
        return list;
    }();
    for (const auto& item : environment_.statusItems->ownItemFrames()) {
        const auto& name = item.autosaveName;
        // Dividers are already in under their house, so without this check they would appear
        // twice.
        if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) continue;
        // An item with no saved value gets no entry, not a zero.
        if (auto value = savedValue(name)) values[HouseElement::item(name)] = *value;
    }
    return values;
}

}  // namespace kelvory
