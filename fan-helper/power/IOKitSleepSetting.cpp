/*
 * Reads and sets the system's sleep-disabled flag through two IOKit functions found at run time.
 * The lookup happens once in open, and the entries it finds are kept for the object's life. A
 * missing function shows up only when its operation is called, as a failure with text.
 */
#include "fan-helper/power/IOKitSleepSetting.hpp"

#include <fmt/core.h>

#include "platform/private/PowerManagementCalls.hpp"

namespace kelvory {

std::shared_ptr<IOKitSleepSetting> IOKitSleepSetting::open(DynamicLoader& loader) {
    std::optional<SetEntry> set;
    std::optional<CopyEntry> copy;
    if (auto library = loader.open(libraryPath, RTLD_NOW | RTLD_LOCAL)) {
        if (auto function = library->symbol(setSymbol)) set = setSystemPowerSettingEntry(*function);
        if (auto function = library->symbol(copySymbol)) copy = copySystemPowerSettingsEntry(*function);
    }
    return std::make_shared<IOKitSleepSetting>(std::move(set), std::move(copy));
}

std::expected<bool, SleepSettingFailure> IOKitSleepSetting::readSleepDisabled() {
    if (!copy_) return std::unexpected(SleepSettingFailure{"IOPMCopySystemPowerSettings isn't available"});
    auto settings = (*copy_)();
    // Points into settings, which must therefore outlive every use of the dictionary and the value
    // found in it.
    const auto* dictionary = settings ? std::get_if<PropertyList::Dictionary>(&settings->value()) : nullptr;
    if (!dictionary) return std::unexpected(SleepSettingFailure{"IOPMCopySystemPowerSettings returned nothing"});
    const auto* value = dictionary->find(key);
    // An absent key means the flag was never set, so it reads as off and not as a failure.
    if (!value) return false;
    if (const auto* flag = std::get_if<bool>(&value->value())) return *flag;
    // A number counts only when it is exactly 0 or 1; anything else reads as off.
    if (const auto* whole = std::get_if<std::int64_t>(&value->value()); whole && (*whole == 0 || *whole == 1)) return *whole == 1;
    if (const auto* real = std::get_if<double>(&value->value()); real && (*real == 0 || *real == 1)) return *real == 1;
    return false;
}

std::expected<void, SleepSettingFailure> IOKitSleepSetting::setSleepDisabled(bool on) {
    if (!set_) return std::unexpected(SleepSettingFailure{"IOPMSetSystemPowerSetting isn't available"});
    const std::int32_t result = (*set_)(key, PropertyList(on));
    if (result == 0) return {};
    // IOReturn codes are usually known in hex, and the unsigned cast keeps the sign out:
    // -536870207 prints as 0xE00002C1.
    return std::unexpected(
        SleepSettingFailure{fmt::format("IOPMSetSystemPowerSetting returned 0x{:08X}", static_cast<std::uint32_t>(result))});
}

}  // namespace kelvory
