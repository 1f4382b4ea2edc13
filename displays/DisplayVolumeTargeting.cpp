/*
 * Decides which display the volume keys should drive for the current sound output. target works on
 * names reduced by normalizedName, since the output and the display may spell the same name with
 * different case, spaces or punctuation.
 */
#include "displays/DisplayVolumeTargeting.hpp"

#include "platform/foundation/UnicodeText.hpp"

namespace kelvory::DisplayVolumeTargeting {

std::string toString(Transport transport) {
    switch (transport) {
        case Transport::hdmi: return "hdmi";
        case Transport::displayPort: return "displayPort";
        case Transport::other: return "other";
    }
    return "other";
}

Transport transportFromCode(std::uint32_t code) {
    if (code == 0x68646D69) return Transport::hdmi;         // 'hdmi'
    if (code == 0x64707274) return Transport::displayPort;  // 'dprt'
    return Transport::other;
}

std::string normalizedName(std::string_view name) {
    std::u32string kept;
    for (char32_t scalar : UnicodeText::scalars(UnicodeText::lowercased(name)))
        if (UnicodeText::isAlphanumeric(scalar)) kept.push_back(scalar);
    return UnicodeText::utf8(kept);
}

std::optional<std::uint32_t> target(const std::optional<Output>& output, const std::vector<Candidate>& candidates) {
    if (!output || output->transport == Transport::other || output->hasSystemVolume) return std::nullopt;
    const auto outputKey = normalizedName(output->name);
    std::vector<std::uint32_t> matches;
    for (const auto& candidate : candidates) {
        const auto name = normalizedName(candidate.name);
        // Empty texts match nothing: a plain find would take "" as contained everywhere.
        if (name.empty() || outputKey.empty()) continue;
        // Containment counts both ways: "officemonitor27" matches "officemonitor272", whichever
        // side carries the extra digit.
        if (name == outputKey || outputKey.find(name) != std::string::npos || name.find(outputKey) != std::string::npos)
            matches.push_back(candidate.displayID);
    }
    // Two matches are ambiguous, so none is chosen.
    if (matches.size() == 1) return matches.front();
    // A lone candidate is taken even when its name differs; with two or more and no match, the
    // keys stay with macOS.
    if (matches.empty() && candidates.size() == 1) return candidates.front().displayID;
    return std::nullopt;
}

}  // namespace kelvory::DisplayVolumeTargeting
