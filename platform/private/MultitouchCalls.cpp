/*
 * Fills a table of callable entries for the multitouch framework, one for each symbol the loader
 * finds. Most entries send one JSON request and read numbers from the reply, with a fallback when
 * the call fails. Contact frames travel the other way: registering subscribes to the machine's
 * frame events, and the handler filters and decodes each event before it calls the client's
 * callback. The register and unregister entries share one locked map of subscriptions by device.
 */
#include "platform/private/MultitouchCalls.hpp"

#include <chrono>
#include <map>
#include <cmath>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/foundation/Base64.hpp"

namespace kelvory {

using nlohmann::json;

namespace {

// A reply's number, or the fallback when the call didn't get through.
template <class T>
T field(const std::expected<json, simmac::SimmacError>& reply, const char* key, T fallback) {
    // Error replies, replies that aren't objects and values that aren't numbers all end in the
    // fallback. Callers choose it to match their signature: 0 for a null reference, `kCallFailed`
    // for a status.
    if (!reply || !reply->is_object()) return fallback;
    auto at = reply->find(key);
    if (at == reply->end() || !at->is_number()) return fallback;
    return at->get<T>();
}

constexpr std::int32_t kCallFailed = -1;

// The registered callbacks of this process, by device.
struct Frames {
    // Guards `subscriptions`, since registering and unregistering may happen on different threads.
    std::mutex lock;
    std::map<MultitouchCalls::Device, simmac::Subscription> subscriptions;
};

}  // namespace

MultitouchCalls MultitouchCalls::bind(DynamicLoader& loader, int pid) {
    MultitouchCalls calls;
    auto library = loader.open(frameworkPath, RTLD_LAZY);
    // Returns the table with each entry empty. Calling an empty `std::function` throws
    // `std::bad_function_call`, so callers must test an entry before they use it.
    if (!library) return calls;
    auto find = [&](const char* name) { return library->symbol(name); };

    // Each entry captures its own copy of the found function (`f = *f`), so the table doesn't
    // depend on `library` or `loader` after `bind` returns.
    if (auto f = find("MTDeviceCreateDefault"))
        calls.MTDeviceCreateDefault = [f = *f] { return field<Device>(f.call(json::object()), "device", 0); };
    if (auto f = find("MTDeviceStart"))
        calls.MTDeviceStart = [f = *f](Device device, int mode) {
            return field<std::int32_t>(f.call({{"device", device}, {"mode", mode}}), "status", kCallFailed);
        };
    if (auto f = find("MTDeviceStop")) calls.MTDeviceStop = [f = *f](Device device) { (void)f.call({{"device", device}}); };

    // Shared by the register and unregister closures, and by copies of the table, so a device
    // registered through one copy can be unregistered through another.
    auto frames = std::make_shared<Frames>();
    if (auto f = find("MTRegisterContactFrameCallback")) {
        calls.MTRegisterContactFrameCallback = [f = *f, frames, pid](Device device, ContactFrameCallback callback) {
            (void)f.call({{"device", device}});
            auto subscription = f.machine()->subscribe("multitouch.frame", [device, pid, callback](const json& event) {
                // Events carry the pid of their owner, and frames of other processes are dropped.
                // A missing owner reads as 0.
                if (event.value("owner", 0) != pid) return;
                const int count = event.value("count", 0);
                const double timestamp = event.value("timestamp", 0.0);
                const std::int32_t frame = event.value("frame", 0);
                // Stays empty when the records are missing, aren't text or don't decode. The frame
                // is still delivered then, with null records but its count unchanged, so a
                // callback must test the pointer before it trusts the count.
                std::optional<std::vector<std::uint8_t>> bytes;
                if (auto records = event.find("records"); records != event.end() && records->is_string())
                    bytes = base64Decoded(records->get<std::string>());
                // The framework gives as many records as it counts; a frame whose bytes fall
                // short of that is not passed on.
                if (bytes && count > 0 && count <= 1024 && bytes->size() < static_cast<std::size_t>(count) * 96) return;
                // At 96 bytes a record, a frame that counts 3 needs 288 bytes: 287 are dropped
                // above, 288 arrive here. The pointer leads into the local vector and is valid
                // only during the callback, so a client that wants the records later must copy
                // them.
                callback(device, bytes && !bytes->empty() ? bytes->data() : nullptr, count, timestamp, frame);
            });
            std::lock_guard guard(frames->lock);
            // The map holds one subscription per device, so registering a device again replaces
            // the earlier entry and its callback.
            frames->subscriptions[device] = std::move(subscription);
        };
    }
    if (auto f = find("MTUnregisterContactFrameCallback")) {
        calls.MTUnregisterContactFrameCallback = [f = *f, frames](Device device) {
            (void)f.call({{"device", device}});
            // Declared outside the locked block so that the subscription's destructor runs after
            // the lock is released. Nothing that the destructor does or waits for can then block
            // on this mutex. A device that was never registered leaves it empty.
            simmac::Subscription ended;
            {
                std::lock_guard guard(frames->lock);
                if (auto at = frames->subscriptions.find(device); at != frames->subscriptions.end()) {
                    ended = std::move(at->second);
                    frames->subscriptions.erase(at);
                }
            }
        };
    }
    if (auto f = find("MTDeviceGetSensorSurfaceDimensions"))
        calls.MTDeviceGetSensorSurfaceDimensions = [f = *f](Device device, std::int32_t* width, std::int32_t* height) {
            auto reply = f.call({{"device", device}});
            const auto status = field<std::int32_t>(reply, "status", kCallFailed);
            // Both sizes are written even when the call fails, as 0, so callers should look at the
            // status before they use them.
            if (width) *width = field<std::int32_t>(reply, "width", 0);
            if (height) *height = field<std::int32_t>(reply, "height", 0);
            return status;
        };
    if (auto f = find("MTDeviceGetDeviceID"))
        calls.MTDeviceGetDeviceID = [f = *f](Device device, std::uint64_t* identifier) {
            auto reply = f.call({{"device", device}});
            if (identifier) *identifier = field<std::uint64_t>(reply, "id", 0);
            return field<std::int32_t>(reply, "status", kCallFailed);
        };
    if (auto f = find("MTActuatorCreateFromDeviceID"))
        calls.MTActuatorCreateFromDeviceID = [f = *f](std::uint64_t deviceID) {
            return field<Actuator>(f.call({{"deviceID", deviceID}}), "actuator", 0);
        };
    if (auto f = find("MTActuatorOpen"))
        calls.MTActuatorOpen = [f = *f](Actuator actuator) {
            return field<std::int32_t>(f.call({{"actuator", actuator}}), "status", kCallFailed);
        };
    if (auto f = find("MTActuatorClose"))
        calls.MTActuatorClose = [f = *f](Actuator actuator) { (void)f.call({{"actuator", actuator}}); };
    if (auto f = find("MTActuatorActuate"))
        calls.MTActuatorActuate = [f = *f](Actuator actuator, std::int32_t actuation, std::uint32_t, float strength, float) {
            auto reply = f.call({{"actuator", actuator}, {"actuation", actuation}, {"strength", strength}});
            // The actuator is busy for as long as the trackpad plays the actuation.
            const double duration = field<double>(reply, "duration", 0.0);
            // Blocks the calling thread: a duration of 0.05 holds it for 50 ms before the status
            // is returned. Durations above one second are not waited for at all, which keeps an
            // odd reply from stalling the caller.
            if (duration > 0 && duration <= 1) std::this_thread::sleep_for(std::chrono::duration<double>(duration));
            return field<std::int32_t>(reply, "status", kCallFailed);
        };
    return calls;
}

}  // namespace kelvory
