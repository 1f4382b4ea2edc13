/*
 * Combines screen identities with the registry snapshot into one record per display. Each identity
 * is matched to a framebuffer, and an external framebuffer leads on to its DDC proxy. Connections
 * are filled in by a second pass, since classifying them needs the facts of all external displays
 * together. The verdict text and the chip address are worked out on demand from the finished
 * record.
 */
#include "displays/DisplayInfo.hpp"

#include <cstdio>

namespace kelvory {

namespace {

std::string trimmedSpacesAndTabs(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    // A blank text has no first character to cut from, and substr would throw on npos.
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

bool behindConverter(const DisplayRegistryNode* proxy) {
    return proxy && proxy->epicProviderClass == kMCDP29XXProviderClass;
}

}  // namespace

std::string displayKey(const DisplayScreenIdentity& identity, const std::optional<std::string>& alphanumericSerial) {
    // Each %X prints at most eight digits, so the longest text is 26 characters and its
    // terminator.
    char text[40];
    std::snprintf(text, sizeof text, "%04X-%04X-%08X", identity.vendorID, identity.productID, identity.serialNumber);
    std::string key = text;
    if (alphanumericSerial) {
        const auto trimmed = trimmedSpacesAndTabs(*alphanumericSerial);
        // A blank serial adds no trailing dash, so the key is the same as with no serial at all.
        if (!trimmed.empty()) key += "-" + trimmed;
    }
    return key;
}

// The checks follow the path from screen to framebuffer to proxy and report the first step that
// fails. Ambiguity is tested before absence, so the user learns that there were several candidates
// and not that none was found.
std::string DisplayInfo::ddcVerdict() const {
    switch (kind) {
    case DisplayKind::builtIn: return "Built-in display: macOS controls it.";
    case DisplayKind::nativeExternal: return "macOS controls this display natively.";
    case DisplayKind::virtualDisplay: return "AirPlay, Sidecar or DisplayLink screen: no DDC.";
    case DisplayKind::external: break;
    }
    if (match.kind == DisplayScreenMatch::Kind::ambiguous)
        return std::to_string(match.count) + " framebuffers look like this display; DDC is off to avoid the wrong screen.";
    if (!matchedFramebuffer()) return "No framebuffer found for this display, so no DDC.";
    if (pairing && pairing->kind == DisplayProxyPairing::Kind::ambiguous)
        return std::to_string(pairing->count) + " DDC paths could belong to this display; DDC is off to avoid the wrong screen.";
    if (const auto* proxy = pairedProxy()) return "DDC path found (" + proxy->parentName + "); not asked yet.";
    if (isHDMI(connection)) return "No DDC path on this HDMI connection, so no hardware control.";
    return "No DDC path (the port, adapter or dock may not pass DDC).";
}

// Without a paired proxy this also gives 0x37.
std::uint8_t DisplayInfo::ddcChipAddress() const { return behindConverter(pairedProxy()) ? 0xB7 : 0x37; }

std::vector<DisplayInfo> buildDisplayInfos(const std::vector<DisplayScreenIdentity>& identities,
                                           const DisplayRegistrySnapshot& registry,
                                           const std::function<DisplayBounds(std::uint32_t)>& bounds) {
    const auto matches = DisplayScreenMatch::matchAll(identities, framebufferNodes(registry.nodes));
    const auto pairings = DisplayProxyPairing::pairAll(registry.nodes);
    std::vector<DisplayInfo> infos;
    std::map<std::uint32_t, DisplayConnectionClassifier::Facts> facts;
    for (const auto& identity : identities) {
        DisplayInfo info;
        info.identity = identity;
        // A display without an entry keeps the default match.
        if (auto at = matches.find(identity.displayID); at != matches.end()) info.match = at->second;
        info.kind = displayKind(identity);
        const auto* framebuffer = info.matchedFramebuffer();
        info.key = displayKey(identity, framebuffer ? framebuffer->alphanumericSerial : std::nullopt);
        info.bounds = bounds ? bounds(identity.displayID) : DisplayBounds{};
        // Pairings are looked up by the framebuffer's registry path. For a framebuffer that is not
        // external, `pairing` stays empty and so no proxy is reported.
        if (framebuffer && framebuffer->isExternal)
            if (auto at = pairings.find(framebuffer->path); at != pairings.end()) info.pairing = at->second;
        // Must come after the pairing is set, because the converter check goes through
        // pairedProxy. Displays of other kinds supply no facts and keep the connection unknown.
        if (info.kind == DisplayKind::external)
            facts[identity.displayID] = {framebuffer ? framebuffer->transportDownstream : std::nullopt,
                                         identity.coreDisplayTransportType, behindConverter(info.pairedProxy())};
        infos.push_back(std::move(info));
    }
    // If the snapshot has no port list, an empty one is passed; the built-in HDMI port can then be
    // recognized only by its converter.
    const auto connections = DisplayConnectionClassifier::classify(facts, registry.ports.value_or(std::vector<DisplayPhysicalPort>{}));
    for (auto& info : infos)
        if (auto at = connections.find(info.identity.displayID); at != connections.end()) info.connection = at->second;
    return infos;
}

}  // namespace kelvory
