/*
 * Derives what the user sees of a display, from its brightness method and levels to its DDC state
 * and explanatory sentences, out of the scan info, the preferences, the last read results and the
 * channel. Nothing is cached, so each call reflects the fields as they stand. The base is
 * supportFor and brightnessMethod, on which the level, state and text methods build. The order of
 * checks inside a method is its precedence, and where the display's kind matters it is tested
 * before the channel or any read result.
 */
#include "displays/ControlledDisplay.hpp"

#include <algorithm>

namespace kelvory {

std::string toString(DisplayBrightnessMethod method) {
    switch (method) {
    case DisplayBrightnessMethod::ddc: return "ddc";
    case DisplayBrightnessMethod::gamma: return "gamma";
    case DisplayBrightnessMethod::overlay: return "overlay";
    case DisplayBrightnessMethod::none: return "none";
    }
    return "none";
}

// The suffix starts with a space and has no full stop, so it can be joined to a sentence without
// testing for the empty case: "Controlled over DDC/CI" + "" + "." still reads well.
std::string connectionSuffix(DisplayConnection connection) {
    switch (connection) {
    case DisplayConnection::builtInHDMIPort: return " over the Mac's HDMI port";
    case DisplayConnection::hdmi: return " over this HDMI connection";
    default: return "";
    }
}

ControlledDisplay::ControlledDisplay(DisplayInfo initialInfo, DisplayPreferences initialPreferences)
    : info(std::move(initialInfo)), preferences(std::move(initialPreferences)) {}

DDCControlSupport ControlledDisplay::supportFor(VCPCode code) const {
    // A code missing from the map has not been asked yet. It must stay distinct from noReply,
    // because automatic dimming tries DDC on unknown but not on noReply.
    auto at = support->find(code);
    return at == support->end() ? DDCControlSupport::unknown : at->second;
}

DisplayBrightnessMethod ControlledDisplay::brightnessMethod() const {
    switch (info->kind) {
    case DisplayKind::builtIn:
    case DisplayKind::nativeExternal: return DisplayBrightnessMethod::none;
    case DisplayKind::virtualDisplay: return DisplayBrightnessMethod::overlay;
    case DisplayKind::external: break;
    }
    const auto brightnessSupport = supportFor(VCPCode::brightness);
    switch (preferences->dimming) {
    case DisplayDimmingChoice::automatic:
        // With a channel, unknown support still gives ddc, so hardware control is tried before the
        // first read. A noReply or unsupported result switches the same display to gamma.
        return channel && (brightnessSupport == DDCControlSupport::unknown || brightnessSupport == DDCControlSupport::supported)
                   ? DisplayBrightnessMethod::ddc
                   : DisplayBrightnessMethod::gamma;
    // An explicit hardware choice ignores the support map, so values are sent even to a display
    // that answers no reads; only a missing channel falls back to gamma.
    case DisplayDimmingChoice::hardware: return channel ? DisplayBrightnessMethod::ddc : DisplayBrightnessMethod::gamma;
    case DisplayDimmingChoice::gamma: return DisplayBrightnessMethod::gamma;
    case DisplayDimmingChoice::overlay: return DisplayBrightnessMethod::overlay;
    }
    return DisplayBrightnessMethod::gamma;
}

std::optional<double> ControlledDisplay::shownBrightness() const {
    switch (brightnessMethod()) {
    case DisplayBrightnessMethod::gamma:
    case DisplayBrightnessMethod::overlay: return preferences->softwareLevel;
    case DisplayBrightnessMethod::none: return std::nullopt;
    case DisplayBrightnessMethod::ddc: break;
    }
    // For ddc the level believed to be on the display wins, then the remembered one. With neither,
    // a finished read gives 1.0, while before that read the result is empty because nothing is
    // known yet.
    if (*brightness) return *brightness;
    if (preferences->brightness) return preferences->brightness;
    if (*hasRead) return 1.0;
    return std::nullopt;
}

DisplayVolumeState ControlledDisplay::shownVolume() const {
    if (*volume) return **volume;
    // The two remembered fields default separately: a stored mute without a stored volume gives
    // 0.125 and muted.
    return {preferences->volume.value_or(0.125), preferences->muted.value_or(false)};
}

bool ControlledDisplay::isSilent() const {
    // An unsupported reply is still an answer, so one such entry makes the display not silent. An
    // empty map after a read counts as silent, since none_of is true for an empty range.
    return *hasRead && std::none_of(support->begin(), support->end(), [](const auto& entry) {
        return entry.second == DDCControlSupport::supported || entry.second == DDCControlSupport::unsupported;
    });
}

DisplayDDCState ControlledDisplay::ddcState() const {
    if (info->kind == DisplayKind::builtIn || info->kind == DisplayKind::nativeExternal) return DisplayDDCState::macos;
    if (info->kind == DisplayKind::virtualDisplay) return DisplayDDCState::softwareOnly;
    if (!channel) return DisplayDDCState::noPath;
    // Reading is tested before failing, so a new read hides an earlier write failure until it
    // ends.
    if (*isReading) return DisplayDDCState::reading;
    if (*writesFailing) return DisplayDDCState::failing;
    switch (supportFor(VCPCode::brightness)) {
    case DDCControlSupport::supported: return DisplayDDCState::ok;
    case DDCControlSupport::unsupported: return DisplayDDCState::unsupported;
    case DDCControlSupport::noReply:
        // The same missing reply has two meanings: under the hardware choice the method stays ddc
        // and the state is writeOnly, while under automatic it is gamma and the state is silent.
        return brightnessMethod() == DisplayBrightnessMethod::ddc ? DisplayDDCState::writeOnly : DisplayDDCState::silent;
    case DDCControlSupport::unknown: return DisplayDDCState::notChecked;
    }
    return DisplayDDCState::notChecked;
}

DisplayVolumeAvailability ControlledDisplay::volumeAvailability() const {
    if (!channel) return DisplayVolumeAvailability::noChannel;
    if (supportFor(VCPCode::volume) == DDCControlSupport::unsupported) return DisplayVolumeAvailability::unsupported;
    // The hardware choice lifts this block, because writes may work without replies. If brightness
    // answered and volume alone gave noReply, the display is not silent and volume stays
    // available.
    if (isSilent() && preferences->dimming != DisplayDimmingChoice::hardware) return DisplayVolumeAvailability::silent;
    return DisplayVolumeAvailability::available;
}

bool ControlledDisplay::canSetContrast() const {
    // Contrast needs a confirmed supported result; unlike automatic brightness, unknown is not
    // enough.
    return info->kind == DisplayKind::external && channel && supportFor(VCPCode::contrast) == DDCControlSupport::supported;
}

bool ControlledDisplay::volumeRowAvailable() const {
    // Unknown volume support counts as available, so without the hasRead test the row would appear
    // before the display had been asked.
    return info->kind == DisplayKind::external && *hasRead && volumeAvailability() == DisplayVolumeAvailability::available;
}

std::string ControlledDisplay::statusText() const {
    // From here on the checks run in the same order as in ddcState, so the sentence and the state
    // agree; change both together.
    if (info->kind != DisplayKind::external || !channel) return info->ddcVerdict();
    const auto words = connectionSuffix(info->connection);
    if (*isReading) return "Asking the display for its values…";
    if (*writesFailing) return "DDC messages are failing. The display may be asleep or the connection may not pass DDC.";
    switch (supportFor(VCPCode::brightness)) {
    case DDCControlSupport::supported: return "Controlled over DDC/CI" + words + ".";
    case DDCControlSupport::unsupported: return "The display has no DDC brightness control; brightness uses software dimming.";
    case DDCControlSupport::noReply:
        if (brightnessMethod() != DisplayBrightnessMethod::ddc)
            return "No DDC answer from this display" + words + ", so brightness uses software dimming. " +
                   "Check that DDC/CI is on in the display's own menu, then try again. Choose “Display hardware (DDC)” " +
                   "if it accepts DDC without answering.";
        return "The display doesn't answer DDC reads" + words + "; Kelvory sends values without reading them back.";
    case DDCControlSupport::unknown: break;
    }
    return info->ddcVerdict();
}

std::optional<std::string> ControlledDisplay::volumeNote() const {
    const bool hdmi = isHDMI(info->connection);
    // The tail has no full stop because the silent case may add the cable advice for HDMI before
    // closing the sentence.
    const std::string tail = std::string("macOS has no volume control for ") + (hdmi ? "HDMI" : "HDMI or DisplayPort") +
                             " audio, so use the display's own buttons or remote";
    const auto words = connectionSuffix(info->connection);
    switch (volumeAvailability()) {
    case DisplayVolumeAvailability::available: return std::nullopt;
    case DisplayVolumeAvailability::unsupported: return "This display has no volume control over DDC. Use its own buttons or remote.";
    case DisplayVolumeAvailability::silent:
        return "This display doesn't answer DDC" + words + ", so Kelvory can't change its volume. " + tail +
               (hdmi ? ", or connect it with a USB-C to DisplayPort cable." : ".");
    case DisplayVolumeAvailability::noChannel:
        return "Kelvory can't reach this display over DDC" + words + ", so it can't change its volume. " + tail + ".";
    }
    return std::nullopt;
}

void ControlledDisplay::runReadWaiters() {
    // Emptying the member first lets a waiter add another one while the loop runs: the newcomer
    // lands in the fresh list, waits for the next call and can't invalidate this iteration.
    auto waiters = std::exchange(readWaiters, {});
    for (auto& waiter : waiters) waiter();
}

}  // namespace kelvory
