/*
 * Produces the settings a simulated SMC is built with, either from one of three fixed machine
 * models or from a JSON section, and turns them back into JSON. Parsing starts from the struct's
 * defaults and overwrites what the section gives; helpers for fans, keys, types and temperatures
 * each return a value or an error text that names the field, and the first error ends the parse.
 * Some checks span several fields and run after the defaults are merged, so the order of the steps
 * in fromJSON matters. The fixed models are filled in directly and bypass those checks.
 */
#include "simmac/smc/SMCDeviceConfiguration.hpp"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kelvory::simmac {

using nlohmann::json;

namespace {

using Config = SMCDeviceConfiguration;

// Builds one control sensor per key. Both ends shift by the same offset, so the span between idle
// and full stays equal: with 44 and 96, the second key gets 44.7 and 96.7.
std::vector<Config::TemperatureKey> temperatures(std::initializer_list<const char*> keys, double idle, double full,
                                                 SMCDataType type = SMCDataType::flt) {
    std::vector<Config::TemperatureKey> out;
    double offset = 0;
    for (const char* key : keys) {
        // Neighbouring cores run a little apart, as real dies do.
        out.push_back({SMCKey(key), idle + offset, full + offset, type, true});
        // The remainder keeps the offset below 3.5 degrees however long the list is. Without it
        // the 19th key of the 14-inch laptop would sit 18 × 0.7 = 12.6 degrees above the first.
        offset = std::fmod(offset + 0.7, 3.5);
    }
    return out;
}

// Appends to the list it is given, so call it after temperatures() has been assigned, or the
// assignment drops these entries. They carry control = false, unlike the sensors temperatures()
// makes.
void addAmbient(std::vector<Config::TemperatureKey>& keys, SMCDataType type) {
    keys.push_back({SMCKey("TB0T"), 30, 38, type, false});
    keys.push_back({SMCKey("TW0P"), 38, 52, type, false});
    keys.push_back({SMCKey("Ts0P"), 29, 36, type, false});
}

// Reading helpers that say which field is wrong.
struct Reader {
    // A reference, not a copy: the JSON value must outlive the reader.
    const json& object;
    // Empty at the top level, so a field is reported as “load”; with “fans[0]” here, it is
    // reported as “fans[0].min”.
    std::string path;

    std::string at(const char* name) const { return path.empty() ? name : path + "." + name; }

