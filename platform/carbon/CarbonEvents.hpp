#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/FourCharCode.hpp"
#include "simmac/MachineAccess.hpp"

namespace kelvory {

using OSStatus = std::int32_t;
using OSType = std::uint32_t;
using EventParamName = OSType;
using EventParamType = OSType;
using OptionBits = std::uint32_t;

// The Carbon Event Manager's values the hot keys use.
inline constexpr OSStatus noErr = 0;
inline constexpr OSStatus paramErr = -50;
inline constexpr OSStatus eventInternalErr = -9868;
inline constexpr OSStatus eventParameterNotFoundErr = -9870;
inline constexpr OSStatus eventNotHandledErr = -9874;
inline constexpr OSStatus eventHotKeyExistsErr = -9878;
inline constexpr OSStatus eventHotKeyInvalidErr = -9879;
inline constexpr OSStatus errAECoercionFail = -1700;

inline constexpr OSType kEventClassKeyboard = fourCharCode("keyb");
inline constexpr std::uint32_t kEventHotKeyPressed = 5;
inline constexpr std::uint32_t kEventHotKeyReleased = 6;
inline constexpr EventParamName kEventParamDirectObject = fourCharCode("----");
inline constexpr EventParamType typeEventHotKeyID = fourCharCode("hkid");

// Carbon modifier bits of a hot key.
inline constexpr std::uint32_t cmdKey = 0x0100;
inline constexpr std::uint32_t shiftKey = 0x0200;
inline constexpr std::uint32_t optionKey = 0x0800;
inline constexpr std::uint32_t controlKey = 0x1000;

struct EventHotKeyID {
    OSType signature = 0;
    std::uint32_t id = 0;
};

struct EventTypeSpec {
    OSType eventClass = 0;
    std::uint32_t eventKind = 0;
};

// An event as handlers see it: its class and kind and typed parameters.
class CarbonEvent {
public:
    CarbonEvent(OSType eventClass, std::uint32_t kind) : class_(eventClass), kind_(kind) {}
    OSType eventClass() const { return class_; }
    std::uint32_t kind() const { return kind_; }
    void setParameter(EventParamName name, EventParamType type, const void* data, std::size_t size);

private:
    friend OSStatus GetEventParameter(const CarbonEvent*, EventParamName, EventParamType, EventParamType*, std::size_t,
                                      std::size_t*, void*);
    struct Parameter {
        EventParamType type;
        std::vector<std::uint8_t> bytes;
    };
    OSType class_;
    std::uint32_t kind_;
    std::map<EventParamName, Parameter> parameters_;
};

using EventRef = CarbonEvent*;
struct OpaqueEventTarget;
using EventTargetRef = OpaqueEventTarget*;
struct OpaqueEventHandler;
using EventHandlerRef = OpaqueEventHandler*;
struct OpaqueEventHandlerCall;
using EventHandlerCallRef = OpaqueEventHandlerCall*;
struct OpaqueEventHotKey;
using EventHotKeyRef = OpaqueEventHotKey*;

using EventHandlerUPP = OSStatus (*)(EventHandlerCallRef nextHandler, EventRef event, void* userData);

// Copies a parameter of `desiredType` into `data` (at most `bufferSize` bytes). A missing
// parameter is eventParameterNotFoundErr, one of another type errAECoercionFail.
OSStatus GetEventParameter(const CarbonEvent* event, EventParamName name, EventParamType desiredType,
                           EventParamType* actualType, std::size_t bufferSize, std::size_t* actualSize, void* data);

// What the window server says about hot keys, read defensively (it is another process): the
// reference a registration was given (1 to INT32_MAX), and a press or release of one.
std::optional<int> hotKeyReferenceFromReply(const nlohmann::json& reply);
struct HotKeyMessage {
    int ref = 0;
    bool pressed = false;  // else released
    bool operator==(const HotKeyMessage&) const = default;
};
std::optional<HotKeyMessage> hotKeyMessageFrom(const nlohmann::json& message);

// One process's Carbon Event Manager, as far as global hot keys go. Hot keys are registered
// with the simulated Mac, which hands a press of a combination to the process holding it;
// the press then runs through the handlers installed on the application event target, on
// the main queue, newest handler first, each passing it on with eventNotHandledErr.
// Main queue only, like Carbon's own.
class CarbonEventManager {
public:
    CarbonEventManager(std::shared_ptr<simmac::MachineAccess> machine, DispatchQueuePtr mainQueue);
    ~CarbonEventManager();
    CarbonEventManager(const CarbonEventManager&) = delete;
    CarbonEventManager& operator=(const CarbonEventManager&) = delete;

    EventTargetRef GetApplicationEventTarget();

    OSStatus InstallEventHandler(EventTargetRef target, EventHandlerUPP handler, std::size_t numTypes, const EventTypeSpec* list,
                                 void* userData, EventHandlerRef* outRef);
    OSStatus RemoveEventHandler(EventHandlerRef handler);
    // Runs the handlers after the calling one; eventNotHandledErr when none handles it.
    OSStatus CallNextEventHandler(EventHandlerCallRef call, EventRef event);

    // eventHotKeyExistsErr when another process or the system holds the combination.
    OSStatus RegisterEventHotKey(std::uint32_t keyCode, std::uint32_t modifiers, EventHotKeyID hotKeyID, EventTargetRef target,
                                 OptionBits options, EventHotKeyRef* outRef);
    OSStatus UnregisterEventHotKey(EventHotKeyRef hotKey);

    // Sends an event to the target's handlers, as the system does with a hot key's press.
    OSStatus SendEventToEventTarget(EventRef event, EventTargetRef target);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace kelvory
