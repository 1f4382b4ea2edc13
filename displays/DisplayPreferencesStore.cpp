/*
 * Keeps the preference records of displays in memory and writes them to user defaults as one JSON
 * value. The constructor loads the map, set changes it and restarts a delayed save, and save
 * encodes the whole map again.
 */
#include "displays/DisplayPreferencesStore.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "platform/foundation/UserDefaults.hpp"

namespace kelvory {

namespace {

// A number too large for a double reads as infinity, which no level is and JSON cannot write back.
bool allFinite(const nlohmann::json& record) {
    for (const auto& member : record)
        if (member.is_number_float() && !std::isfinite(member.get<double>())) return false;
    return true;
}

}  // namespace

std::optional<DisplayPreferenceMap> decodeDisplayPreferenceMap(std::span<const std::uint8_t> data) {
    // With exceptions turned off, malformed text yields a discarded value, which is not an object
    // and so is refused by the next test.
    const auto object = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
    if (!object.is_object()) return std::nullopt;
    DisplayPreferenceMap map;
    for (const auto& [key, value] : object.items()) {
        if (!allFinite(value)) return std::nullopt;
        auto record = DisplayPreferences::fromJSON(value);
        if (!record) return std::nullopt;
        map[key] = *record;
    }
    return map;
}

std::optional<std::vector<std::uint8_t>> encodeDisplayPreferenceMap(const DisplayPreferenceMap& map) {
    auto object = nlohmann::json::object();
    for (const auto& [key, record] : map) object[key] = record.toJSON();
    try {
        // By default dump throws on text that is not valid UTF-8, hence the catch.
        const auto text = object.dump();
        return std::vector<std::uint8_t>(text.begin(), text.end());
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

DisplayPreferencesStore::DisplayPreferencesStore(UserDefaults& defaults, DispatchQueuePtr mainQueue)
    : defaults_(defaults), mainQueue_(std::move(mainQueue)), self_(std::make_shared<DisplayPreferencesStore*>(this)) {
    // An undecodable map is dropped whole; the stored data stays until the next save.
    if (const auto data = defaults_.dataForKey(preferencesKey))
        all_ = decodeDisplayPreferenceMap(*data).value_or(DisplayPreferenceMap{});
}

// A waiting save is cancelled, not run, so changes that must be kept need a call to save before
// destruction.
DisplayPreferencesStore::~DisplayPreferencesStore() { saveWork_.cancel(); }

DisplayPreferences DisplayPreferencesStore::preferences(const std::string& key) const {
    const auto found = all_.find(key);
    return found == all_.end() ? DisplayPreferences::defaults : found->second;
}

void DisplayPreferencesStore::set(const std::optional<DisplayPreferences>& record, const std::string& key) {
    const auto found = all_.find(key);
    // Holding absence as an empty optional lets one comparison also cover forgetting a key that
    // was never stored.
    const std::optional<DisplayPreferences> old = found == all_.end() ? std::nullopt : std::optional(found->second);
    if (old == record) return;
    if (record)
        all_[key] = *record;
    else
        all_.erase(key);
    scheduleSave();
}

void DisplayPreferencesStore::scheduleSave() {
    // Restarting the delay joins a burst: changes at 0, 0.3 and 0.6 s are written once, at about
    // 1.1 s.
    saveWork_.cancel();
    std::weak_ptr<DisplayPreferencesStore*> weak = self_;
    saveWork_ = mainQueue_->asyncAfter(saveDelay, [weak] {
        if (auto self = weak.lock()) (*self)->save();
    });
}

void DisplayPreferencesStore::save() {
    saveWork_.cancel();
    saveWork_ = ScheduledWork{};
    // If encoding fails, the value stored earlier stays in place.
    if (const auto data = encodeDisplayPreferenceMap(all_)) defaults_.set(DefaultsValue(*data), preferencesKey);
}

}  // namespace kelvory
