/*
 * Answers whether a name is in the glyph bundle's order list. A lookup works out the folder from
 * the environment, reads the list the first time that folder comes up, and answers from the kept
 * set afterwards.
 */
#include "platform/ui/SystemSymbols.hpp"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/foundation/PropertyList.hpp"

#ifndef KELVORY_GLYPHS_DEFAULT_ROOT
#define KELVORY_GLYPHS_DEFAULT_ROOT ""
#endif

namespace kelvory::ui {

std::filesystem::path SystemSymbols::root() {
    // A variable set to an empty string counts as unset.
    if (const char* set = std::getenv("KELVORY_GLYPHS_ROOT"); set && *set) return set;
    return KELVORY_GLYPHS_DEFAULT_ROOT;
}

std::filesystem::path SystemSymbols::resourcesFolder() { return root() / bundleResources; }

std::vector<std::string> SystemSymbols::names(const std::filesystem::path& folder) {
    std::vector<std::string> result;
    auto order = PropertyList::readFile(folder / "symbol_order.plist");
    if (!order || !order->array()) return result;
    for (const auto& entry : *order->array()) {
        // One entry that isn't a string discards the names gathered so far: callers get the whole
        // list or nothing.
        if (!entry.string()) return {};
        result.push_back(*entry.string());
    }
    return result;
}

bool SystemSymbols::exists(const std::string& name) {
    static std::mutex lock;
    static std::map<std::filesystem::path, std::shared_ptr<const std::set<std::string>>> known;
    const auto folder = resourcesFolder();
    std::shared_ptr<const std::set<std::string>> set;
    {
        std::lock_guard guard(lock);
        auto found = known.find(folder);
        // A list that couldn't be read is kept too, as an empty set, and isn't tried again.
        if (found == known.end()) {
            auto list = names(folder);
            found = known.emplace(folder, std::make_shared<const std::set<std::string>>(list.begin(), list.end())).first;
        }
        set = found->second;
    }
    return set->contains(name);
}

}  // namespace kelvory::ui
