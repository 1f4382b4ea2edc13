/*
 * Reads and edits preferences one call at a time: each operation opens and synchronises its own
 * store for the domain, does one lookup or change through DefaultsValue, and lets the store go, so
 * nothing is remembered between calls.
 */
#include "simmac/UserDefaultsDomains.hpp"

#include "platform/foundation/UserDefaults.hpp"

namespace kelvory::simmac {

namespace {

// A fresh look at the file: other processes write it too.
std::unique_ptr<UserDefaults> open(const std::string& domain) {
    auto store = UserDefaults::withSuiteName(domain);
    if (store) store->synchronize();
    return store;
}

}  // namespace

std::optional<nlohmann::json> UserDefaultsDomains::read(const std::string& domain, const std::string& key) const {
    auto store = open(domain);
    if (!store) return std::nullopt;
    auto value = store->objectForKey(key);
    if (!value) return std::nullopt;
    return value->toJSON();
}

void UserDefaultsDomains::write(const std::string& domain, const std::string& key, const nlohmann::json& value) {
    auto store = open(domain);
    if (!store) return;
    // A value that fromJSON can't convert is dropped without a word, and the entry stays as it
    // was.
    if (auto converted = DefaultsValue::fromJSON(value)) store->set(*converted, key);
}

void UserDefaultsDomains::remove(const std::string& domain, const std::string& key) {
    if (auto store = open(domain)) store->removeObject(key);
}

nlohmann::json UserDefaultsDomains::all(const std::string& domain) const {
    auto store = open(domain);
    // An object even here, so callers needn't test for null.
    if (!store) return nlohmann::json::object();
    return DefaultsValue(store->dictionaryRepresentation()).toJSON();
}

}  // namespace kelvory::simmac
