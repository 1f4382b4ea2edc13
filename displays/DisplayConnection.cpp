/*
 * Converts cable types to and from text and works out how each external display is connected. Each
 * display first gets a verdict from its own facts; a converter in its path then overrides that. If
 * the Mac's HDMI port is active but no display has claimed it, the port is assigned by
 * elimination, and only when a single display qualifies.
 */
#include "displays/DisplayConnection.hpp"

#include <algorithm>

namespace kelvory {

namespace {

// Only ASCII letters change, so the comparison does not depend on the locale.
std::string upper(std::string text) {
    for (auto& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

bool isDisplayPortText(const std::string& upperText) { return upperText == "DP" || upperText == "DISPLAYPORT"; }

}  // namespace

std::string toString(DisplayConnection connection) {
    switch (connection) {
    case DisplayConnection::builtInHDMIPort: return "builtInHDMIPort";
    case DisplayConnection::hdmi: return "hdmi";
    case DisplayConnection::displayPort: return "displayPort";
    case DisplayConnection::unknown: return "unknown";
    }
    return "unknown";
}

std::optional<DisplayConnection> displayConnectionFrom(const std::string& text) {
    // Searching through toString keeps the spellings in one place; a new connection type has to be
    // added to this list to be readable.
    for (auto c : {DisplayConnection::builtInHDMIPort, DisplayConnection::hdmi, DisplayConnection::displayPort, DisplayConnection::unknown})
        if (toString(c) == text) return c;
    return std::nullopt;
}

bool isHDMI(DisplayConnection connection) {
    return connection == DisplayConnection::builtInHDMIPort || connection == DisplayConnection::hdmi;
}

namespace DisplayConnectionClassifier {

Sink sink(const std::optional<std::string>& downstream, std::optional<std::int64_t> transportType) {
    // A downstream text decides alone: an unfamiliar one gives unknown, even if the transport type
    // would have named a sink.
    if (downstream) {
        const auto text = upper(*downstream);
        if (text == "HDMI") return Sink::hdmi;
        if (isDisplayPortText(text)) return Sink::displayPort;
        return Sink::unknown;
    }
    if (transportType == 0 || transportType == 1) return Sink::displayPort;
    if (transportType == 3) return Sink::hdmi;
    return Sink::unknown;
}

std::map<std::uint32_t, DisplayConnection> classify(const std::map<std::uint32_t, Facts>& facts,
                                                    const std::vector<DisplayPhysicalPort>& ports) {
    const bool builtInHDMIActive = std::any_of(ports.begin(), ports.end(), [](const DisplayPhysicalPort& port) {
        return port.isBuiltIn && port.isActive && upper(port.portType) == "HDMI";
    });
    std::map<std::uint32_t, Sink> sinks;
    std::map<std::uint32_t, DisplayConnection> result;
    for (const auto& [id, f] : facts) {
        const auto s = sinks[id] = sink(f.downstream, f.coreDisplayTransportType);
        result[id] = s == Sink::hdmi ? DisplayConnection::hdmi
                     : s == Sink::displayPort ? DisplayConnection::displayPort
                                              : DisplayConnection::unknown;
    }
    // This runs after the sink verdicts so that the converter wins, even over a sink read as
    // DisplayPort.
    for (const auto& [id, f] : facts)
        if (f.proxyIsMCDP29XX) result[id] = DisplayConnection::builtInHDMIPort;
    const bool anyBuiltIn = std::any_of(result.begin(), result.end(),
                                        [](const auto& entry) { return entry.second == DisplayConnection::builtInHDMIPort; });
    if (builtInHDMIActive && !anyBuiltIn) {
        std::vector<std::uint32_t> candidates, hdmiCandidates;
        for (const auto& [id, f] : facts) {
            // Only the downstream text rules a display out here. One that counts as DisplayPort by
            // transport type 0 or 1 stays a candidate.
            if (isDisplayPortText(upper(f.downstream.value_or("")))) continue;
            candidates.push_back(id);
            if (sinks[id] == Sink::hdmi) hdmiCandidates.push_back(id);
        }
        // One HDMI sink next to one unknown gives the port to the HDMI sink. Two HDMI sinks leave
        // both as plain hdmi, because nothing tells which one uses the port.
        if (hdmiCandidates.size() == 1) result[hdmiCandidates.front()] = DisplayConnection::builtInHDMIPort;
        else if (hdmiCandidates.empty() && candidates.size() == 1) result[candidates.front()] = DisplayConnection::builtInHDMIPort;
    }
    return result;
}

}  // namespace DisplayConnectionClassifier

}  // namespace kelvory