    // Tells three cases apart: a missing field is a success holding nullopt, a usable one a
    // success holding the value, and anything else an error. A JSON null counts as present and is
    // refused. Integers are accepted and come back as double.
    std::expected<std::optional<double>, std::string> number(const char* name) const {
        auto it = object.find(name);
        if (it == object.end()) return std::nullopt;
        if (!it->is_number() || !std::isfinite(it->get<double>()))
            return std::unexpected(fmt::format("smc: “{}” must be a finite number", at(name)));
        return it->get<double>();
    }
    std::expected<std::optional<bool>, std::string> boolean(const char* name) const {
        auto it = object.find(name);
        if (it == object.end()) return std::nullopt;
        if (!it->is_boolean()) return std::unexpected(fmt::format("smc: “{}” must be true or false", at(name)));
        return it->get<bool>();
    }
    std::expected<std::optional<std::string>, std::string> text(const char* name) const {
        auto it = object.find(name);
        if (it == object.end()) return std::nullopt;
        if (!it->is_string()) return std::unexpected(fmt::format("smc: “{}” must be a text", at(name)));
        return it->get<std::string>();
    }
};

// Evaluates the expression once, returns its error from the enclosing function, or declares var
// with the result. It expands to several statements and two names, so it needs a braced scope and
// a var not yet used there. With the Reader methods var is still an optional, empty when the field
// is missing.
#define KV_TRY(var, expr)                                   \
    auto var##_r = (expr);                                  \
    if (!var##_r) return std::unexpected(var##_r.error()); \
    auto var = *var##_r

// A value that isn't a string and a string SMCKey::from refuses end in the same error.
std::expected<SMCKey, std::string> keyFrom(const json& value, const std::string& path) {
    if (value.is_string())
        if (auto key = SMCKey::from(value.get<std::string>())) return *key;
    return std::unexpected(fmt::format("smc: “{}” must be four printable ASCII characters", path));
}

// The fallback is returned without being checked against the allowed types, so callers must pass
// one that fits. A given text may match either of a type's two spellings, exactly; the error lists
// the description() form, which is also what toJSON writes.
std::expected<SMCDataType, std::string> typeFrom(const std::optional<std::string>& text, SMCDataType fallback,
                                                 std::initializer_list<SMCDataType> allowed, const std::string& path) {
    if (!text) return fallback;
    for (SMCDataType t : allowed)
        if (t.description() == *text || t.string() == *text) return t;
    std::string names;
    for (SMCDataType t : allowed) names += (names.empty() ? "" : ", ") + t.description();
    return std::unexpected(fmt::format("smc: “{}” must be one of {}", path, names));
}

std::expected<Config::Fan, std::string> fanFrom(const json& value, const std::string& path) {
    if (!value.is_object()) return std::unexpected(fmt::format("smc: “{}” must be an object", path));
    Reader r{value, path};
    Config::Fan fan;
    KV_TRY(min, r.number("min"));
    KV_TRY(max, r.number("max"));
    if (!min || !max) return std::unexpected(fmt::format("smc: “{}” needs “min” and “max”", path));
    fan.minimum = *min;
    fan.maximum = *max;
    // Equal limits pass, giving a fan with a single speed. These are the real limits, so they must
    // be in order even when the fan's keys are meant to claim something else.
    if (fan.minimum < 0 || fan.maximum < fan.minimum)
        return std::unexpected(fmt::format("smc: “{}” needs 0 ≤ min ≤ max (use “reportedLimits” for a fan "
                                           "whose keys lie)", path));
    KV_TRY(ratio, r.number("ratio"));
    // Without a ratio the fan keeps the struct's default.
    if (ratio) {
        if (*ratio <= 0) return std::unexpected(fmt::format("smc: “{}” must be above 0", r.at("ratio")));
        fan.ratio = *ratio;
    }
    KV_TRY(typeText, r.text("type"));
    KV_TRY(type, typeFrom(typeText, SMCDataType::flt, {SMCDataType::flt, SMCDataType::fpe2}, r.at("type")));
    fan.speedType = type;
    KV_TRY(targetKey, r.boolean("targetKey"));
    fan.hasTargetKey = targetKey.value_or(true);
    // The order of the two numbers is deliberately not checked: [6000, 0] is accepted, because
    // these are the limits the keys claim, not those the fan obeys.
    if (auto it = value.find("reportedLimits"); it != value.end()) {
        if (!it->is_array() || it->size() != 2 || !(*it)[0].is_number() || !(*it)[1].is_number())
            return std::unexpected(fmt::format("smc: “{}” must be [minimum, maximum]", r.at("reportedLimits")));
        fan.reportedMinimum = (*it)[0].get<double>();
        fan.reportedMaximum = (*it)[1].get<double>();
    }
    return fan;
}

std::expected<Config::TemperatureKey, std::string> temperatureFrom(const json& value, const std::string& path) {
    if (!value.is_object()) return std::unexpected(fmt::format("smc: “{}” must be an object", path));
    Reader r{value, path};
    auto keyIt = value.find("key");
    if (keyIt == value.end()) return std::unexpected(fmt::format("smc: “{}” needs a “key”", path));
    KV_TRY(key, keyFrom(*keyIt, r.at("key")));
    // The test is case-sensitive: “Tp01” passes and “tp01” does not.
    if (!key.string().starts_with("T"))
        return std::unexpected(fmt::format("smc: “{}” must be a temperature key (T…)", r.at("key")));
    Config::TemperatureKey t;
    t.key = key;
    KV_TRY(idle, r.number("idle"));
    KV_TRY(full, r.number("full"));
    t.idle = idle.value_or(40);
    // Falls back to idle, not to a fixed number, so idle must be settled first. A sensor given
    // just “idle”: 50 gets 50 at both ends and doesn't warm with load.
    t.full = full.value_or(t.idle);
    KV_TRY(typeText, r.text("type"));
    KV_TRY(type, typeFrom(typeText, SMCDataType::flt, {SMCDataType::flt, SMCDataType::sp78}, r.at("type")));
    t.type = type;
    KV_TRY(control, r.boolean("control"));
    t.control = control.value_or(true);
    return t;
}

}  // namespace

// Nothing validates a fixed model, so the rules of fromJSON must be kept by hand here: afterUnlock
// goes together with unlockKey = true, and fields left out keep the struct's defaults.
SMCDeviceConfiguration SMCDeviceConfiguration::laptop14() {
    Config c;
    c.modelIdentifier = "Mac16,8";
    c.appleSilicon = true;
    c.fans = {Fan{1200, 5800, 1.0}, Fan{1300, 6200, 1.08}};
    c.takeover = Takeover::afterUnlock;
    c.unlockSeconds = 3;
    c.unlockKey = true;
    c.unlockCleared = UnlockCleared::fansReturn;
    c.lowercaseModeKey = true;
    c.wishKeys = {SMCKey("mxF0"), SMCKey("voF0"), SMCKey("rtF0")};
    c.temperatureKeys = temperatures({"Tp01", "Tp09", "Tp0H", "Tp0P", "Tp0X", "Tp0e", "Tp1j", "Tp1t", "Tp1z", "Tp25",
                                      "Tp2B", "Tp2J", "Te05", "Te0S", "Tg05", "Tg0S", "Tg0Y", "Tg0k", "Tg0z"},
                                     44, 96);
    addAmbient(c.temperatureKeys, SMCDataType::flt);
    return c;
}

SMCDeviceConfiguration SMCDeviceConfiguration::desktop() {
    Config c;
    c.modelIdentifier = "Mac14,13";
    c.appleSilicon = true;
    c.fans = {Fan{1000, 3800, 1.0}};
    c.takeover = Takeover::immediate;
    // The key exists although takeover is immediate; fromJSON would leave it out for such a
    // machine unless told otherwise.
    c.unlockKey = true;
    c.wishKeys = {SMCKey("mxF0")};
    c.temperatureKeys = temperatures({"Tp01", "Tp05", "Tp09", "Tp0D", "Te05", "Tg0f", "Tg0j"}, 40, 88);
    c.temperatureKeys.push_back({SMCKey("TH0x"), 34, 48, SMCDataType::flt, false});
    // Must stay below the default automaticFullCelsius, which this model leaves unchanged.
    c.automaticStartCelsius = 65;
    return c;
}

// Fans use fpe2 and temperatures sp78, both fixed-point, where the other two models use flt. The
// ambient sensors are given the same type, so the temperature keys don't mix formats.
SMCDeviceConfiguration SMCDeviceConfiguration::intelLaptop() {
    Config c;
    c.modelIdentifier = "MacBookPro16,1";
    c.appleSilicon = false;
    c.fans = {Fan{2000, 5400, 1.0, SMCDataType::fpe2}, Fan{2000, 5800, 1.07, SMCDataType::fpe2}};
    c.takeover = Takeover::immediate;
    c.unlockKey = false;
    c.temperatureKeys = temperatures({"TC0P", "TC0D", "TC1C", "TC2C", "TC3C", "TC4C", "TG0P", "TG0D"}, 48, 99,
                                     SMCDataType::sp78);
    addAmbient(c.temperatureKeys, SMCDataType::sp78);
    c.automaticStartCelsius = 62;
    return c;
}

// Matches these short names exactly, not the model identifiers; “Mac16,8” gives nullopt.
std::optional<SMCDeviceConfiguration> SMCDeviceConfiguration::named(const std::string& name) {
    if (name == "laptop-14") return laptop14();
    if (name == "desktop") return desktop();
    if (name == "intel-laptop") return intelLaptop();
    return std::nullopt;
}

// Starts from the struct's defaults, not from a named model. Fields it doesn't know are ignored
// without an error, so a misspelt name leaves the default in place.
std::expected<SMCDeviceConfiguration, std::string> SMCDeviceConfiguration::fromJSON(const json& value) {
    if (!value.is_object()) return std::unexpected(std::string("smc: the section must be an object"));
    Reader r{value, ""};
    Config c;
    KV_TRY(model, r.text("modelIdentifier"));
    // Stays empty when the field is missing, and toJSON then leaves it out again.
    c.modelIdentifier = model;
    KV_TRY(appleSilicon, r.boolean("appleSilicon"));
    c.appleSilicon = appleSilicon;

    if (auto it = value.find("fans"); it != value.end()) {
        if (!it->is_array()) return std::unexpected(std::string("smc: “fans” must be a list"));
        if (it->size() > FanKey::maximumFanCount)
            return std::unexpected(std::string("smc: “fans” holds at most 10 fans (use “fanCount” to claim more)"));
        for (std::size_t i = 0; i < it->size(); ++i) {
            KV_TRY(fan, fanFrom((*it)[i], fmt::format("fans[{}]", i)));
            c.fans.push_back(fan);
        }
    }
    // Independent of the “fans” list and not compared with it, so a machine can claim more or
    // fewer fans than it has. The bounds are those of one unsigned byte; 3.0 is taken as 3, while
    // 2.5 is refused.
    KV_TRY(fanCount, r.number("fanCount"));
    if (fanCount) {
        if (*fanCount < 0 || *fanCount > 255 || *fanCount != std::floor(*fanCount))
            return std::unexpected(std::string("smc: “fanCount” must be a whole number from 0 to 255"));
        c.fanCount = static_cast<int>(*fanCount);
    }

    // The order of the object tests matters: contains() must precede operator[], which on a const
    // object requires the key to exist, and is_number() must precede get<double>(), which throws
    // on other types. A second member in the object is refused, while a wait of 0 seconds is
    // accepted.
    if (auto it = value.find("manualTakeover"); it != value.end()) {
        if (*it == "immediate") c.takeover = Takeover::immediate;
        else if (*it == "never") c.takeover = Takeover::never;
        else if (it->is_object() && it->size() == 1 && it->contains("afterUnlockSeconds") &&
                 (*it)["afterUnlockSeconds"].is_number() && (*it)["afterUnlockSeconds"].get<double>() >= 0 &&
                 std::isfinite((*it)["afterUnlockSeconds"].get<double>())) {
            c.takeover = Takeover::afterUnlock;
            c.unlockSeconds = (*it)["afterUnlockSeconds"].get<double>();
        } else {
            return std::unexpected(std::string(
                "smc: “manualTakeover” must be \"immediate\", \"never\" or {\"afterUnlockSeconds\": seconds}"));
        }
    }
    KV_TRY(unlockKey, r.boolean("unlockKey"));
    // Depends on takeover, so it has to be read after it: a missing field means true for
    // afterUnlock and false otherwise. The check below therefore fails just for an explicit false.
    c.unlockKey = unlockKey.value_or(c.takeover == Takeover::afterUnlock);
    if (c.takeover == Takeover::afterUnlock && !c.unlockKey)
        return std::unexpected(std::string("smc: a takeover after unlocking needs “unlockKey”"));
    KV_TRY(cleared, r.text("unlockCleared"));
    if (cleared) {
        if (*cleared == "nothing") c.unlockCleared = UnlockCleared::nothing;
        else if (*cleared == "fansReturn") c.unlockCleared = UnlockCleared::fansReturn;
        else return std::unexpected(std::string("smc: “unlockCleared” must be \"nothing\" or \"fansReturn\""));
    }
    KV_TRY(lowercase, r.boolean("lowercaseModeKey"));
    c.lowercaseModeKey = lowercase.value_or(false);

    // Order and repeats are kept as given. An error names the position, such as “wishKeys[1]”.
    if (auto it = value.find("wishKeys"); it != value.end()) {
        if (!it->is_array()) return std::unexpected(std::string("smc: “wishKeys” must be a list"));
        for (std::size_t i = 0; i < it->size(); ++i) {
            KV_TRY(key, keyFrom((*it)[i], fmt::format("wishKeys[{}]", i)));
            c.wishKeys.push_back(key);
        }
    }
    if (auto it = value.find("temperatureKeys"); it != value.end()) {
        if (!it->is_array()) return std::unexpected(std::string("smc: “temperatureKeys” must be a list"));
        for (std::size_t i = 0; i < it->size(); ++i) {
            KV_TRY(t, temperatureFrom((*it)[i], fmt::format("temperatureKeys[{}]", i)));
            c.temperatureKeys.push_back(t);
        }
    }
    if (auto it = value.find("automatic"); it != value.end()) {
        if (!it->is_object()) return std::unexpected(std::string("smc: “automatic” must be an object"));
        Reader a{*it, "automatic"};
        KV_TRY(start, a.number("startCelsius"));
        KV_TRY(full, a.number("fullCelsius"));
        // Each bound falls back on its own, so one can be given without the other.
        c.automaticStartCelsius = start.value_or(c.automaticStartCelsius);
        c.automaticFullCelsius = full.value_or(c.automaticFullCelsius);
    }
    // Stands outside the block above so that it sees the merged values: a “startCelsius” given
    // alone is still refused if it reaches the default full temperature. Equality fails too, which
    // keeps the span between them above zero.
    if (c.automaticFullCelsius <= c.automaticStartCelsius)
        return std::unexpected(std::string("smc: “automatic.fullCelsius” must lie above “startCelsius”"));
    KV_TRY(ramp, r.number("rampRPMPerSecond"));
    c.rampRPMPerSecond = ramp.value_or(c.rampRPMPerSecond);
    // This comparison would let NaN through; it can rely on number() having refused non-finite
    // values.
    if (c.rampRPMPerSecond <= 0) return std::unexpected(std::string("smc: “rampRPMPerSecond” must be above 0"));
    KV_TRY(seconds, r.number("temperatureSeconds"));
    c.temperatureSeconds = seconds.value_or(c.temperatureSeconds);
    if (c.temperatureSeconds <= 0) return std::unexpected(std::string("smc: “temperatureSeconds” must be above 0"));
    KV_TRY(load, r.number("load"));
    c.load = load.value_or(c.load);
    // Both ends are valid loads: 0 is idle and 1 is full.
    if (c.load < 0 || c.load > 1) return std::unexpected(std::string("smc: “load” must lie in 0…1"));
    return c;
}

// Uses the field names and spellings fromJSON reads. Empty optionals are left out instead of
// written as null, which the readers would refuse.
json SMCDeviceConfiguration::toJSON() const {
    json out = json::object();
    if (modelIdentifier) out["modelIdentifier"] = *modelIdentifier;
    if (appleSilicon) out["appleSilicon"] = *appleSilicon;
    // Set before the loop so that a machine without fans still writes an empty list instead of no
    // field.
    out["fans"] = json::array();
    for (const auto& fan : fans) {
        json f = {{"min", fan.minimum}, {"max", fan.maximum}, {"ratio", fan.ratio},
                  {"type", fan.speedType.description()}, {"targetKey", fan.hasTargetKey}};
        // The JSON form needs both numbers, so a missing one is filled from the real limit: a 1200
        // to 5800 fan with just a reported maximum of 0 writes [1200, 0], and reading that back
        // sets both.
        if (fan.reportedMinimum || fan.reportedMaximum)
            f["reportedLimits"] = {fan.reportedMinimum.value_or(fan.minimum), fan.reportedMaximum.value_or(fan.maximum)};
        out["fans"].push_back(f);
    }
    if (fanCount) out["fanCount"] = *fanCount;
    switch (takeover) {
    case Takeover::immediate: out["manualTakeover"] = "immediate"; break;
    case Takeover::never: out["manualTakeover"] = "never"; break;
    // The wait is written for this case alone; with the other two, a changed unlockSeconds is lost
    // and reads back as the default.
    case Takeover::afterUnlock: out["manualTakeover"] = {{"afterUnlockSeconds", unlockSeconds}}; break;
    }
    out["unlockKey"] = unlockKey;
    out["unlockCleared"] = unlockCleared == UnlockCleared::fansReturn ? "fansReturn" : "nothing";
    out["lowercaseModeKey"] = lowercaseModeKey;
    out["wishKeys"] = json::array();
    for (SMCKey key : wishKeys) out["wishKeys"].push_back(key.string());
    out["temperatureKeys"] = json::array();
    for (const auto& t : temperatureKeys)
        out["temperatureKeys"].push_back({{"key", t.key.string()}, {"idle", t.idle}, {"full", t.full},
                                          {"type", t.type.description()}, {"control", t.control}});
    out["automatic"] = {{"startCelsius", automaticStartCelsius}, {"fullCelsius", automaticFullCelsius}};
    out["rampRPMPerSecond"] = rampRPMPerSecond;
    out["temperatureSeconds"] = temperatureSeconds;
    out["load"] = load;
    return out;
}

}  // namespace kelvory::simmac
