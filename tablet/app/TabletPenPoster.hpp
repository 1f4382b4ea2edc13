#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "platform/cg/CGEvent.hpp"
#include "platform/cg/QuartzEventServices.hpp"
#include "tablet/pipeline/PenOutput.hpp"

namespace kelvory {

class TabletPointerLock;

// Posts the pipeline's pen output as Quartz tablet events into the HID stream, each marked
// as the tablet's own so its tap and AutoRaise's let it pass. Main thread.
class TabletPenPoster {
public:
    // "KVPEN1" read big-endian.
    static constexpr std::uint64_t deviceID = 0x4B5650454E31;
    static constexpr std::int64_t capabilityMask = 0x447;
    static constexpr std::int64_t vendorPointerType = 0x802;

    TabletPenPoster(std::shared_ptr<QuartzEventServices> events, std::shared_ptr<TabletPointerLock> pointer);

    // None when the system cannot make the event.
    CGEventRef makeEvent(const PenOutput::Event& event);
    // In order; stops at an event that cannot be made (those before it stay posted).
    bool post(std::span<const PenOutput::Event> events);

private:
    std::shared_ptr<QuartzEventServices> events_;
    std::shared_ptr<TabletPointerLock> pointer_;
    CGEventSourceRef source_;
};

}  // namespace kelvory
