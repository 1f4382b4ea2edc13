/*
 * Converts the fan types to JSON and back. Each encode builds its value from the encoders of the
 * parts, and each decode specialization reads the same keys through a JSONReader, so a renamed key
 * or case must change on both sides. Nested types are read by handing decoder<T>() to the reader.
 * A failed read travels up as the error of the outermost decode, and no partly filled value is
 * returned.
 */
#include "smc/FanCoreJSON.hpp"

#include <limits>

#include <nlohmann/json.hpp>

namespace kelvory::FanCoreJSON {

using nlohmann::json;

json encode(const FanLimits& v) { return json{{"minimum", v.minimum}, {"maximum", v.maximum}}; }

json encode(const FanHardwareMode& v) {
    switch (v.kind) {
    case FanHardwareMode::Kind::automatic: return enumCase<json>("automatic");
    case FanHardwareMode::Kind::manual: return enumCase<json>("manual");
    case FanHardwareMode::Kind::system: return enumCase<json>("system");
    // The raw byte goes along so that a mode without a name of its own survives the round trip.
    case FanHardwareMode::Kind::unknown: return enumCaseUnlabelled<json>("unknown", json(v.raw));
    }
    // Reached only if kind holds a value outside the enumerators.
    return json::object();
}

json encode(const FanReading& v) {
    json out{{"index", v.index}, {"actualRPM", v.actualRPM}, {"limits", encode(v.limits)}, {"mode", encode(v.mode)}};
    // The key is left out when there is no target, rather than written as null; decode reads it as
    // optional to match.
    if (v.targetRPM) out["targetRPM"] = *v.targetRPM;
    return out;
}

json encode(const SensorCurve& v) {
    return json{{"sensorID", v.sensorID}, {"lowCelsius", v.lowCelsius}, {"highCelsius", v.highCelsius}};
}

json encode(const FanControlMode& v) {
    if (auto c = v.asConstant()) return enumCase<json>("constant", json{{"rpm", c->rpm}});
    // decode looks for the curve under _0, while the constant's speed has the label rpm.
    if (auto s = v.asSensorBased()) return enumCaseUnlabelled<json>("sensorBased", encode(s->curve));
    return enumCase<json>("automatic");
}

json encode(const FanConfiguration& v) {
    // Starts as an object so that an empty map is written as {}; a default json would be null.
    // JSON keys are strings, so fan 2 is stored under "2".
    json modes = json::object();
    for (const auto& [fan, mode] : v.modes) modes[std::to_string(fan)] = encode(mode);
    json out{{"modes", std::move(modes)}};
    if (v.limitRPM) out["limitRPM"] = *v.limitRPM;
    return out;
}

json encode(const FanPreset& v) {
    return json{{"id", v.id.uuidString()}, {"name", v.name}, {"configuration", encode(v.configuration)}};
}

json encode(const PresetSelection& v) {
    switch (v.kind) {
    case PresetSelection::Kind::automatic: return enumCase<json>("automatic");
    case PresetSelection::Kind::fullBlast: return enumCase<json>("fullBlast");
    case PresetSelection::Kind::custom: return enumCaseUnlabelled<json>("custom", json(v.id.uuidString()));
    }
    return json::object();
}

json encode(const PresetLibrary& v) {
    // Starts as an array so that an empty library is written as []. The order of the presets is
    // kept.
    json presets = json::array();
    for (const auto& p : v.presets()) presets.push_back(encode(p));
    return json{{"presets", std::move(presets)}};
}

json encode(TemperatureUnit v) { return TemperatureUnits::rawValue(v); }
json encode(SensorKind v) { return SensorKinds::rawValue(v); }

// Has no general body here: each type needs its own specialization, placed before the first
// decoder<T>() that uses it. That is why FanLimits and FanHardwareMode come before FanReading.
template <class T>
Decoded<T> decode(const JSONReader& r);

// The decoder of a type as a callable (decode<T> itself is overloaded).
template <class T>
auto decoder() {
    return [](const JSONReader& r) { return decode<T>(r); };
}

// Each decoder reads the fields in declaration order; the first fault decides the error.
#define KELVORY_TRY(var, expr)                                     \
    auto var = (expr);                                             \
    if (!var) return std::unexpected(std::move(var.error()))

template <>
Decoded<FanLimits> decode<FanLimits>(const JSONReader& r) {
    // KELVORY_TRY leaves the whole Decoded in the variable, hence the * at each use. It expands to
    // two statements, one of them a declaration, so it can't be the body of an if without braces.
    KELVORY_TRY(object, r.objectValue());
    KELVORY_TRY(minimum, object->required<double>("minimum"));
    KELVORY_TRY(maximum, object->required<double>("maximum"));
    return FanLimits{*minimum, *maximum};
}

template <>
Decoded<FanHardwareMode> decode<FanHardwareMode>(const JSONReader& r) {
    // The index follows the order of this list, so the names and the case numbers below must be
    // changed together.
    KELVORY_TRY(c, decodeEnumCase(r, {"automatic", "manual", "system", "unknown"}));
    // Read before the switch, so a failure here also rejects the cases that carry no payload.
    KELVORY_TRY(fields, c->fields());
    switch (c->index) {
    case 0: return FanHardwareMode::automatic();
    case 1: return FanHardwareMode::manual();
    case 2: return FanHardwareMode::system();
    // The braces are needed because the macro declares a variable inside the switch.
    default: {
        KELVORY_TRY(byte, c->unlabelled<std::uint8_t>());
        return FanHardwareMode::unknown(*byte);
    }
    }
}

template <>
Decoded<FanReading> decode<FanReading>(const JSONReader& r) {
    KELVORY_TRY(object, r.objectValue());
    KELVORY_TRY(index, object->required<int>("index"));
    KELVORY_TRY(actual, object->required<double>("actualRPM"));
    // Absence is no fault here: *target is itself an optional and may be empty.
    KELVORY_TRY(target, object->optional<double>("targetRPM"));
    KELVORY_TRY(limits, object->required("limits", decoder<FanLimits>()));
    KELVORY_TRY(mode, object->required("mode", decoder<FanHardwareMode>()));
    // Values are passed by position and must follow the member order of FanReading.
    return FanReading{*index, *actual, *target, *limits, *mode};
}

template <>
Decoded<SensorCurve> decode<SensorCurve>(const JSONReader& r) {
    KELVORY_TRY(object, r.objectValue());
    KELVORY_TRY(id, object->required<std::string>("sensorID"));
    KELVORY_TRY(low, object->required<double>("lowCelsius"));
    KELVORY_TRY(high, object->required<double>("highCelsius"));
    return SensorCurve{*id, *low, *high};
}

template <>
Decoded<FanControlMode> decode<FanControlMode>(const JSONReader& r) {
    KELVORY_TRY(c, decodeEnumCase(r, {"automatic", "constant", "sensorBased"}));
    KELVORY_TRY(fields, c->fields());
    switch (c->index) {
    case 0: return FanControlMode::automatic();
    case 1: {
        // The speed is taken as stored; bringing it within a fan's limits is left to sanitized().
        KELVORY_TRY(rpm, fields->required<double>("rpm"));
        return FanControlMode::constant(*rpm);
    }
    default: {
        KELVORY_TRY(curve, fields->required("_0", decoder<SensorCurve>()));
        return FanControlMode::sensorBased(*curve);
    }
    }
}

template <>
Decoded<FanConfiguration> decode<FanConfiguration>(const JSONReader& r) {
    // make() is bypassed, so JSON with both modes and limitRPM yields both, as do explicit
    // automatic entries. A later sanitized() then keeps the limit alone.
    KELVORY_TRY(object, r.objectValue());
    KELVORY_TRY(modes, object->required("modes", [](const JSONReader& m) {
        return m.integerKeyedMap(decoder<FanControlMode>());
    }));
    KELVORY_TRY(limit, object->optional<double>("limitRPM"));
    FanConfiguration c;  // decoding keeps what is stored; sanitized() applies the rules
    for (auto& [fan, mode] : *modes) {
        // Checked before the cast to int: with a 32-bit int, key 2147483648 is refused instead of
        // turning into another fan's index.
        if (fan < std::numeric_limits<int>::min() || fan > std::numeric_limits<int>::max())
            return std::unexpected(r.dataCorrupted("Fan index " + std::to_string(fan) + " is out of range."));
        c.modes.insert_or_assign(static_cast<int>(fan), std::move(mode));
    }
    c.limitRPM = *limit;
    return c;
}

template <>
Decoded<FanPreset> decode<FanPreset>(const JSONReader& r) {
    KELVORY_TRY(object, r.objectValue());
    KELVORY_TRY(id, object->required<UUID>("id"));
    KELVORY_TRY(name, object->required<std::string>("name"));
    KELVORY_TRY(configuration, object->required("configuration", decoder<FanConfiguration>()));
    return FanPreset{*id, *name, *configuration};
}

template <>
Decoded<PresetSelection> decode<PresetSelection>(const JSONReader& r) {
    KELVORY_TRY(c, decodeEnumCase(r, {"automatic", "fullBlast", "custom"}));
    KELVORY_TRY(fields, c->fields());
    switch (c->index) {
    case 0: return PresetSelection::automatic();
    case 1: return PresetSelection::fullBlast();
    default: {
        // Only the form of the UUID is decoded; whether a preset with that id exists isn't checked
        // here.
        KELVORY_TRY(id, c->unlabelled<UUID>());
        return PresetSelection::custom(*id);
    }
    }
}

template <>
Decoded<PresetLibrary> decode<PresetLibrary>(const JSONReader& r) {
    KELVORY_TRY(object, r.objectValue());
    // If arrayOf reports a fault, the whole library is refused rather than returned without the
    // bad preset.
    KELVORY_TRY(presets, object->required("presets", [](const JSONReader& a) { return a.arrayOf(decoder<FanPreset>()); }));
    return PresetLibrary(std::move(*presets));
}

template <>
Decoded<TemperatureUnit> decode<TemperatureUnit>(const JSONReader& r) {
    KELVORY_TRY(text, r.stringValue());
    // Text that names no unit is an error that quotes it; no default unit is put in its place.
    if (auto unit = TemperatureUnits::fromRawValue(*text)) return *unit;
    return std::unexpected(r.dataCorrupted("Cannot initialize TemperatureUnit from invalid String value " + *text));
}

template <>
Decoded<SensorKind> decode<SensorKind>(const JSONReader& r) {
    KELVORY_TRY(text, r.stringValue());
    // An unknown kind is refused in the same way, so the caller sees the fault and not a
    // substitute kind.
    if (auto kind = SensorKinds::fromRawValue(*text)) return *kind;
    return std::unexpected(r.dataCorrupted("Cannot initialize SensorKind from invalid String value " + *text));
}

#undef KELVORY_TRY

}  // namespace kelvory::FanCoreJSON
