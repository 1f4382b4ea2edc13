/*
 * Wraps looked-up private functions in typed closures. Each entry function moves a
 * `PrivateFunction` into a lambda that packs its arguments into a JSON object, makes one call and
 * checks the reply's shape before converting anything. A failed call or malformed reply becomes an
 * empty optional, an IPC error status or false, depending on the signature. AV service handles
 * come from the create closure, go into the I2C closures and end in the release closure, which
 * must reach the same machine that made them.
 */
#include "platform/private/DisplayCalls.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/foundation/Base64.hpp"
#include "platform/private/PowerManagementCalls.hpp"

namespace kelvory {

using nlohmann::json;

namespace {

// The value doesn't fit a positive `int32_t`, so the cast makes it negative: 0xE00002BF is
// 3758097087 unsigned and -536870209 as returned here.
constexpr std::int32_t kIOReturnIPCError = static_cast<std::int32_t>(0xE00002BFu);

// Accepts a 32-bit status written either signed or unsigned, since JSON numbers carry no width.
// Both 3758097087 and -536870209 come out as -536870209. A number outside both ranges, such as
// 4294967296, gives no status instead of being cut down to 0, which would read as success.
std::optional<std::int32_t> statusOf(const json& reply) {
    if (!reply.is_object()) return std::nullopt;
    auto status = reply.find("status");
    if (status == reply.end() || !status->is_number_integer()) return std::nullopt;
    const auto code = status->get<std::int64_t>();
    if (code < INT32_MIN || code > static_cast<std::int64_t>(UINT32_MAX)) return std::nullopt;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(code));
}

}  // namespace

AVServiceCreateWithServiceCall avServiceCreateWithServiceEntry(PrivateFunction function) {
    return [function = std::move(function)](std::uint64_t serviceRegistryID) -> std::optional<AVServiceObject> {
        const auto reply = function.call({{"service", serviceRegistryID}});
        if (!reply || !reply->is_object()) return std::nullopt;
        auto service = reply->find("avService");
        // nlohmann keeps signed and unsigned integers apart, so a negative handle is refused here.
        // So is a positive one that was stored from a signed integer; parsed text gives unsigned
        // for any non-negative number.
        if (service == reply->end() || !service->is_number_unsigned()) return std::nullopt;
        return AVServiceObject{service->get<std::uint64_t>()};
    };
}

// Release is an operation of the machine itself, not a looked-up symbol, so the closure keeps only
// the machine pointer from `create` and shares its ownership. The answer is dropped because the
// signature has no way to report it.
AVServiceReleaseCall avServiceRelease(const PrivateFunction& create) {
    return [machine = create.machine()](AVServiceObject service) {
        if (machine) (void)machine->request({{"op", "display.avService.release"}, {"avService", service.handle}});
    };
}

AVServiceReadI2CCall avServiceReadI2CEntry(PrivateFunction function) {
    return [function = std::move(function)](AVServiceObject service, std::uint32_t chip, std::uint32_t data, std::uint8_t* buffer,
                                            std::uint32_t length) -> std::int32_t {
        const auto reply = function.call({{"avService", service.handle}, {"chipAddress", chip}, {"dataAddress", data}, {"count", length}});
        if (!reply) return kIOReturnIPCError;
        // Checked before the buffer is touched: `statusOf` also proves that the reply is an
        // object, which the lookup of "bytes" relies on. After that, bytes are copied even when
        // the status is non-zero. `buffer` must have room for `length` bytes; if 128 are asked for
        // and 100 arrive, the last 28 keep their old contents.
        const auto status = statusOf(*reply);
        if (!status) return kIOReturnIPCError;
        // Whatever the bus filled, never more than the buffer holds.
        if (auto bytes = reply->find("bytes"); bytes != reply->end() && bytes->is_string())
            if (auto decoded = base64Decoded(bytes->get<std::string>()))
                std::memcpy(buffer, decoded->data(), std::min<std::size_t>(decoded->size(), length));
        return *status;
    };
}

AVServiceWriteI2CCall avServiceWriteI2CEntry(PrivateFunction function) {
    return [function = std::move(function)](AVServiceObject service, std::uint32_t chip, std::uint32_t data, const std::uint8_t* buffer,
                                            std::uint32_t length) -> std::int32_t {
        // The span only views the caller's buffer, but encoding copies its contents into the
        // request, so the buffer need not outlive this call.
        const auto reply = function.call({{"avService", service.handle}, {"chipAddress", chip}, {"dataAddress", data},
                                          {"bytes", base64Encoded(std::span<const std::uint8_t>(buffer, length))}});
        if (!reply) return kIOReturnIPCError;
        return statusOf(*reply).value_or(kIOReturnIPCError);
    };
}

DisplayCreateInfoDictionaryCall displayCreateInfoDictionaryEntry(PrivateFunction function) {
    return [function = std::move(function)](std::uint32_t displayID) -> std::optional<PropertyList> {
        const auto reply = function.call({{"displayID", displayID}});
        if (!reply || !reply->is_object()) return std::nullopt;
        auto info = reply->find("info");
        // A JSON null counts as no dictionary, just like a missing key. Any other value goes to
        // the converter, so the caller still has to check that it got a dictionary.
        if (info == reply->end() || info->is_null()) return std::nullopt;
        return powerSettingFromJSON(*info);
    };
}

DisplayGetBrightnessCall displayGetBrightnessEntry(PrivateFunction function) {
    return [function = std::move(function)](std::uint32_t displayID, float* brightness) -> std::int32_t {
        const auto reply = function.call({{"displayID", displayID}});
        if (!reply) return kIOReturnIPCError;
        const auto status = statusOf(*reply);
        if (!status) return kIOReturnIPCError;
        // A null `brightness` skips the write but still returns the status. A zero status alone
        // doesn't prove that the float was written, because the value may be missing or out of
        // range.
        if (auto value = reply->find("value"); value != reply->end() && value->is_number() && brightness) {
            const double v = value->get<double>();
            // Converting a double beyond float's range is undefined behaviour, so 1e39 is dropped
            // here (the largest float is about 3.4e38) and the caller's float stays as it was.
            if (std::isfinite(v) && std::fabs(v) <= std::numeric_limits<float>::max()) *brightness = static_cast<float>(v);
        }
        return *status;
    };
}

// False stands for both "no" and "no usable answer", and callers can't tell them apart. Only a
// JSON boolean counts: a result of 1 or "true" gives false.
DisplayBooleanQueryCall displayBooleanQueryEntry(PrivateFunction function) {
    return [function = std::move(function)](std::uint32_t displayID) {
        const auto reply = function.call({{"displayID", displayID}});
        if (!reply || !reply->is_object()) return false;
        auto result = reply->find("result");
        return result != reply->end() && result->is_boolean() && result->get<bool>();
    };
}

}  // namespace kelvory
