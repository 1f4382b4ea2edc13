/*
 * Turns the fan settings into one JSON document and back, and moves that document in and out of
 * the user defaults. Saving runs encode and then set; loading runs dataForKey and then decode,
 * both under the same key. Encoding is all or nothing, while decoding takes the members one by
 * one, so a damaged member costs its own value and leaves the others as stored. FanCoreJSON codes
 * the nested fan types, and two local helpers code the menu-bar record.
 */
#include "fans/FanSettings.hpp"

#include <nlohmann/json.hpp>

#include "platform/foundation/JSONCoding.hpp"
#include "platform/foundation/JSONEncoder.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "smc/FanCoreJSON.hpp"

namespace kelvory {

namespace {

// The two flags are written even when false, since decodeReadout requires them; an empty sensorID
// or fanIndex leaves no key behind.
nlohmann::ordered_json encodeReadout(const MenuBarReadout& readout) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["enabled"] = readout.enabled;
    if (readout.sensorID) json["sensorID"] = *readout.sensorID;
    if (readout.fanIndex) json["fanIndex"] = *readout.fanIndex;
    json["twoLines"] = readout.twoLines;
    return json;
}

// All or nothing: if one member fails, the whole record is refused and decode puts a default
// MenuBarReadout in its place, so stored and default members are never mixed.
std::optional<MenuBarReadout> decodeReadout(const JSONReader& reader) {
    auto object = reader.objectValue();
    if (!object) return std::nullopt;
    auto enabled = object->required<bool>("enabled");
    auto twoLines = object->required<bool>("twoLines");
    auto sensor = object->optional<std::string>("sensorID");
    auto fan = object->optional<int>("fanIndex");
    if (!enabled || !twoLines || !sensor || !fan) return std::nullopt;
    return MenuBarReadout{*enabled, *sensor, *fan, *twoLines};
}

// A missing key and a value that doesn't decode give the same empty result, and the caller picks
// the fallback.
template <class T>
std::optional<T> member(const JSONObjectReader& object, std::string_view key) {
    auto value = object.optionalMember(key);
    if (!value) return std::nullopt;
    auto decoded = FanCoreJSON::decode<T>(*value);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
}

}  // namespace

std::optional<std::string> FanSettingsStore::encode(const FanSettings& settings) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["configuration"] = FanCoreJSON::encode(settings.configuration);
    // An empty selection is stored as a missing key. When decoding, that key's absence gives an
    // empty selection again, not the struct's automatic() default, so "nothing selected" survives
    // a round trip.
    if (settings.selection) json["selection"] = FanCoreJSON::encode(*settings.selection);
    if (settings.lastCustomPreset) json["lastCustomPreset"] = settings.lastCustomPreset->uuidString();
    json["library"] = FanCoreJSON::encode(settings.library);
    json["unit"] = TemperatureUnits::rawValue(settings.unit);
    json["preciseTemperature"] = settings.preciseTemperature;
    json["showAllSensors"] = settings.showAllSensors;
    json["menuBar"] = encodeReadout(settings.menuBar);
    auto bytes = JSONEncoder().encode(json);
    if (!bytes) return std::nullopt;
    return *bytes;
}

// Text that doesn't parse, or whose root isn't an object, gives the default settings as a whole;
// past that point the fallback is per member.
FanSettings FanSettingsStore::decode(std::string_view bytes) {
    auto document = parseJSON(bytes);
    if (!document || !document->is_object()) return FanSettings{};
    const JSONReader reader(*document);
    auto object = reader.objectValue();
    if (!object) return FanSettings{};
    FanSettings settings;
    settings.configuration = member<FanConfiguration>(*object, "configuration").value_or(FanConfiguration{});
    settings.selection = member<PresetSelection>(*object, "selection");
    if (auto preset = object->optionalMember("lastCustomPreset"))
        if (auto id = preset->uuidValue()) settings.lastCustomPreset = *id;
    settings.library = member<PresetLibrary>(*object, "library").value_or(PresetLibrary{});
    // Unknown unit text becomes celsius, and a value that isn't text leaves the member at its
    // initial celsius.
    if (auto unit = object->optionalMember("unit"))
        if (auto text = unit->stringValue())
            settings.unit = TemperatureUnits::fromRawValue(*text).value_or(TemperatureUnit::celsius);
    if (auto precise = object->optionalMember("preciseTemperature"))
        settings.preciseTemperature = precise->boolValue().value_or(false);
    if (auto all = object->optionalMember("showAllSensors")) settings.showAllSensors = all->boolValue().value_or(false);
    if (auto readout = object->optionalMember("menuBar"))
        settings.menuBar = decodeReadout(*readout).value_or(MenuBarReadout{});
    return settings;
}

// With no store or no entry the defaults are returned, so a first run needs no special case.
FanSettings FanSettingsStore::load() const {
    if (!defaults_) return FanSettings{};
    auto data = defaults_->dataForKey(key);
    if (!data) return FanSettings{};
    return decode(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
}

void FanSettingsStore::save(const FanSettings& settings) const {
    if (!defaults_) return;
    auto bytes = encode(settings);
    if (!bytes) return;  // a number that isn't finite: the stored value stays
    defaults_->set(UserDefaults::Value(UserDefaults::Data(bytes->begin(), bytes->end())), key);
}

}  // namespace kelvory
