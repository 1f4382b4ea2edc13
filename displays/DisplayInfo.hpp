#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "displays/DisplayConnection.hpp"
#include "displays/DisplayProxyPairing.hpp"
#include "displays/DisplayRegistrySnapshot.hpp"
#include "displays/DisplayScreenIdentity.hpp"

namespace kelvory {

// A display's bounds in global display coordinates (origin top left of the main display, y down).
struct DisplayBounds {
    double x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const DisplayBounds&, const DisplayBounds&) = default;
};

// What a scan knows of one online display.
struct DisplayInfo {
    DisplayScreenIdentity identity;
    DisplayKind kind = DisplayKind::external;
    std::string key;
    DisplayBounds bounds;
    DisplayScreenMatch match;
    std::optional<DisplayProxyPairing> pairing;
    DisplayConnection connection = DisplayConnection::unknown;

    const DisplayRegistryNode* matchedFramebuffer() const { return match.framebuffer(); }
    // The paired proxy when the pairing is by name or order.
    const DisplayRegistryNode* pairedProxy() const { return pairing ? pairing->proxy() : nullptr; }

    // Whether and why DDC/CI is used for the display, in the user's words.
    std::string ddcVerdict() const;
    // 0xB7 behind the Mac's HDMI converter, 0x37 otherwise.
    std::uint8_t ddcChipAddress() const;

    friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

// "%04X-%04X-%08X" of vendor, product and serial, then "-" and the trimmed alphanumeric serial.
std::string displayKey(const DisplayScreenIdentity& identity, const std::optional<std::string>& alphanumericSerial);

// The scan over facts already read: identities in online order, the registry snapshot and
// each display's bounds.
std::vector<DisplayInfo> buildDisplayInfos(const std::vector<DisplayScreenIdentity>& identities,
                                           const DisplayRegistrySnapshot& registry,
                                           const std::function<DisplayBounds(std::uint32_t)>& bounds);

}  // namespace kelvory
