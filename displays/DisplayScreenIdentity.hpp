#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kelvory {

class PropertyList;
class DisplaySystem;

// The facts CoreGraphics, CoreDisplay and AppKit give about one online display.
struct DisplayScreenIdentity {
    std::uint32_t displayID = 0;
    std::string name;
    std::uint32_t vendorID = 0;
    std::uint32_t productID = 0;
    std::uint32_t serialNumber = 0;
    bool isBuiltin = false;
    std::optional<std::string> ioLocation;
    bool isVirtual = false;
    bool hasNativeBrightness = false;
    std::optional<std::int64_t> coreDisplayTransportType;

    // One identity per online display, in CoreGraphics' order.
    static std::vector<DisplayScreenIdentity> readAll(DisplaySystem& system);
    static DisplayScreenIdentity read(std::uint32_t displayID, DisplaySystem& system);

    nlohmann::json toJSON() const;

    friend bool operator==(const DisplayScreenIdentity&, const DisplayScreenIdentity&) = default;
};

// Who controls a display's brightness.
enum class DisplayKind { builtIn, nativeExternal, external, virtualDisplay };
std::string toString(DisplayKind kind);
std::optional<DisplayKind> displayKindFrom(const std::string& text);
DisplayKind displayKind(const DisplayScreenIdentity& identity);
// The utility offers a brightness control of its own: external and virtual displays.
bool isAppControlled(DisplayKind kind);

// The three-letter manufacturer code of an EDID vendor number ("APP" for 0x610).
std::optional<std::string> vendorLetters(std::uint32_t vendor);

// A display's name: the screen's localized name when there is one, else the info
// dictionary's product name ("en_US", else its first), else "Display <ID>".
std::string displayName(std::uint32_t displayID, const std::optional<std::string>& screenName, const PropertyList* info);

// The online display IDs in CoreGraphics' order; empty on any error.
std::vector<std::uint32_t> onlineDisplayIDs(DisplaySystem& system);

}  // namespace kelvory
