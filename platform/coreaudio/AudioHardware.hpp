/*
 * Declares the CoreAudio-style types, constants and class through which callers read audio
 * properties and listen for changes. An address of selector, scope and element picks a property of
 * an object, and calls report an OSStatus in which 0 means success. The AudioHardware object owns
 * its registrations, so they last until they are removed or it is destroyed.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/FourCharCode.hpp"

namespace kelvory {

namespace simmac {
// A forward declaration is enough, because the class holds only a shared_ptr to it.
class MachineAccess;
}

using AudioObjectID = std::uint32_t;
using OSStatus = std::int32_t;

struct AudioObjectPropertyAddress {
    std::uint32_t selector = 0;
    std::uint32_t scope = 0;
    std::uint32_t element = 0;
    // Compares all three fields; removing a listener relies on this.
    friend bool operator==(const AudioObjectPropertyAddress&, const AudioObjectPropertyAddress&) = default;
};

inline constexpr AudioObjectID kAudioObjectSystemObject = 1;
inline constexpr std::uint32_t kAudioHardwarePropertyDefaultOutputDevice = fourCharCode("dOut");
inline constexpr std::uint32_t kAudioObjectPropertyName = fourCharCode("lnam");
inline constexpr std::uint32_t kAudioDevicePropertyTransportType = fourCharCode("tran");
inline constexpr std::uint32_t kAudioHardwareServiceDeviceProperty_VirtualMainVolume = fourCharCode("vmvc");
inline constexpr std::uint32_t kAudioObjectPropertyScopeGlobal = fourCharCode("glob");
inline constexpr std::uint32_t kAudioDevicePropertyScopeOutput = fourCharCode("outp");
inline constexpr std::uint32_t kAudioObjectPropertyElementMain = 0;
inline constexpr std::uint32_t kAudioDeviceTransportTypeHDMI = fourCharCode("hdmi");
inline constexpr std::uint32_t kAudioDeviceTransportTypeDisplayPort = fourCharCode("dprt");
// The code's top byte is 'n', 0x6E, so the value is positive and fits the signed OSStatus.
inline constexpr OSStatus kAudioHardwareIllegalOperationError = fourCharCode("nope");

// CoreAudio's property calls over the simulated Mac's audio hardware. A listener block is
// registered and removed by identity, as CoreAudio does, and runs on the queue it was given.
class AudioHardware {
public:
    using ListenerBlock = std::shared_ptr<std::function<void()>>;

    explicit AudioHardware(std::shared_ptr<simmac::MachineAccess> machine);
    // Defined in the .cpp file, where Listener is complete; the unique_ptr in listeners_ can't be
    // destroyed without that.
    ~AudioHardware();

    // AudioObjectGetPropertyData for a 32-bit value and for a text.
    std::pair<OSStatus, std::uint32_t> getUInt32(AudioObjectID object, const AudioObjectPropertyAddress& address) const;
    // The text is present only when the status is 0.
    std::pair<OSStatus, std::optional<std::string>> getString(AudioObjectID object, const AudioObjectPropertyAddress& address) const;
    bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) const;
    // The flag means something only with status 0; on failure it is false.
    std::pair<OSStatus, bool> isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address) const;

    OSStatus addPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress& address, DispatchQueuePtr queue,
                                      ListenerBlock block);
    OSStatus removePropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress& address, DispatchQueuePtr queue,
                                         const ListenerBlock& block);

private:
    struct Listener;
    // The want argument is "data", "has" or "settable", and decides how the caller must read the
    // returned text.
    std::optional<std::pair<OSStatus, std::string>> ask(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                        const char* want) const;

    std::shared_ptr<simmac::MachineAccess> machine_;
    // Keyed by the block's address. Each Listener keeps its block alive, so the address can't be
    // reused by another block while the entry exists. Being declared after machine_, the entries
    // are destroyed before this object's reference to the machine is dropped.
    std::map<const std::function<void()>*, std::unique_ptr<Listener>> listeners_;
};

}  // namespace kelvory
