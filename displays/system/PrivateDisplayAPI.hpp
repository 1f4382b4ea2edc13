#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/private/DisplayCalls.hpp"
#include "platform/private/DynamicLoader.hpp"

namespace kelvory {

class DisplayConfiguration;

// The private display calls, looked up at run time by library path and symbol name. Each
// entry is resolved on its first use, exactly once (a failed resolution is kept and never
// retried); without an entry only the features that need it go away. Safe from any thread.
class PrivateDisplayAPI {
public:
    static constexpr const char* ioKitPath = "/System/Library/Frameworks/IOKit.framework/IOKit";
    static constexpr const char* coreDisplayPath = "/System/Library/Frameworks/CoreDisplay.framework/CoreDisplay";
    static constexpr const char* displayServicesPath = "/System/Library/PrivateFrameworks/DisplayServices.framework/DisplayServices";
    static constexpr const char* skyLightPath = "/System/Library/PrivateFrameworks/SkyLight.framework/SkyLight";

    struct AVService {
        AVServiceCreateWithServiceCall create;
        AVServiceReadI2CCall readI2C;
        AVServiceWriteI2CCall writeI2C;
        AVServiceReleaseCall release;
    };
    struct HDRQueries {
        DisplayBooleanQueryCall isHDRSupported;
        DisplayBooleanQueryCall isHDREnabled;
    };

    explicit PrivateDisplayAPI(std::shared_ptr<DynamicLoader> loader);

    const std::optional<AVService>& avService();
    const std::optional<DisplayCreateInfoDictionaryCall>& createInfoDictionary();
    const std::optional<DisplayGetBrightnessCall>& getBrightness();
    const std::optional<HDRQueries>& hdrQueries();

    // dlopen with lazy binding, then dlsym; none when either fails.
    std::optional<PrivateFunction> resolve(const std::string& path, const std::string& symbol);

    // The display's CoreDisplay info dictionary, when it is a dictionary.
    std::optional<PropertyList> infoDictionary(std::uint32_t displayID);
    // Whether macOS controls this display's brightness itself.
    bool hasNativeBrightness(std::uint32_t displayID, DisplayConfiguration& displays);

private:
    std::optional<PrivateLibrary> open(const std::string& path);

    std::shared_ptr<DynamicLoader> loader_;
    std::once_flag avOnce_, infoOnce_, brightnessOnce_, hdrOnce_;
    std::optional<AVService> avService_;
    std::optional<DisplayCreateInfoDictionaryCall> createInfoDictionary_;
    std::optional<DisplayGetBrightnessCall> getBrightness_;
    std::optional<HDRQueries> hdrQueries_;
};

}  // namespace kelvory
