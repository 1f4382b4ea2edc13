#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "displays/DDCSession.hpp"
#include "displays/DisplayControlValues.hpp"
#include "displays/DisplayInfo.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/dispatch/Observable.hpp"

namespace kelvory {

class DDCChannel;

enum class DisplayBrightnessMethod { ddc, gamma, overlay, none };
std::string toString(DisplayBrightnessMethod method);

enum class DisplayDDCState { macos, softwareOnly, noPath, reading, failing, notChecked, ok, unsupported, writeOnly, silent };

enum class DisplayVolumeAvailability { noChannel, silent, unsupported, available };

// One display while Displays runs: what the scan found, what is remembered, what the last
// DDC read said, the levels it is believed to show, and every judgement derived from them.
// Main thread only.
class ControlledDisplay {
public:
    using SupportMap = std::map<VCPCode, DDCControlSupport>;
    using MaximaMap = std::map<VCPCode, std::uint16_t>;

    ControlledDisplay(DisplayInfo info, DisplayPreferences preferences);

    // Observed: setting an equal value notifies nobody.
    Observable<DisplayInfo> info;
    Observable<DisplayPreferences> preferences;
    Observable<SupportMap> support;
    Observable<MaximaMap> maxima;
    Observable<std::optional<double>> brightness;
    Observable<std::optional<double>> contrast;
    Observable<std::optional<DisplayVolumeState>> volume;
    Observable<bool> isReading{false};
    Observable<bool> hasRead{false};
    Observable<bool> writesFailing{false};
    std::shared_ptr<DDCChannel> channel;
    std::vector<std::function<void()>> pendingActions;
    Observable<std::optional<WallTime>> lastReadAt;
    std::vector<std::function<void()>> readWaiters;

    std::uint32_t displayID() const { return info->identity.displayID; }

    DisplayBrightnessMethod brightnessMethod() const;
    std::optional<double> shownBrightness() const;
    DisplayVolumeState shownVolume() const;
    DisplayDDCState ddcState() const;
    bool isSilent() const;
    DisplayVolumeAvailability volumeAvailability() const;
    bool canSetContrast() const;
    bool volumeRowAvailable() const;
    std::string statusText() const;
    std::optional<std::string> volumeNote() const;
    // Takes the waiters out first, then calls each once in the order they were added.
    void runReadWaiters();

    DDCControlSupport supportFor(VCPCode code) const;
};

// " over the Mac's HDMI port", " over this HDMI connection", or nothing.
std::string connectionSuffix(DisplayConnection connection);

}  // namespace kelvory
