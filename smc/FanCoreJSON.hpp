#pragma once

#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/foundation/JSONCoding.hpp"

#include "smc/FanConfiguration.hpp"
#include "smc/FanLimits.hpp"
#include "smc/PresetLibrary.hpp"
#include "smc/SensorCatalog.hpp"

namespace kelvory {

// The stored JSON forms of the fan value types: one-key objects for enumerations with
// payloads, decimal keys for maps keyed by fan index, upper-case UUID texts.
namespace FanCoreJSON {

nlohmann::json encode(const FanLimits& value);
nlohmann::json encode(const FanHardwareMode& value);
nlohmann::json encode(const FanReading& value);
nlohmann::json encode(const SensorCurve& value);
nlohmann::json encode(const FanControlMode& value);
nlohmann::json encode(const FanConfiguration& value);
nlohmann::json encode(const FanPreset& value);
nlohmann::json encode(const PresetSelection& value);
nlohmann::json encode(const PresetLibrary& value);
nlohmann::json encode(TemperatureUnit value);
nlohmann::json encode(SensorKind value);

// decode<FanConfiguration>(reader) and so on, for each type above; errors are the platform
// decoder's (one-key objects: "Invalid number of keys found, expected one.").
template <class T>
Decoded<T> decode(const JSONReader& reader);

template <class T>
Decoded<T> decode(const nlohmann::json& json) {
    return decode<T>(JSONReader(json));
}

}  // namespace FanCoreJSON

}  // namespace kelvory
