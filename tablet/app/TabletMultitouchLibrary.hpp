#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "tablet/pipeline/Rect2.hpp"

namespace kelvory {

// MultitouchSupport's functions bound over the default multitouch device. Only a binding
// that found every required function and a device exists; the optional ones show as an
// absent surface size or device identifier.
class TabletMultitouchLibrary {
public:
    // (records, count, timestamp in seconds, frame number), on the framework's own thread.
    using ContactFrameCallback = std::function<void(const void* records, int count, double timestamp, std::int32_t frame)>;

    virtual ~TabletMultitouchLibrary() = default;

    // MTDeviceStart(device, 0): 0 on success.
    virtual std::int32_t start() = 0;
    virtual void stop() = 0;
    virtual void registerCallback(ContactFrameCallback callback) = 0;
    virtual void unregisterCallback() = 0;

    // The surface in points; none when the framework doesn't say or says something implausible.
    virtual std::optional<Size2> surfaceSize() const = 0;
    virtual std::optional<std::uint64_t> deviceID() const = 0;

    // The dimensions call's answer (hundredths of a millimetre) in points, when it is usable:
    // status 0, both sizes positive, 100...1000 points wide and 60...800 high.
    static std::optional<Size2> surfaceFromDimensions(std::int32_t status, std::int32_t width, std::int32_t height);
};

}  // namespace kelvory
