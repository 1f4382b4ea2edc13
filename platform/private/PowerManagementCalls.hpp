#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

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

}  // namespace kelvory
