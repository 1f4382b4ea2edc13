#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/cg/DisplayConfiguration.hpp"

namespace kelvory {

// CoreGraphics' gamma transfer tables of a display, over the simulated Mac's window server:
// CGDisplayGammaTableCapacity, CGGetDisplayTransferByTable, CGSetDisplayTransferByTable and
// CGDisplayRestoreColorSyncSettings. A call the window server refuses reads as capacity 0 or
// no tables, as a failing CGError does on a Mac.
class DisplayTransfer {
public:
    // Red, green and blue samples of equal count, each from 0 to 1.
    struct Tables {
        std::vector<float> red, green, blue;
        friend bool operator==(const Tables&, const Tables&) = default;
    };
    // The most samples a table may have; larger capacities read as this.
    static constexpr std::uint32_t maximumCapacity = 65536;

    explicit DisplayTransfer(std::shared_ptr<simmac::MachineAccess> machine);

    std::uint32_t gammaTableCapacity(CGDirectDisplayID display);
    // At most `capacity` samples per table; none when the display has no tables to give.
    std::optional<Tables> getDisplayTransferByTable(CGDirectDisplayID display, std::uint32_t capacity);
    CGError setDisplayTransferByTable(CGDirectDisplayID display, const Tables& tables);
    void restoreColorSyncSettings();

    // Reads the window server's tables: three equally long arrays of finite numbers of 0…1
    // under "red", "green" and "blue". None for anything else.
    static std::optional<Tables> tablesFromReply(const nlohmann::json& reply);

private:
    std::shared_ptr<simmac::MachineAccess> machine_;
};

}  // namespace kelvory
