#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace kelvory::simmac {

class PrivateSymbols;

// The system power settings that IOPMSetSystemPowerSetting writes and
// IOPMCopySystemPowerSettings copies out, with "SleepDisabled" among them. The calls can be
// made to misbehave one way at a time, so the callers' handling of each failure can be seen.
class PowerSettings {
public:
    enum class Fault {
        none,
        setFails,        // the write returns `failStatus` and changes nothing
        setNotKept,      // the write returns 0 and changes nothing
        readFails,       // the copy returns nothing
        keyMissing,      // the copy has no "SleepDisabled"
        numberValue,     // the copy holds "SleepDisabled" as the number 0 or 1
        notDictionary,   // the copy is an array, not a dictionary
    };

    PowerSettings();

    bool sleepDisabled() const;
    void setSleepDisabled(bool on);
    Fault fault() const { return fault_; }
    void setFault(Fault fault, std::int32_t failStatus = kNotPrivileged);

    // A profile's "powerSettings" section: the initial settings, as {"SleepDisabled": true}.
    // Throws RequestError on a section that is not a dictionary.
    void configure(const nlohmann::json& section);

    // Carries out the two power-management functions from now on.
    void install(PrivateSymbols& symbols);

    // IOPMSetSystemPowerSetting: the status it returns.
    std::int32_t set(const std::string& key, const nlohmann::json& value);
    // IOPMCopySystemPowerSettings: the copy, or null for nothing.
    nlohmann::json copy() const;

    // The ops power.settings (show) and power.settings.set ({"SleepDisabled": bool},
    // {"fault": name, "status": n}); handled is false for other ops.
    nlohmann::json handle(const std::string& op, const nlohmann::json& request, bool& handled);
    nlohmann::json toJSON() const;

    static const char* faultName(Fault fault);
    static bool faultNamed(const std::string& name, Fault& fault);

    static constexpr std::int32_t kNotPrivileged = static_cast<std::int32_t>(0xE00002C1u);  // kIOReturnNotPrivileged
    static constexpr std::int32_t kBadArgument = static_cast<std::int32_t>(0xE00002C2u);    // kIOReturnBadArgument

private:
    nlohmann::json settings_;  // the settings dictionary as the system keeps it
    Fault fault_ = Fault::none;
    std::int32_t failStatus_ = kNotPrivileged;
};

}  // namespace kelvory::simmac
