/*
 * Turns the house list into JSON bytes and back, and keeps those bytes under one defaults key.
 * Loading decodes what is stored and falls back to a fresh one-house list when that yields no
 * house; saving encodes the whole list first and touches the defaults only if that worked. Nothing
 * is cached between calls.
 */
#include "houses/HouseStore.hpp"

#include <nlohmann/json.hpp>

#include "platform/foundation/JSONCoding.hpp"
#include "platform/foundation/JSONEncoder.hpp"
#include "platform/foundation/UserDefaults.hpp"

namespace kelvory {

namespace {

// The first field that cannot be read ends the decoding with its own error, so a house is never
// built half filled.
Decoded<House> decodeHouse(const JSONReader& reader) {
    auto object = reader.objectValue();
    if (!object) return std::unexpected(object.error());
    auto id = object->required<UUID>("id");
    if (!id) return std::unexpected(id.error());
    auto name = object->required<std::string>("name");
    if (!name) return std::unexpected(name.error());
    auto symbol = object->required<std::string>("symbol");
    if (!symbol) return std::unexpected(symbol.error());
    return House{*id, std::move(*name), std::move(*symbol)};
}

}  // namespace

HouseStore::HouseStore(UserDefaults& defaults_, std::string key_) : defaults(defaults_), key(std::move(key_)) {}

std::optional<std::vector<House>> HouseStore::decode(std::string_view bytes) {
    auto houses = decodeJSON(bytes, [](const JSONReader& reader) { return reader.arrayOf(&decodeHouse); });
    if (!houses) return std::nullopt;
    return std::move(*houses);
}

std::optional<std::string> HouseStore::encode(const std::vector<House>& houses) {
    auto array = nlohmann::ordered_json::array();
    for (const auto& house : houses)
        array.push_back({{"id", house.id.uuidString()}, {"name", house.name}, {"symbol", house.symbol}});
    auto text = JSONEncoder().encode(array);
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::vector<House> HouseStore::defaultList() { return {House{UUID::random(), "House 1", "tray.full"}}; }

std::vector<House> HouseStore::load() const {
    if (auto data = defaults.dataForKey(key)) {
        auto houses = decode(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
        // An empty array decodes without error but counts as unusable, because callers rely on
        // having at least one house.
        if (houses && !houses->empty()) return std::move(*houses);
    }
    // The default house gets a new random id on each call, so a caller that needs the id to last
    // has to save the list it was given.
    return defaultList();
}

void HouseStore::save(const std::vector<House>& houses) const {
    auto text = encode(houses);
    if (!text) return;
    defaults.set(UserDefaults::Data(text->begin(), text->end()), key);
}

bool HouseStore::needsSave() const { return !defaults.dataForKey(key).has_value(); }

}  // namespace kelvory
