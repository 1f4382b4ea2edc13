#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "smc/SMCKey.hpp"

namespace kelvory::simmac {

// What one simulated Mac's SMC holds and how its fans and sensors behave: the "smc"
// section of a machine profile.
//
// JSON form (every field optional unless noted):
// {
//   "modelIdentifier": "Mac16,8", "appleSilicon": true,
//   "fans": [{"min": 1200, "max": 5800,              (required)
//             "ratio": 1.08,                         automatic target relative to fan 0's
//             "type": "flt" | "fpe2",                speed keys' data type
//             "targetKey": true,                     false: the fan has no F<i>Tg
//             "reportedLimits": [0, 0]}],            what F<i>Mn/F<i>Mx say instead of min/max
//   "fanCount": 12,                                  what "FNum" says instead of the number of fans
//   "manualTakeover": "immediate" | "never" | {"afterUnlockSeconds": 3},
//   "unlockKey": true,                               the SMC has "Ftst"
//   "unlockCleared": "nothing" | "fansReturn",       clearing "Ftst" while a fan is manual
//   "lowercaseModeKey": true,                        F<i>md mirrors F<i>Md
//   "wishKeys": ["mxF0", "voF0", "rtF0"],            where fan 0's automatic target is published
//   "temperatureKeys": [{"key": "Tp01", "idle": 42, "full": 96,
//                        "type": "flt" | "sp78", "control": true}],
//   "automatic": {"startCelsius": 60, "fullCelsius": 95},
//   "rampRPMPerSecond": 1000,                        how fast a fan's speed follows its target
//   "temperatureSeconds": 6,                         time constant of the temperatures
//   "load": 0.1                                      0 idle ... 1 full
// }
struct SMCDeviceConfiguration {
    enum class Takeover { immediate, afterUnlock, never };
    enum class UnlockCleared { nothing, fansReturn };

    struct Fan {
        double minimum = 1200;
        double maximum = 5800;
        double ratio = 1.0;
        SMCDataType speedType = SMCDataType::flt;
        bool hasTargetKey = true;
        std::optional<double> reportedMinimum;
        std::optional<double> reportedMaximum;
    };

    struct TemperatureKey {
        SMCKey key{"TB0T"};
        double idle = 35;  // °C at load 0
        double full = 45;  // °C at load 1
        SMCDataType type = SMCDataType::flt;
        bool control = true;  // counts for macOS's automatic fan control
    };

    std::optional<std::string> modelIdentifier;
    std::optional<bool> appleSilicon;
    std::vector<Fan> fans;
    std::optional<int> fanCount;
    Takeover takeover = Takeover::immediate;
    double unlockSeconds = 0;
    bool unlockKey = false;
    UnlockCleared unlockCleared = UnlockCleared::nothing;
    bool lowercaseModeKey = false;
    std::vector<SMCKey> wishKeys;
    std::vector<TemperatureKey> temperatureKeys;
    double automaticStartCelsius = 60;
    double automaticFullCelsius = 95;
    double rampRPMPerSecond = 1000;
    double temperatureSeconds = 6;
    double load = 0.1;

    // A 14-inch Apple-silicon laptop ("Mac16,8"): two fans, the die keys of its sensor
    // profile, "Ftst" with a 3-second unlock, lower-case mode keys and the wish keys.
    static SMCDeviceConfiguration laptop14();
    // A desktop with one fan that macOS hands over at once.
    static SMCDeviceConfiguration desktop();
    // An Intel laptop: "TC*"/"TG*" keys in "sp78", "fpe2" speeds, no "Ftst".
    static SMCDeviceConfiguration intelLaptop();
    // By name: "laptop-14", "desktop", "intel-laptop".
    static std::optional<SMCDeviceConfiguration> named(const std::string& name);

    // The profile's "smc" section; the error names the field at fault.
    static std::expected<SMCDeviceConfiguration, std::string> fromJSON(const nlohmann::json& json);
    nlohmann::json toJSON() const;
};

}  // namespace kelvory::simmac
