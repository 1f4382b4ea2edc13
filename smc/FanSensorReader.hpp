#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "smc/FanLimits.hpp"
#include "smc/SMCConnection.hpp"
#include "smc/SensorCatalog.hpp"

namespace kelvory {

// Facts about the Mac that come from the platform (the simulated Mac), not from the build machine.
struct HostFacts {
    // The raw "hw.model" sysctl value, trailing zero byte included; none when it can't be read.
    std::optional<std::string> hwModel;
    bool isAppleSilicon = false;
    std::string osVersion;
};

// Reads fans and temperatures through one connection; only reads, never fails.
class FanSensorReader {
public:
    FanSensorReader(std::shared_ptr<SMCConnection> smc, const HostFacts& host);

    // The model text: bytes before the first zero, repaired as UTF-8; "unknown" when unreadable.
    static std::string hardwareModel(const HostFacts& host);

    const std::string& model() const { return model_; }
    bool isAppleSilicon() const { return isAppleSilicon_; }

    // One reading per fan in index order, at most 10. The fan count is read once per reader.
    std::vector<FanReading> readFans();
    std::optional<std::uint8_t> readUnlockFlag();
    SensorCatalog discoverSensors();
    // Decoded values of the keys that could be read; no range check.
    TemperatureMap readTemperatures(const std::vector<SMCKey>& keys);

    // The fans, the temperatures of `keys` and the unlock flag, as the three reads above give
    // them, read together: once the fan count and the keys' information are known, one
    // exchange with the driver (a key the SMC lacks is asked for again every 30th sample).
    struct Sample {
        std::vector<FanReading> fans;
        TemperatureMap temperatures;
        std::optional<std::uint8_t> unlockFlag;
    };
    Sample readSample(const std::vector<SMCKey>& keys);

private:
    FanReading readFan(int index);

    std::shared_ptr<SMCConnection> smc_;
    std::string model_;
    bool isAppleSilicon_;
    int fanCount();

    std::optional<int> fanCount_;
    std::vector<std::optional<SMCKey>> modeKeys_;  // per fan, the mode key that answered last
    // Keys the SMC said it doesn't have → samples left before a sample asks again.
    static constexpr int absentKeyRecheck = 30;
    std::map<SMCKey, int> absentKeys_;
};

}  // namespace kelvory
