#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/foundation/PropertyList.hpp"
#include "platform/private/DynamicLoader.hpp"

namespace kelvory {

// IOPMSetSystemPowerSetting in its C signature: (key, CF value) → IOReturn, 0 when the
// system took the value.
using SetSystemPowerSetting = std::function<std::int32_t(const std::string& key, const PropertyList& value)>;

// IOPMCopySystemPowerSettings: () → the system's power settings (a dictionary, as far as
// the system keeps its word), or nothing. The caller owns the copy.
using CopySystemPowerSettings = std::function<std::optional<PropertyList>()>;

// The entry points wrapped around functions that dlsym found under those two names.
// A call that cannot reach the system returns kIOReturnIPCError, or nothing for a copy.
SetSystemPowerSetting setSystemPowerSettingEntry(PrivateFunction function);
CopySystemPowerSettings copySystemPowerSettingsEntry(PrivateFunction function);

// The wire form of the calls' values (simmac's replies are read with these): a CF value as
// JSON, and back; none for what no CF container holds.
nlohmann::json powerSettingJSON(const PropertyList& value);
std::optional<PropertyList> powerSettingFromJSON(const nlohmann::json& value);
// A copy call's reply: the settings, or nothing.
std::optional<PropertyList> decodePowerSettingsReply(const nlohmann::json& reply);

}  // namespace kelvory
