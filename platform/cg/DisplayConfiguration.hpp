#pragma once

#include <cstdint>
#include <memory>

#include "platform/cg/CGError.hpp"

namespace kelvory {
namespace simmac {
class MachineAccess;
}

using CGDirectDisplayID = std::uint32_t;

struct CGDisplayRect {
    double x = 0, y = 0, width = 0, height = 0;
};

// CoreGraphics' display configuration queries over the simulated Mac: the online display
// list and each display's EDID numbers, built-in flag and bounds (global display
// coordinates: the main display's top left is the origin, y grows downwards). A display
// that is not online, or a machine that does not answer, reads as zeros, as CoreGraphics does.
class DisplayConfiguration {
public:
    explicit DisplayConfiguration(std::shared_ptr<simmac::MachineAccess> machine);

    // CGGetOnlineDisplayList: with no buffer only the count; else at most `maxDisplays` IDs.
    CGError getOnlineDisplayList(std::uint32_t maxDisplays, CGDirectDisplayID* displays, std::uint32_t* displayCount);
    std::uint32_t vendorNumber(CGDirectDisplayID display);
    std::uint32_t modelNumber(CGDirectDisplayID display);
    std::uint32_t serialNumber(CGDirectDisplayID display);
    bool isBuiltin(CGDirectDisplayID display);
    CGDisplayRect bounds(CGDirectDisplayID display);

private:
    std::shared_ptr<simmac::MachineAccess> machine_;
};

}  // namespace kelvory
