#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "displays/DDCChannel.hpp"
#include "displays/DisplayInfo.hpp"
#include "displays/system/PrivateDisplayAPI.hpp"
#include "platform/cg/DisplayConfiguration.hpp"
#include "platform/iokit/IORegistry.hpp"

namespace kelvory {

// What Displays reads of the Mac: the I/O registry, CoreGraphics' display list, the private
// display calls and AppKit's screens (display ID → localized name, none when no screen shows it).
class DisplaySystem {
public:
    using ScreenNames = std::function<std::optional<std::string>(std::uint32_t displayID)>;

    DisplaySystem(std::shared_ptr<simmac::MachineAccess> machine, ScreenNames screenNames);

    IORegistry& registry() { return registry_; }
    DisplayConfiguration& displays() { return displays_; }
    PrivateDisplayAPI& api() { return api_; }
    // The screen's localized name for `displayName`; none when no screen shows the display.
    std::optional<std::string> screenName(std::uint32_t displayID) const { return screenNames_ ? screenNames_(displayID) : std::nullopt; }

    // What a channel needs to open its transport and find its proxy again (this object outlives the channels).
    DDCChannel::Environment channelEnvironment(DispatchEnvironment& dispatch);

private:
    std::shared_ptr<simmac::MachineAccess> machine_;
    IORegistry registry_;
    DisplayConfiguration displays_;
    PrivateDisplayAPI api_;
    ScreenNames screenNames_;
};

// One scan: an info per online display in CoreGraphics' order, and the registry snapshot they
// were built from. Reads everything afresh; never fails.
std::pair<std::vector<DisplayInfo>, DisplayRegistrySnapshot> scanDisplays(DisplaySystem& system);

}  // namespace kelvory
