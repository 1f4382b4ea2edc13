#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "displays/ControlledDisplay.hpp"
#include "displays/DisplayInfo.hpp"
#include "displays/DisplayRegistrySnapshot.hpp"
#include "displays/DisplayVolumeTargeting.hpp"

namespace kelvory {

// Everything the plain-text Display Report is written from, gathered on the main thread.
struct DisplaysReportFacts {
    std::string osVersion;
    bool avServiceCalls = false;
    bool coreDisplayInfo = false;
    bool accessibilityTrusted = false;
    std::string keyStatus = "off";
    std::optional<DisplayVolumeTargeting::Output> soundOutput;
    // The model's infos while Displays runs, a fresh scan's while it is off.
    std::vector<DisplayInfo> infos;
    // The running model's displays; empty while Displays is off.
    std::vector<std::shared_ptr<ControlledDisplay>> displays;
    std::optional<DisplayRegistrySnapshot> registry;
};

// The report a user pastes into a support request: one text, lines joined by line feeds.
std::string displaysReport(const DisplaysReportFacts& facts);

// "brightness (0x10): supported", one per entry, in the map's order.
std::vector<std::string> reportSupportList(const ControlledDisplay::SupportMap& support);
// "brightness (0x10): 100", one per entry, in the map's order.
std::vector<std::string> reportMaximaList(const ControlledDisplay::MaximaMap& maxima);
// ["a", "b \"c\""]: each item quoted, quotes and backslashes escaped.
std::string reportListText(const std::vector<std::string>& items);
// The debug forms of a screen match and a proxy pairing: the case, then its value in parentheses.
std::string reportDebugForm(const DisplayScreenMatch& match);
std::string reportDebugForm(const DisplayProxyPairing& pairing);

}  // namespace kelvory
