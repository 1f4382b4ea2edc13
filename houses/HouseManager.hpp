#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/appkit/StatusMenuItem.hpp"

namespace kelvory {

// The house buttons' manager. So far only its dictionary of utility menu items: utilities that
// have quick actions worth showing in the house buttons' menu (Keep Awake, Cleaning, Servers)
// leave a provider of their items here while they run, without knowing the houses. Main thread
// only.
class HouseManager {
public:
    // Returns the utility's current items, made anew on each call. A provider holds its utility
    // weakly and returns nothing once the utility is gone.
    using UtilityMenuProvider = std::function<std::vector<StatusMenuItem>()>;

    // Utility id → provider; an entry exists while its utility runs (its start stores it, its
    // stop erases it; storing under an id that exists replaces the provider).
    static std::map<std::string, UtilityMenuProvider>& utilityMenus();
    // Every provider's items in one list, the providers in ascending order of their ids.
    static std::vector<StatusMenuItem> utilityMenuItems();
};

}  // namespace kelvory
