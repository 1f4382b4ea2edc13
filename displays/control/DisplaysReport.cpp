/*
 * Builds the plain-text report as a list of lines that are joined only at the very end, so a
 * helper adds a line by pushing it and a blank one by pushing an empty string. displaysReport
 * writes the header, pairs each scanned info with the running display of the same ID, hands both
 * to displayBlock, then adds the ports and the registry JSON. The small helpers before it turn
 * optionals, nodes and ports into fixed wording, with nil, a dash or a question mark where a value
 * is missing.
 */
#include "displays/control/DisplaysReport.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "displays/DDCChannel.hpp"
#include "platform/foundation/NumberText.hpp"

namespace kelvory {

namespace {

std::string boolText(bool value) { return value ? "true" : "false"; }

// A fraction always with a fractional part: 0.5, 1.0.
std::string fraction(double value) { return doubleDescription(value); }

// Only the quote and the backslash get a backslash in front: a"b becomes "a\"b". Going byte by
// byte keeps UTF-8 text whole, since no byte of a multi-byte character equals either of them.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Text is quoted inside the parentheses and a number is not: the string 7 gives Optional("7"), the
// integer 7 gives Optional(7). The choice has to be made at compile time, because std::to_string
// does not accept a string.
template <class T>
std::string optionalText(const std::optional<T>& value) {
    if (!value) return "nil";
    if constexpr (std::is_same_v<T, std::string>)
        return "Optional(" + quoted(*value) + ")";
    else
        return "Optional(" + std::to_string(*value) + ")";
}

// The placeholders are filled by position, so a field added to the format string needs its
// argument at the same place in the list.
std::string nodeDebugForm(const DisplayRegistryNode& n) {
    return fmt::format(
        "DisplayRegistryNode(kind: {}, path: {}, registryID: {}, parentName: {}, location: {}, isExternal: {}, edidUUID: {}, "
        "productName: {}, vendorID: {}, productID: {}, serialNumber: {}, alphanumericSerial: {}, transportUpstream: {}, "
        "transportDownstream: {}, epicProviderClass: {})",
        toString(n.kind), quoted(n.path), n.registryID, quoted(n.parentName), optionalText(n.location), boolText(n.isExternal),
        optionalText(n.edidUUID), optionalText(n.productName), optionalText(n.vendorID), optionalText(n.productID),
        optionalText(n.serialNumber), optionalText(n.alphanumericSerial), optionalText(n.transportUpstream),
        optionalText(n.transportDownstream), optionalText(n.epicProviderClass));
}

// The node is tested first: the kind name is printed only when there is a node, and the count only
// for an ambiguous result without one.
std::string debugForm(const char* kind, const std::optional<DisplayRegistryNode>& node, bool ambiguous, int count) {
    if (node) return std::string(kind) + "(" + nodeDebugForm(*node) + ")";
    if (ambiguous) return "ambiguous(" + std::to_string(count) + ")";
    return "none";
}

std::string orDash(const std::optional<std::string>& text) { return text ? *text : "-"; }

// A built-in port number 2 starts "DP@2 built-in active …"; with nothing known but the type it
// reads "DP@? active false tunneled false link - sinks -".
std::string portText(const DisplayPhysicalPort& port) {
    std::string text = port.portType + "@" + (port.portNumber ? std::to_string(*port.portNumber) : "?");
    if (port.isBuiltIn) text += " built-in";
    text += " active " + boolText(port.isActive) + " tunneled " + boolText(port.isTunneled) + " link " + orDash(port.linkRate) +
            " sinks " + (port.sinkCount ? std::to_string(*port.sinkCount) : "-");
    return text;
}

std::string transportText(DisplayVolumeTargeting::Transport transport) { return DisplayVolumeTargeting::toString(transport); }

// The controlled display may be null, and the block then ends at the verdict. The empty line comes
// first, so a block is set apart from whatever precedes it.
void displayBlock(std::vector<std::string>& lines, const DisplayInfo& info, const ControlledDisplay* controlled) {
    const auto& id = info.identity;
    lines.emplace_back();
    lines.push_back(fmt::format("Display {}: {} [{}]", id.displayID, id.name, toString(info.kind)));
    // Vendor and product are padded to four hex digits, so 0x42 prints as 0x0042. A vendor number
    // that yields no letters shows a question mark in the parentheses.
    lines.push_back(fmt::format("  vendor 0x{:04X} ({}) product 0x{:04X} serial {} key {}", id.vendorID,
                                vendorLetters(id.vendorID).value_or("?"), id.productID, id.serialNumber, info.key));
    lines.push_back(fmt::format("  bounds ({}, {}, {}, {}) virtual {} native brightness {}", fraction(info.bounds.x),
                                fraction(info.bounds.y), fraction(info.bounds.width), fraction(info.bounds.height),
                                boolText(id.isVirtual), boolText(id.hasNativeBrightness)));
    lines.push_back("  IODisplayLocation " + id.ioLocation.value_or("none"));
    lines.push_back("  framebuffer " + reportDebugForm(info.match));
    // "n/a" means the info carries no pairing at all; a pairing that found no proxy prints "none"
    // instead.
    lines.push_back("  pairing " + (info.pairing ? reportDebugForm(*info.pairing) : std::string("n/a")));
    // Either pointer can be null, so each use below checks it. A missing node and a node without
    // the property both print a dash.
    const auto* framebuffer = info.matchedFramebuffer();
    const auto* proxy = info.pairedProxy();
    lines.push_back(fmt::format(
        "  connection {}; Transport upstream {} downstream {}; kDisplayTransportType {}; proxy EPICProviderClass {}; chip 0x{:X}",
        toString(info.connection), framebuffer ? orDash(framebuffer->transportUpstream) : "-",
        framebuffer ? orDash(framebuffer->transportDownstream) : "-",
        id.coreDisplayTransportType ? std::to_string(*id.coreDisplayTransportType) : "-", proxy ? orDash(proxy->epicProviderClass) : "-",
        info.ddcChipAddress()));
    lines.push_back("  " + info.ddcVerdict());
    if (!controlled) return;
    const auto& d = *controlled;
    // Sorting the finished texts makes the order independent of the map's. It goes by letter, not
    // by code number.
    auto support = reportSupportList(*d.support);
    std::ranges::sort(support);
    auto maxima = reportMaximaList(*d.maxima);
    std::ranges::sort(maxima);
    lines.push_back(fmt::format("  method {}, choice {}, support {}, silent {}", toString(d.brightnessMethod()),
                                toString(d.preferences->dimming), reportListText(support), boolText(d.isSilent())));
    // A level without a value prints a question mark, which keeps it apart from a real zero,
    // printed as 0.0.
    const auto level = [](const std::optional<double>& v) { return v ? fraction(*v) : std::string("?"); };
    const auto volume = *d.volume;
    const std::string volumeText =
        volume ? "DisplayVolumeState(level: " + fraction(volume->level) + ", muted: " + boolText(volume->muted) + ")" : "?";
    lines.push_back(fmt::format("  brightness {} contrast {} volume {} maxima {}", level(*d.brightness), level(*d.contrast),
                                volumeText, reportListText(maxima)));
    // A volume note gives the reason why volume can't be set, so having no note is what reads as
    // "available".
    lines.push_back("  volume: " + d.volumeNote().value_or("available"));
    if (d.channel) lines.push_back("  DDC channel: " + d.channel->debugDescription());
}

}  // namespace

// The order is left to the caller; displayBlock sorts the result itself.
std::vector<std::string> reportSupportList(const ControlledDisplay::SupportMap& support) {
    std::vector<std::string> list;
    for (const auto& [code, value] : support) list.push_back(code.description() + ": " + toString(value));
    return list;
}

std::vector<std::string> reportMaximaList(const ControlledDisplay::MaximaMap& maxima) {
    std::vector<std::string> list;
    for (const auto& [code, value] : maxima) list.push_back(code.description() + ": " + std::to_string(value));
    return list;
}

// The separator goes before every item but the first, so an empty list gives [] and a single item
// has no comma.
std::string reportListText(const std::vector<std::string>& items) {
    std::string text = "[";
    for (std::size_t i = 0; i < items.size(); ++i) text += (i ? ", " : "") + quoted(items[i]);
    return text + "]";
}

// Every kind but ioLocation passes "edid", ambiguous and none included; the name stays out of the
// text as long as such a match holds no node.
std::string reportDebugForm(const DisplayScreenMatch& match) {
    return debugForm(match.kind == DisplayScreenMatch::Kind::ioLocation ? "ioLocation" : "edid", match.node,
                     match.kind == DisplayScreenMatch::Kind::ambiguous, match.count);
}

std::string reportDebugForm(const DisplayProxyPairing& pairing) {
    return debugForm(pairing.kind == DisplayProxyPairing::Kind::nodeName ? "nodeName" : "order", pairing.node,
                     pairing.kind == DisplayProxyPairing::Kind::ambiguous, pairing.count);
}

// The header is always four lines. The sound line is optional, so the first display's blank line
// is at index 4 without a sound output and at index 5 with one.
std::string displaysReport(const DisplaysReportFacts& facts) {
    std::vector<std::string> lines{
        "Kelvory Displays report",
        "macOS " + facts.osVersion,
        fmt::format("IOAVService API: {}; CoreDisplay info: {}", facts.avServiceCalls ? "present" : "MISSING",
                    facts.coreDisplayInfo ? "present" : "MISSING"),
        fmt::format("Accessibility: {}; key tap: {}", facts.accessibilityTrusted ? "granted" : "not granted", facts.keyStatus)};
    if (const auto& output = facts.soundOutput) {
        // An output that is not a display has its name replaced by fixed words, but still shows
        // its transport and whether macOS can set its volume.
        const bool other = output->transport == DisplayVolumeTargeting::Transport::other;
        lines.push_back(fmt::format("Sound output: {} ({}, macOS volume: {})", other ? std::string("not a display") : output->name,
                                    transportText(output->transport), boolText(output->hasSystemVolume)));
    }
    for (const auto& info : facts.infos) {
        // Stays null when no running display has this ID, as when the list is empty. The pointer
        // doesn't own the display; the shared pointer in the facts keeps it alive during the call.
        const ControlledDisplay* controlled = nullptr;
        for (const auto& d : facts.displays)
            if (d->displayID() == info.identity.displayID) {
                controlled = d.get();
                break;
            }
        displayBlock(lines, info, controlled);
    }
    lines.emplace_back();
    // No snapshot, a snapshot without a port list and an empty port list all leave this empty and
    // print "none listed".
    std::vector<std::string> ports;
    if (facts.registry && facts.registry->ports)
        for (const auto& port : *facts.registry->ports) ports.push_back(portText(port));
    std::string portLine = "Display ports: ";
    if (ports.empty()) {
        portLine += "none listed";
    } else {
        for (std::size_t i = 0; i < ports.size(); ++i) portLine += (i ? "; " : "") + ports[i];
    }
    lines.push_back(portLine);
    if (facts.registry) {
        try {
            // The JSON is made before its heading is pushed, so a failure here leaves no heading
            // without content and the rest of the report still comes out.
            auto json = facts.registry->jsonText();
            lines.emplace_back();
            lines.push_back("Registry snapshot (JSON):");
            lines.push_back(std::move(json));
        } catch (const std::exception&) {
            // A snapshot that can't be written as JSON is left out.
        }
    }
    std::string text;
    // Line feeds go between lines only, so the text does not end with one added here.
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
    return text;
}

}  // namespace kelvory
