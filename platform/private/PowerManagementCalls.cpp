/*
 * Converts power settings between property lists and JSON, and wraps the set and copy functions in
 * typed closures. Setting a value encodes it, makes the call and reduces the reply to a 32-bit
 * status; copying makes a call without arguments and decodes the "settings" member of the reply.
 */
#include "platform/private/PowerManagementCalls.hpp"

#include <nlohmann/json.hpp>

namespace kelvory {

using nlohmann::json;

namespace {

// kIOReturnIPCError: the power calls could not reach the system.
constexpr std::int32_t kPowerCallIPCError = static_cast<std::int32_t>(0xE00002BFu);

}  // namespace

// Takes the first accessor that yields a value and recurses into arrays and dictionaries, so
// nesting is kept. An item without a JSON form becomes null instead of being left out: an array of
// 1, a date and 2 becomes [1, null, 2], and later items keep their positions.
json powerSettingJSON(const PropertyList& value) {
    if (const auto* b = value.boolean()) return *b;
    if (const auto* i = value.integer()) return *i;
    if (const auto* d = value.real()) return *d;
    if (const auto* s = value.string()) return *s;
    if (const auto* a = value.array()) {
        json array = json::array();
        for (const auto& item : *a) array.push_back(powerSettingJSON(item));
        return array;
    }
    if (const auto* d = value.dictionary()) {
        json object = json::object();
        for (const auto& [key, item] : *d) object[key] = powerSettingJSON(item);
        return object;
    }
    return nullptr;  // dates and data: no power setting takes them
}

std::optional<PropertyList> powerSettingFromJSON(const json& value) { return propertyListFromJSON(value); }

// Empty when the reply is no object, has no "settings" or holds a value that doesn't convert. The
// type isn't checked, so the result need not be a dictionary.
std::optional<PropertyList> decodePowerSettingsReply(const json& reply) {
    if (!reply.is_object()) return std::nullopt;
    const auto settings = reply.find("settings");
    return settings == reply.end() ? std::nullopt : powerSettingFromJSON(*settings);
}

SetSystemPowerSetting setSystemPowerSettingEntry(PrivateFunction function) {
    return [function = std::move(function)](const std::string& key, const PropertyList& value) -> std::int32_t {
        const auto reply = function.call({{"key", key}, {"value", powerSettingJSON(value)}});
        if (!reply) return kPowerCallIPCError;
        // A reply that isn't an object takes the same path as a missing status, so one test covers
        // both.
        const auto status = reply->is_object() ? reply->find("status") : reply->end();
        if (status == reply->end() || !status->is_number_integer()) return kPowerCallIPCError;
        const auto code = status->get<std::int64_t>();
        if (code < INT32_MIN || code > static_cast<std::int64_t>(UINT32_MAX)) return kPowerCallIPCError;
        // Going through `uint32_t` keeps the bit pattern, so 4294967295 and -1 both return -1.
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(code));
    };
}

CopySystemPowerSettings copySystemPowerSettingsEntry(PrivateFunction function) {
    return [function = std::move(function)]() -> std::optional<PropertyList> {
        const auto reply = function.call(json::object());
        // A failed call and an unusable reply look the same to the caller.
        return reply ? decodePowerSettingsReply(*reply) : std::nullopt;
    };
}

}  // namespace kelvory
