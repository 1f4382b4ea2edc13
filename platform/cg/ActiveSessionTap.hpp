#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "platform/cg/QuartzEventServices.hpp"
#include "platform/cg/RunLoop.hpp"

namespace kelvory {

// An active tap at the head of the session's events, with its port's run-loop source: what a
// tap that runs on a loop of its own thread starts from.
struct ActiveSessionTap {
    CFMachPortRef port;
    std::shared_ptr<RunLoopSource> source;

    // None when the system refuses the tap or its port gives no source; such a port is
    // invalidated, so nothing is left installed.
    static std::optional<ActiveSessionTap> create(QuartzEventServices& events, CGEventMask mask, CGEventTapCallBack callback);

    // The tap's events go to `handle` on `owner` while the owner lives; without it they pass.
    template <class Owner>
    static std::optional<ActiveSessionTap> create(QuartzEventServices& events, CGEventMask mask, std::weak_ptr<Owner> owner,
                                                  CGEventRef (Owner::*handle)(CGEventType, CGEventRef)) {
        return create(events, mask,
                      [owner = std::move(owner), handle](CGEventTapProxy, CGEventType type, CGEventRef event, void*) -> CGEventRef {
                          // The owner stays alive for the call.
                          auto self = owner.lock();
                          return self ? (self.get()->*handle)(type, std::move(event)) : event;
                      });
    }
};

}  // namespace kelvory
