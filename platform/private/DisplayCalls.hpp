#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "platform/foundation/PropertyList.hpp"
#include "platform/private/DynamicLoader.hpp"

namespace kelvory {

// An AV service object that IOAVServiceCreateWithService made (a CF object the caller owns).
struct AVServiceObject {
    std::uint64_t handle = 0;
};

// The private display calls in their C signatures. The registry service object is passed as
// the registry entry ID it stands for. A call that cannot reach the system fails: null, a
// non-zero status (kIOReturnIPCError), false.
using AVServiceCreateWithServiceCall = std::function<std::optional<AVServiceObject>(std::uint64_t serviceRegistryID)>;
using AVServiceReadI2CCall = std::function<std::int32_t(AVServiceObject service, std::uint32_t chipAddress,
                                                        std::uint32_t dataAddress, std::uint8_t* buffer, std::uint32_t length)>;
using AVServiceWriteI2CCall = std::function<std::int32_t(AVServiceObject service, std::uint32_t chipAddress,
                                                         std::uint32_t dataAddress, const std::uint8_t* buffer, std::uint32_t length)>;
// CFRelease of an AV service object the caller owns; the object is gone afterwards.
using AVServiceReleaseCall = std::function<void(AVServiceObject service)>;
// The dictionary the caller owns, as a CF value of whatever type came back, or null.
using DisplayCreateInfoDictionaryCall = std::function<std::optional<PropertyList>(std::uint32_t displayID)>;
// Writes the float only when the system answers with a value.
using DisplayGetBrightnessCall = std::function<std::int32_t(std::uint32_t displayID, float* brightness)>;
using DisplayBooleanQueryCall = std::function<bool(std::uint32_t displayID)>;

AVServiceCreateWithServiceCall avServiceCreateWithServiceEntry(PrivateFunction function);
AVServiceReadI2CCall avServiceReadI2CEntry(PrivateFunction function);
AVServiceWriteI2CCall avServiceWriteI2CEntry(PrivateFunction function);
// Releases objects that `create` made, on the system `create` reached.
AVServiceReleaseCall avServiceRelease(const PrivateFunction& create);
DisplayCreateInfoDictionaryCall displayCreateInfoDictionaryEntry(PrivateFunction function);
DisplayGetBrightnessCall displayGetBrightnessEntry(PrivateFunction function);
DisplayBooleanQueryCall displayBooleanQueryEntry(PrivateFunction function);

}  // namespace kelvory
