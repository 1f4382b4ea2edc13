#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/private/DynamicLoader.hpp"

namespace kelvory {

// MultitouchSupport's functions in the C signatures the tablet calls, each wrapping the
// function that dlsym found under its name; a function that was not found stays empty.
// A device or an actuator is a reference; 0 stands for null.
struct MultitouchCalls {
    static constexpr const char* frameworkPath =
        "/System/Library/PrivateFrameworks/MultitouchSupport.framework/MultitouchSupport";

    using Device = std::int64_t;
    using Actuator = std::int64_t;
    // (device, records, count, timestamp, frame number), on the framework's thread; `records`
    // is null when the framework handed none.
    using ContactFrameCallback =
        std::function<void(Device device, const void* records, int count, double timestamp, std::int32_t frame)>;

    std::function<Device()> MTDeviceCreateDefault;
    std::function<std::int32_t(Device, int)> MTDeviceStart;
    std::function<void(Device)> MTDeviceStop;
    std::function<void(Device, ContactFrameCallback)> MTRegisterContactFrameCallback;
    std::function<void(Device)> MTUnregisterContactFrameCallback;
    // Sizes in hundredths of a millimetre.
    std::function<std::int32_t(Device, std::int32_t* width, std::int32_t* height)> MTDeviceGetSensorSurfaceDimensions;
    std::function<std::int32_t(Device, std::uint64_t* identifier)> MTDeviceGetDeviceID;
    std::function<Actuator(std::uint64_t deviceID)> MTActuatorCreateFromDeviceID;
    std::function<std::int32_t(Actuator)> MTActuatorOpen;
    std::function<void(Actuator)> MTActuatorClose;
    std::function<std::int32_t(Actuator, std::int32_t actuation, std::uint32_t, float, float)> MTActuatorActuate;

    // dlopen of the framework (lazy binding) and dlsym of every name; nothing at all when
    // the framework is missing. Frames reach the callback of the process `pid` on the
    // machine connection's event thread.
    static MultitouchCalls bind(DynamicLoader& loader, int pid);
};

}  // namespace kelvory
