#include "menubar-model/live/HouseDividerHost.hpp"

#include "app/StatusItems.hpp"

namespace kelvory {

Task<void> HouseDividerHost::placeOwnIcons(std::map<std::string, double> values) {
    // A map iterates its names in ascending order already.
    const auto items = ownStatusItems();
    if (!items) co_return;
    for (const auto& [name, value] : values) {
        auto item = items->item(name);
        if (!item) continue;
        co_await items->move(std::move(item), value);
    }
}

}  // namespace kelvory
