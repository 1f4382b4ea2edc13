#pragma once

#include <memory>

#include "displays/DisplaySoftwareDimmer.hpp"
#include "platform/cg/DisplayTransfer.hpp"

namespace kelvory {

class Application;

// The dimmer's view of the Mac: the window server's transfer tables and black overlay windows
// of the application. A call the Mac refuses reads as "no tables" (capacity 0 or none).
class DisplaysMacDimming final : public DisplayDimmingSystem {
public:
    DisplaysMacDimming(std::shared_ptr<simmac::MachineAccess> machine, std::shared_ptr<Application> application);

    std::uint32_t gammaTableCapacity(std::uint32_t displayID) override;
    std::optional<Transfer> transferTables(std::uint32_t displayID, std::uint32_t capacity) override;
    void setTransferTables(std::uint32_t displayID, const Transfer& tables) override;
    void restoreColorSyncSettings() override;
    std::optional<CGRect> screenFrame(std::uint32_t displayID) override;
    std::unique_ptr<OverlayWindow> makeOverlayWindow(std::int32_t level) override;

private:
    DisplayTransfer transfer_;
    std::shared_ptr<Application> application_;
};

}  // namespace kelvory
