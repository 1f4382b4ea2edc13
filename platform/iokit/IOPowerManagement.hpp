#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/dispatch/DispatchQueue.hpp"
#include "smc/SMCError.hpp"

namespace kelvory {

namespace simmac {
class MachineAccess;
}

using io_object_t = std::uint32_t;
using io_service_t = io_object_t;
using io_connect_t = std::uint32_t;

// Power message types of the kernel (IOMessage.h).
inline constexpr std::uint32_t kIOMessageDeviceWillPowerOff = 0xE0000210;
inline constexpr std::uint32_t kIOMessageDeviceHasPoweredOn = 0xE0000230;
inline constexpr std::uint32_t kIOMessageCanSystemSleep = 0xE0000270;
inline constexpr std::uint32_t kIOMessageSystemWillSleep = 0xE0000280;
inline constexpr std::uint32_t kIOMessageSystemWillNotSleep = 0xE0000290;
inline constexpr std::uint32_t kIOMessageSystemHasPoweredOn = 0xE0000300;
inline constexpr std::uint32_t kIOMessageSystemWillPowerOn = 0xE0000320;

// (reference, service, message type, argument), as IOKit calls an interest callback.
using IOServiceInterestCallback = void (*)(void* refcon, io_service_t service, std::uint32_t messageType,
                                           void* messageArgument);

// A power message from the simulated Mac ({registration or interest, type, argument}), read
// defensively: none unless the id under `key` and the type are whole numbers in range (the
// type a 32-bit message type, the argument, when present, a 64-bit whole number).
struct PowerMessage {
    std::int64_t id = 0;
    std::uint32_t type = 0;
    std::int64_t argument = 0;
    bool operator==(const PowerMessage&) const = default;
};
std::optional<PowerMessage> readPowerMessage(const nlohmann::json& message, std::string_view key);
// A whole number of the reply under `name` that fits an int64; none otherwise.
std::optional<std::int64_t> replyWholeNumber(const nlohmann::json& reply, std::string_view name);

// A notification port: messages for it are delivered on the dispatch queue it is given, and
// dropped while it has none.
struct IONotificationPort;
using IONotificationPortRef = IONotificationPort*;

// The power-management calls of IOKit that a process makes, over the simulated Mac's power
// management. One instance per process; its calls are safe from any thread. Callbacks run
// on their port's queue, never after the registration or interest that asked for them ended.
class IOPowerManagement {
public:
    explicit IOPowerManagement(std::shared_ptr<simmac::MachineAccess> machine);
    ~IOPowerManagement();
    IOPowerManagement(const IOPowerManagement&) = delete;
    IOPowerManagement& operator=(const IOPowerManagement&) = delete;

    IONotificationPortRef notificationPortCreate();
    void notificationPortSetDispatchQueue(IONotificationPortRef port, DispatchQueuePtr queue);
    void notificationPortDestroy(IONotificationPortRef port);

    // The root power domain's connection, 0 when the registration failed; fills in the port it
    // made and the notifier that deregisters.
    io_connect_t registerForSystemPower(void* refcon, IONotificationPortRef* port, IOServiceInterestCallback callback,
                                        io_object_t* notifier);
    IOReturn deregisterForSystemPower(io_object_t* notifier);
    IOReturn allowPowerChange(io_connect_t kernelPort, std::intptr_t notificationID);
    IOReturn cancelPowerChange(io_connect_t kernelPort, std::intptr_t notificationID);
    IOReturn serviceClose(io_connect_t connect);

    // The first service of a class (only "IODisplayWrangler" exists here); 0 when none.
    io_service_t serviceGetMatchingService(const char* className);
    // An interest in a service ("IOGeneralInterest"); its messages arrive on the port.
    IOReturn serviceAddInterestNotification(IONotificationPortRef port, io_service_t service, const char* interestType,
                                            IOServiceInterestCallback callback, void* refcon,
                                            io_object_t* notification);
    IOReturn objectRelease(io_object_t object);

    // Objects and ports not yet released or destroyed (tests check that nothing is left behind).
    std::size_t liveObjects() const;
    std::size_t livePorts() const;

    struct Listener;

private:
    // Allow and cancel differ only in what they tell simmac.
    IOReturn answerPowerChange(const char* op, io_connect_t kernelPort, std::intptr_t notificationID);
    struct Object;
    io_object_t addObject(std::shared_ptr<Object> object);

    std::shared_ptr<simmac::MachineAccess> machine_;
    mutable std::mutex mutex_;
    std::map<IONotificationPort*, std::shared_ptr<IONotificationPort>> ports_;
    std::map<io_object_t, std::shared_ptr<Object>> objects_;
    std::map<io_connect_t, std::int64_t> rootPorts_;  // root port → registration
    io_object_t nextObject_ = 0x2003;
};

}  // namespace kelvory
