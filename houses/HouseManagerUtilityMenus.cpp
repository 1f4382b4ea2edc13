#include "houses/HouseManager.hpp"

namespace kelvory {

std::map<std::string, HouseManager::UtilityMenuProvider>& HouseManager::utilityMenus() {
    static std::map<std::string, UtilityMenuProvider> providers;
    return providers;
}

std::vector<StatusMenuItem> HouseManager::utilityMenuItems() {
    // A map iterates its keys in ascending order: "cleaning", "keepawake", "servers".
    std::vector<StatusMenuItem> items;
    for (const auto& [id, provider] : utilityMenus()) {
        if (!provider) continue;
        for (auto& item : provider()) items.push_back(std::move(item));
    }
    return items;
}

}  // namespace kelvory
