#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "displays/DisplayRegistrySnapshot.hpp"

namespace kelvory {

// How an external display is cabled.
enum class DisplayConnection { builtInHDMIPort, hdmi, displayPort, unknown };
std::string toString(DisplayConnection connection);
std::optional<DisplayConnection> displayConnectionFrom(const std::string& text);
bool isHDMI(DisplayConnection connection);

// The Mac's own HDMI port sits behind this converter; its proxies' parents carry the class.
inline constexpr const char* kMCDP29XXProviderClass = "AppleDCPMCDP29XX";

namespace DisplayConnectionClassifier {

enum class Sink { hdmi, displayPort, unknown };

struct Facts {
    std::optional<std::string> downstream;
    std::optional<std::int64_t> coreDisplayTransportType;
    bool proxyIsMCDP29XX = false;
    friend bool operator==(const Facts&, const Facts&) = default;
};

Sink sink(const std::optional<std::string>& downstream, std::optional<std::int64_t> coreDisplayTransportType);

// display ID → connection, for exactly the IDs of `facts`.
std::map<std::uint32_t, DisplayConnection> classify(const std::map<std::uint32_t, Facts>& facts,
                                                    const std::vector<DisplayPhysicalPort>& ports);

}  // namespace DisplayConnectionClassifier

}  // namespace kelvory
