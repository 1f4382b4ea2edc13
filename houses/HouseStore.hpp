#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "houses/House.hpp"

namespace kelvory {

class UserDefaults;

// The house list kept in user defaults as a data value holding compact JSON: an array of
// {"id", "name", "symbol"} objects in list order. Main thread only; every load reads again.
class HouseStore {
public:
    HouseStore(UserDefaults& defaults, std::string key);

    // The stored list, or one new default house when nothing usable is stored. Never empty.
    std::vector<House> load() const;
    // Replaces what is stored; when the list cannot be encoded nothing is written.
    void save(const std::vector<House>& houses) const;
    // True while the key holds no data value, so the default house's id is not yet persisted.
    bool needsSave() const;

    UserDefaults& defaults;
    const std::string key;

    // The stored form, for the store and for readers of outside copies of it.
    static std::optional<std::vector<House>> decode(std::string_view bytes);
    static std::optional<std::string> encode(const std::vector<House>& houses);
    static std::vector<House> defaultList();
};

}  // namespace kelvory
