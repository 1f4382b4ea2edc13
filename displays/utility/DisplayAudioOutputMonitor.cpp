/*
 * Watches an audio hardware property that names the output device, and describes that device on
 * request. start registers a block that calls onChange on the main queue; the block carries no
 * data, so the receiver calls currentOutput to learn the new state. currentOutput works whether or
 * not the monitor is watching.
 */
#include "displays/utility/DisplayAudioOutputMonitor.hpp"

namespace kelvory {

// self_ holds a pointer to this object and lives as long as it does. The listener block keeps a
// weak reference to it and so can tell when the monitor is gone.
DisplayAudioOutputMonitor::DisplayAudioOutputMonitor(std::shared_ptr<AudioHardware> hardware, DispatchQueuePtr mainQueue)
    : hardware_(std::move(hardware)), mainQueue_(std::move(mainQueue)), self_(std::make_shared<DisplayAudioOutputMonitor*>(this)) {}

DisplayAudioOutputMonitor::~DisplayAudioOutputMonitor() = default;

// Does nothing if already watching or without hardware, so it can be called repeatedly.
void DisplayAudioOutputMonitor::start() {
    if (listener_ || !hardware_) return;
    auto block = std::make_shared<std::function<void()>>([weak = std::weak_ptr(self_)] {
        auto self = weak.lock();
        if (self && (*self)->onChange) (*self)->onChange();
    });
    // A refused registration leaves the monitor not watching; the output is still read once.
    if (hardware_->addPropertyListenerBlock(kAudioObjectSystemObject, address, mainQueue_, block) == 0) listener_ = std::move(block);
}

// Removal needs the same block that was registered, which is why listener_ keeps it. Clearing it
// lets start register again.
void DisplayAudioOutputMonitor::stop() {
    if (!listener_) return;
    (void)hardware_->removePropertyListenerBlock(kAudioObjectSystemObject, address, mainQueue_, listener_);
    listener_.reset();
}

// Empty when there is no hardware, the read fails or the device is 0, which Core Audio uses for no
// object.
std::optional<DisplayVolumeTargeting::Output> DisplayAudioOutputMonitor::currentOutput() const {
    if (!hardware_) return std::nullopt;
    const auto [status, device] = hardware_->getUInt32(kAudioObjectSystemObject, address);
    if (status != 0 || device == 0) return std::nullopt;
    DisplayVolumeTargeting::Output output;
    output.name = hardware_->getString(device, {kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain})
                      .second.value_or("");
    const auto transport =
        hardware_->getUInt32(device, {kAudioDevicePropertyTransportType, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain});
    // A failed read counts as code 0, so the output is still reported.
    output.transport = DisplayVolumeTargeting::transportFromCode(transport.first == 0 ? transport.second : 0);
    const AudioObjectPropertyAddress volume{kAudioHardwareServiceDeviceProperty_VirtualMainVolume, kAudioDevicePropertyScopeOutput,
                                            kAudioObjectPropertyElementMain};
    // A volume that exists but cannot be set does not count as a system volume, nor does one whose
    // check fails.
    if (hardware_->hasProperty(device, volume)) {
        const auto [settableStatus, settable] = hardware_->isPropertySettable(device, volume);
        output.hasSystemVolume = settableStatus == 0 && settable;
    }
    return output;
}

}  // namespace kelvory
