#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "displays/DisplayVolumeTargeting.hpp"
#include "platform/coreaudio/AudioHardware.hpp"

namespace kelvory {

// Which audio device macOS sends sound to, and when that changes: the volume keys drive a
// display's own volume only while sound goes out over its HDMI or DisplayPort link. Main
// thread only; the listener runs on the main queue.
class DisplayAudioOutputMonitor {
public:
    DisplayAudioOutputMonitor(std::shared_ptr<AudioHardware> hardware, DispatchQueuePtr mainQueue);
    ~DisplayAudioOutputMonitor();

    std::function<void()> onChange;

    void start();
    void stop();
    bool isWatching() const { return static_cast<bool>(listener_); }
    // The current default output device; none without one.
    std::optional<DisplayVolumeTargeting::Output> currentOutput() const;

    static constexpr AudioObjectPropertyAddress address{kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal,
                                                        kAudioObjectPropertyElementMain};

private:
    std::shared_ptr<AudioHardware> hardware_;
    DispatchQueuePtr mainQueue_;
    AudioHardware::ListenerBlock listener_;
    std::shared_ptr<DisplayAudioOutputMonitor*> self_;
};

}  // namespace kelvory
