#pragma once

#include <functional>
#include <memory>

#include "displays/DisplayKeyRouter.hpp"
#include "platform/dispatch/DispatchEnvironment.hpp"

namespace kelvory {

namespace simmac {
class MachineAccess;
}

// What the utility asks of the media-key tap, on the main thread.
class DisplayKeyTapControl {
public:
    using Handler = std::function<void(const DisplayKeyDecision&, const DisplayMediaKeyPress&, CGPoint location)>;
    virtual ~DisplayKeyTapControl() = default;
    // True when the tap runs afterwards; false without the permission or when the system refuses it.
    virtual bool start() = 0;
    virtual void stop() = 0;
    virtual bool isRunning() = 0;
    virtual void setContext(DisplayKeyContext context) = 0;
};

// The media-key tap over the Mac: the process's own event services, trust, window list and uptime.
std::shared_ptr<DisplayKeyTapControl> makeDisplayMediaKeyTap(std::shared_ptr<simmac::MachineAccess> machine, int pid,
                                                             DispatchEnvironment* dispatch, DispatchQueuePtr mainQueue,
                                                             DisplayKeyTapControl::Handler handler);

}  // namespace kelvory
