// Another application's preferences as the simulated Mac answers for them (any process can
// write its own domain): the domain under any host and its current-host part, read into saved
// names, values and hidden names and handed to icons. Any bytes in, never a crash; one value per
// icon out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "fuzz/FuzzCheck.hpp"
#include "menubar-model/live/MenuBarSavedPositions.hpp"
#include "platform/appkit/CFPreferences.hpp"

using namespace kelvory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (kelvory::fuzz::beyondBound(size)) return 0;
    const auto input = nlohmann::json::parse(data, data + size, nullptr, false);
    if (input.is_discarded() || !input.is_object()) return 0;
    std::map<std::string, double> positions;
    std::map<std::string, bool> visibility;
    for (const char* host : {"any", "current"}) {
        auto domain = input.find(host);
        if (domain == input.end()) continue;
        const auto keys = CFPreferences::keyListFromReply(*domain);
        if (!keys) continue;
        for (const auto& key : *keys)
            MenuBarSavedPositions::addStatusItemKey(positions, visibility, key,
                                                    CFPreferences::valueFromReply((*domain)[key]));
    }
    const auto keys = MenuBarSavedValues::appKeys(positions, visibility);
    std::vector<std::string> identifiers;
    if (auto list = input.find("identifiers"); list != input.end() && list->is_array())
        for (const auto& identifier : *list)
            if (identifier.is_string()) identifiers.push_back(identifier.get<std::string>());
    const auto values = MenuBarSavedValues::values(identifiers, keys);
    if (values.size() != identifiers.size()) std::abort();
    std::vector<MenuBarSavedValues::Reading> readings;
    for (std::size_t i = 0; i < values.size(); ++i)
        readings.push_back({static_cast<double>(i * 20), values[i], static_cast<long long>(i % 3)});
    const auto trusted = MenuBarSavedValues::trusted(readings, {{15, 300}});
    if (trusted.size() != readings.size()) std::abort();
    return 0;
}
