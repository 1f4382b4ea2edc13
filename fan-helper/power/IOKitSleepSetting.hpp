#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "fan-helper/client/SleepPowerSetting.hpp"
#include "platform/foundation/PropertyList.hpp"
#include "platform/private/DynamicLoader.hpp"

namespace kelvory {

// "SleepDisabled" through IOKit's two power-setting calls, looked up at run time: a Mac
// without one of them fails that operation with its "isn't available" text.
class IOKitSleepSetting final : public SleepPowerSetting {
public:
    static constexpr const char* libraryPath = "/System/Library/Frameworks/IOKit.framework/IOKit";
    static constexpr const char* setSymbol = "IOPMSetSystemPowerSetting";
    static constexpr const char* copySymbol = "IOPMCopySystemPowerSettings";
    static constexpr const char* key = "SleepDisabled";

    // IOPMSetSystemPowerSetting (key, value) → IOReturn; IOPMCopySystemPowerSettings () → the
    // settings or nothing.
    using SetEntry = std::function<std::int32_t(const std::string& key, const PropertyList& value)>;
    using CopyEntry = std::function<std::optional<PropertyList>()>;

    IOKitSleepSetting(std::optional<SetEntry> set, std::optional<CopyEntry> copy)
        : set_(std::move(set)), copy_(std::move(copy)) {}

    // Opens the library (now-binding, local visibility) and looks up the two entry points; a
    // library that can't be opened leaves both absent, a missing symbol its own. Reports nothing.
    static std::shared_ptr<IOKitSleepSetting> open(DynamicLoader& loader);

    std::expected<bool, SleepSettingFailure> readSleepDisabled() override;
    std::expected<void, SleepSettingFailure> setSleepDisabled(bool on) override;

private:
    std::optional<SetEntry> set_;
    std::optional<CopyEntry> copy_;
};

}  // namespace kelvory
