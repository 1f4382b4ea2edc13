/*
 * Turns a table of optional MultitouchSupport functions into the two interfaces the tablet uses.
 * make tests which functions are present, opens the default device and wraps it in a library
 * object, and builds the actuator object separately, so either can be absent without the other.
 * Each object keeps its own copy of the table and passes its calls on to it.
 */
#include "tablet/app/TabletMultitouchBinding.hpp"

#include <mutex>

namespace kelvory {
namespace {

class BoundLibrary final : public TabletMultitouchLibrary {
public:
    BoundLibrary(MultitouchCalls calls, MultitouchCalls::Device device) : calls_(std::move(calls)), device_(device) {
        // This function and the identifier one are optional, so each is tested before its call.
        // Both are asked once, here; surfaceSize and deviceID return the stored answers.
        if (calls_.MTDeviceGetSensorSurfaceDimensions) {
            std::int32_t width = 0, height = 0;
            const std::int32_t status = calls_.MTDeviceGetSensorSurfaceDimensions(device_, &width, &height);
            surface_ = surfaceFromDimensions(status, width, height);
        }
        if (calls_.MTDeviceGetDeviceID) {
            std::uint64_t identifier = 0;
            // An identifier of 0 counts as none, even when the call reports success.
            if (calls_.MTDeviceGetDeviceID(device_, &identifier) == 0 && identifier != 0) deviceID_ = identifier;
        }
    }

    std::int32_t start() override { return calls_.MTDeviceStart(device_, 0); }
    void stop() override { calls_.MTDeviceStop(device_); }
    void registerCallback(ContactFrameCallback callback) override {
        // The framework passes the device first; the wrapper drops it, since this object is bound
        // to a single device.
        calls_.MTRegisterContactFrameCallback(
            device_, [callback = std::move(callback)](MultitouchCalls::Device, const void* records, int count,
                                                      double timestamp, std::int32_t frame) {
                callback(records, count, timestamp, frame);
            });
    }
    void unregisterCallback() override { calls_.MTUnregisterContactFrameCallback(device_); }
    std::optional<Size2> surfaceSize() const override { return surface_; }
    std::optional<std::uint64_t> deviceID() const override { return deviceID_; }

private:
    MultitouchCalls calls_;
    MultitouchCalls::Device device_;
    std::optional<Size2> surface_;
    std::optional<std::uint64_t> deviceID_;
};

class BoundActuatorAPI final : public TabletActuatorAPI {
public:
    explicit BoundActuatorAPI(MultitouchCalls calls) : calls_(std::move(calls)) {}
    std::optional<Handle> create(std::uint64_t deviceID) override {
        const auto actuator = calls_.MTActuatorCreateFromDeviceID(deviceID);
        // A zero handle means no actuator was made, so a handle returned from here is never zero.
        return actuator == 0 ? std::nullopt : std::optional<Handle>(actuator);
    }
    std::int32_t open(Handle actuator) override { return calls_.MTActuatorOpen(actuator); }
    void close(Handle actuator) override { calls_.MTActuatorClose(actuator); }
    std::int32_t actuate(Handle actuator, std::int32_t actuation, float strength) override {
        return calls_.MTActuatorActuate(actuator, actuation, 0, strength, 0.0f);
    }
    void release(Handle) override {}  // the framework's objects are counted by the simulated Mac

private:
    MultitouchCalls calls_;
};

}  // namespace

TabletMultitouchBinding TabletMultitouchBinding::make(const MultitouchCalls& calls) {
    TabletMultitouchBinding binding;
    const bool required = calls.MTDeviceCreateDefault && calls.MTDeviceStart && calls.MTDeviceStop &&
                          calls.MTRegisterContactFrameCallback && calls.MTUnregisterContactFrameCallback;
    // Tested before the device is created, as BoundLibrary calls the required functions without
    // checking them.
    if (required) {
        if (const auto device = calls.MTDeviceCreateDefault(); device != 0)
            binding.library = std::make_shared<BoundLibrary>(calls, device);
    }
    // BoundActuatorAPI calls all four unchecked, so three of them are not enough.
    if (calls.MTActuatorCreateFromDeviceID && calls.MTActuatorOpen && calls.MTActuatorClose && calls.MTActuatorActuate)
        binding.actuatorAPI = std::make_shared<BoundActuatorAPI>(calls);
    return binding;
}

}  // namespace kelvory
