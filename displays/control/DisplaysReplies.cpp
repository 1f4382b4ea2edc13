/*
 * Builds the structured replies that describe displays, from single values up to whole lists. A
 * scanned display gives a base object with its identity, matching and DDC path; a controlled
 * display starts from that same object and adds levels, state and support. Two list builders wrap
 * these objects, one for the running model with its sound output and one for a bare scan while it
 * is off. Levels leave here as whole percents.
 */
#include "displays/control/DisplaysReplies.hpp"

#include <cmath>

#include <fmt/format.h>

#include "displays/DDCChannel.hpp"

namespace kelvory::DisplaysReplies {

namespace {

// No level stays null, so a reader can tell an unknown level from a known 0.
ControlValue percentValue(std::optional<double> level) {
    return level ? ControlValue(percentOf(*level)) : ControlValue::null();
}

// A node wins over the ambiguous flag, and the kind text is used only with a node. Without one, a
// count of 3 gives "ambiguous (3)" when flagged, else "none".
std::string toSummary(const char* kindText, const std::optional<DisplayRegistryNode>& node, bool ambiguous, int count) {
    if (node) return std::string(kindText) + " \u2192 " + node->parentName;
    if (ambiguous) return "ambiguous (" + std::to_string(count) + ")";
    return "none";
}

}  // namespace

// Clamps to 0 through 100 and rounds: 0.456 gives 46, 1.7 gives 100, and 0.004 gives 0 although it
// is above zero. NaN is caught first because it would pass through std::min, and converting it to
// int is undefined.
int percentOf(double level) {
    if (std::isnan(level) || level <= 0) return 0;
    return static_cast<int>(std::round(std::min(level, 1.0) * 100));
}

std::string summary(const DisplayScreenMatch& match) {
    // Each kind except ioLocation gets the second label, the ambiguous one included; toSummary
    // drops the label when there is no node.
    return toSummary(match.kind == DisplayScreenMatch::Kind::ioLocation ? "IODisplayLocation" : "EDID fields", match.node,
                     match.kind == DisplayScreenMatch::Kind::ambiguous, match.count);
}

std::string summary(const DisplayProxyPairing& pairing) {
    return toSummary(pairing.kind == DisplayProxyPairing::Kind::nodeName ? "node name" : "registry order", pairing.node,
                     pairing.kind == DisplayProxyPairing::Kind::ambiguous, pairing.count);
}

std::string name(DisplayDDCState state) {
    switch (state) {
        case DisplayDDCState::macos: return "macos";
        case DisplayDDCState::softwareOnly: return "software-only";
        case DisplayDDCState::noPath: return "no-path";
        case DisplayDDCState::reading: return "reading";
        case DisplayDDCState::failing: return "failing";
        case DisplayDDCState::notChecked: return "not-checked";
        case DisplayDDCState::ok: return "ok";
        case DisplayDDCState::unsupported: return "unsupported";
        case DisplayDDCState::writeOnly: return "write-only";
        case DisplayDDCState::silent: return "silent";
    }
    return "ok";
}

// For the transport `other` the output's own name is replaced by a fixed text and does not reach
// the reply.
ControlValue controlValue(const DisplayVolumeTargeting::Output& output) {
    const bool other = output.transport == DisplayVolumeTargeting::Transport::other;
    return ControlValue::object({{"transport", DisplayVolumeTargeting::toString(output.transport)},
                                 {"macOSVolume", output.hasSystemVolume},
                                 {"name", other ? std::string("not a display") : output.name}});
}

namespace {

// The base of both display replies, so these keys are the same whether or not the model runs.
// `pairing` and `chipAddress` exist only for external displays; a reader must expect them to be
// absent elsewhere.
ControlValue::Object infoObject(const DisplayInfo& info) {
    ControlValue::Object object{{"id", info.identity.displayID},
                                {"name", info.identity.name},
                                {"kind", toString(info.kind)},
                                {"connection", toString(info.connection)},
                                {"key", info.key},
                                {"framebuffer", summary(info.match)},
                                {"ddcPath", info.ddcVerdict()}};
    if (info.kind == DisplayKind::external) {
        object.emplace("pairing", info.pairing ? summary(*info.pairing) : std::string("none"));
        object.emplace("chipAddress", fmt::format("0x{:X}", info.ddcChipAddress()));
    }
    return object;
}

}  // namespace

ControlValue controlValue(const DisplayInfo& info) { return ControlValue(infoObject(info)); }

ControlValue controlValue(const ControlledDisplay& display) {
    auto object = infoObject(*display.info);
    const auto& p = *display.preferences;
    const auto volume = *display.volume;
    const auto note = display.volumeNote();
    object.emplace("ddc", name(display.ddcState()));
    object.emplace("status", display.statusText());
    object.emplace("brightnessMethod", toString(display.brightnessMethod()));
    object.emplace("dimmingChoice", toString(p.dimming));
    object.emplace("brightness", percentValue(display.shownBrightness()));
    object.emplace("softwareDim", percentOf(p.softwareLevel));
    // The live value comes first, then the saved preference; null means that neither is there.
    object.emplace("contrast", percentValue(display.contrast->has_value() ? *display.contrast : p.contrast));
    object.emplace("volume", percentValue(volume ? std::optional(volume->level) : p.volume));
    // Mute takes its source as the level above does: once a live volume exists, the saved flag is
    // ignored, so a live level is never shown with a saved mute.
    object.emplace("muted", volume ? ControlValue(volume->muted) : p.muted ? ControlValue(*p.muted) : ControlValue::null());
    // Derived from the note alone, so `volumeAvailable` is true exactly when `volumeNote` is null.
    object.emplace("volumeAvailable", !note.has_value());
    object.emplace("volumeNote", note ? ControlValue(*note) : ControlValue::null());
    object.emplace("slowerTiming", p.relaxedTiming);
    object.emplace("valuesRead", *display.hasRead);
    object.emplace("writesFailing", *display.writesFailing);
    object.emplace("support", ControlValue::object({{"brightness", toString(display.supportFor(VCPCode::brightness))},
                                                    {"contrast", toString(display.supportFor(VCPCode::contrast))},
                                                    {"volume", toString(display.supportFor(VCPCode::volume))},
                                                    {"mute", toString(display.supportFor(VCPCode::mute))}}));
    // Without a channel the key is left out, not set to null.
    if (display.channel) object.emplace("ddcChannel", display.channel->debugDescription());
    return ControlValue(std::move(object));
}

// Each pointer is dereferenced, so the list must hold no null. An empty list still gives an empty
// `displays` array.
ControlValue runningList(const std::vector<std::shared_ptr<ControlledDisplay>>& displays,
                         const std::optional<DisplayVolumeTargeting::Output>& output) {
    ControlValue::Array list;
    for (const auto& d : displays) list.push_back(controlValue(*d));
    return ControlValue::object({{"running", true},
                                 {"soundOutput", output ? controlValue(*output) : ControlValue::null()},
                                 {"displays", ControlValue(std::move(list))}});
}

// Entries come from the scan alone and carry just the base keys, without levels or DDC state;
// `running` tells a reader which shape to expect.
ControlValue offList(const std::vector<DisplayInfo>& scanned) {
    ControlValue::Array list;
    for (const auto& info : scanned) list.push_back(controlValue(info));
    return ControlValue::object({{"running", false}, {"note", offNote}, {"displays", ControlValue(std::move(list))}});
}

}  // namespace kelvory::DisplaysReplies
