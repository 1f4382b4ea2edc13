#pragma once

#include <expected>
#include <string>

namespace kelvory {

// Why "SleepDisabled" couldn't be read or written; the text is quoted in log lines and replies.
struct SleepSettingFailure {
    std::string description;
    bool operator==(const SleepSettingFailure&) const = default;
};

// The system power setting "SleepDisabled", as the sleep keeper reaches it.
class SleepPowerSetting {
public:
    virtual ~SleepPowerSetting() = default;
    virtual std::expected<bool, SleepSettingFailure> readSleepDisabled() = 0;
    virtual std::expected<void, SleepSettingFailure> setSleepDisabled(bool on) = 0;
};

}  // namespace kelvory
